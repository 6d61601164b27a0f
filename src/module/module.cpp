#include "util/pybind.hpp"

#include "module/bindings.hpp"
#include "module/fastcall.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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

// The C++ object of a constructed instance when this instance is its only
// owner; null otherwise (unconstructed, or shared with a tree, a parent
// node or another holder).
template <typename T>
T* sole_owned(PyObject* self) noexcept {
    using Holder = std::conditional_t<std::is_same_v<T, orvel::Node>, orvel::NodePtr,
                                      std::shared_ptr<T>>;
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    if (!inst->simple_layout || !inst->simple_holder_constructed) {
        return nullptr;
    }
    const auto& holder = orvel::fast::instance_holder<Holder>(self);
    return holder.use_count() == 1 ? holder.get() : nullptr;
}

// The nodes below `value` that it owns alone, through a chain of nodes each
// held by nothing but its parent (and, in a tree, the tree's own open-node
// stack): `f(node)` for each, with an explicit stack (trees can be a million
// levels deep). A node that anything else also holds (a Python object, a
// second parent) is skipped with everything below it. Stops early, having
// passed some nodes to `f`, when `f` says so or memory runs out.
template <typename T, typename F>
void for_each_sole_node(T& value, F&& f) noexcept {
    try {
        std::vector<const orvel::Node*> open;  // sorted: the tree's open nodes
        std::vector<orvel::Node*> todo;
        const auto push_if_sole = [&](const orvel::NodePtr& node) {
            const auto held = std::equal_range(open.begin(), open.end(), node.get());
            if (node.use_count() == 1 + (held.second - held.first)) {
                todo.push_back(node.get());
            }
        };
        if constexpr (std::is_same_v<T, orvel::Tree>) {
            for (const auto& node : value.stk) {
                open.push_back(node.get());
            }
            std::sort(open.begin(), open.end());
            if (value.root) {
                push_if_sole(value.root);
            }
        } else {
            for (const auto& child : value.nodes) {
                push_if_sole(child);
            }
        }
        while (!todo.empty()) {
            orvel::Node* node = todo.back();
            todo.pop_back();
            if (!f(*node)) {
                return;
            }
            for (const auto& child : node->nodes) {
                push_if_sole(child);
            }
        }
    } catch (const std::bad_alloc&) {
        // what was not reached stays as it is: a cycle through it is kept
    }
}

// The garbage collector sees an object's extra dict, and those of the nodes
// it owns alone, only through an instance that owns the object alone, so that
// each dict is reported once and is cleared only when nothing else still uses
// its owner: cycles such as t.extra["self"] = t, or a node's dict inside a tree
// that holds the tree, are collected; a shared node is left alone.
template <typename T>
py::custom_type_setup collectable() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        auto* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
            Py_VISIT(Py_TYPE(self));
            T* value = sole_owned<T>(self);
            if (value == nullptr) {
                return 0;
            }
            Py_VISIT(value->extra.ptr());
            int result = 0;
            for_each_sole_node(*value, [&](orvel::Node& node) {
                if (PyObject* extra = node.extra.ptr()) {
                    result = visit(extra, arg);
                }
                return result == 0;
            });
            return result;
        };
        type->tp_clear = [](PyObject* self) {
            T* value = sole_owned<T>(self);
            if (value == nullptr) {
                return 0;
            }
            // The dicts are taken out first and released together after the
            // walk: releasing one runs code that may change the tree.
            std::vector<py::object> taken;
            for_each_sole_node(*value, [&](orvel::Node& node) {
                if (node.extra) {
                    try {
                        taken.push_back(std::move(node.extra));
                    } catch (const std::bad_alloc&) {
                        return false;  // the rest of the cycle stays
                    }
                }
                return true;
            });
            PyObject* fresh = PyDict_New();
            if (fresh == nullptr) {
                PyErr_Clear();  // keep the old dict; the cycle stays
                return 0;
            }
            // Swapped in before the old dict is released, which runs code.
            py::object old = std::move(value->extra);
            value->extra = py::reinterpret_steal<py::object>(fresh);
            return 0;
        };
    });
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
        m, "Tree", collectable<orvel::Tree>(),
        "\n    Tree\n\n"
        "    In Orvel, tree is a nary interval tree, plus a stack and map. Different "
        "from the traditional BS, AVL, RB Tree or interval tree, tree in Orvel is a "
        "strictly insertion-time-ordered tree from top to bottom and from left to "
        "right. The values could be monotonic or not monotonic, which is marked by a "
        "`monotonic` member variable.\n\n    ");
    orvel::NodeClass node(
        m, "Node", collectable<orvel::Node>(),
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
