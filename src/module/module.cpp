#include "module/pybind.hpp"

#include "module/bindings.hpp"

#include <stdexcept>
#include <string>

namespace {

// pybind11 gives an instance made by __new__ alone (no __init__; a crafted
// pickle makes one) raw, unconstructed memory the first time a method needs
// the C++ object. Every such request is refused instead, so that each method
// and property of that instance raises RuntimeError.
template <typename T>
void refuse_unconstructed(const char* name) {
    static const char* type_name = name;
    py::detail::get_type_info(typeid(T))->operator_new = [](std::size_t) -> void* {
        throw std::runtime_error(std::string(type_name) +
                                 " object is not initialised: it was made by "
                                 "__new__ without __init__");
    };
}

}  // namespace

// PYBIND11_MODULE refuses to load under any interpreter other than the 3.11
// series it was compiled for, with the ImportError text users expect.
PYBIND11_MODULE(_orvel, m) {
    m.doc() =
        "\n    Orvel (A Interval Tree Library for structural time series data)\n\n"
        "    Orvel is a high performance nary Interval Tree library designed for "
        "structural time series data.\n\n    ";
    m.attr("__version__") = "0.0.4";
    m.attr("__author__") = "Orvel developers";
    m.attr("__date__") = "2021-06-01";
    m.attr("__credits__") = "Orvel developers";

    // All three class objects exist before any member is added, so that every
    // signature can name _orvel.Node and _orvel.Tree.
    orvel::StatsClass stats(
        m, "ForestStats",
        "\n    ForestStats\n\n"
        "    ForestStats contains many trees for system statistics collection.\n"
        "    It is a map like data structure to store all the structural time series "
        "data and cache data.\n"
        "    The mapping relation is defined as:\n"
        "        id => key => interval tree\n\n    ");
    orvel::TreeClass tree(
        m, "Tree",
        "\n    Tree\n\n"
        "    In Orvel, tree is a nary interval tree, plus a stack and map. Different "
        "from the traditional BS, AVL, RB Tree or interval tree, tree in Orvel is a "
        "strictly insertion-time-ordered tree from top to bottom and from left to "
        "right. The values could be monotonic or not monotonic, which is marked by a "
        "`monotonic` member variable.\n\n    ");
    orvel::NodeClass node(
        m, "Node",
        "\n    Node\n\n"
        "    Node is a nary interval tree node with the following member variables:\n"
        "        nid - node id, unique in a tree\n"
        "        name - node name\n"
        "        start - start value\n"
        "        end - end value\n"
        "        extra - a dictionary of extra information\n"
        "        nodes - childen of the current node\n\n"
        "    When value is time itself, the start and end are timestamps. When value "
        "is not time, for instance network traffic, the time stamp can be stored in "
        "the extra dictionary.\n    ");

    orvel::bind_stats(stats);
    orvel::bind_tree(tree);
    orvel::bind_node(node);
    orvel::bind_functions(m);

    refuse_unconstructed<orvel::ForestStats>("ForestStats");
    refuse_unconstructed<orvel::Tree>("Tree");
    refuse_unconstructed<orvel::Node>("Node");
    orvel::register_reducers(m);
}
