#pragma once

#include "util/pybind.hpp"

#include "core/children.hpp"
#include "core/name.hpp"

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel {

// One interval of the tree. Children are shared, never owned alone: a node can
// hang under several parents, a tree's stack and any number of Python objects,
// each holding a counted reference (NodePtr). Nodes live in the interpreter's
// small-object allocator: a node is one 64-byte block with no header.
struct Node {
    std::size_t nid = 0;
    Name name;  // shared with every copy of the node
    double start = 0.0;
    double end = 0.0;
    // A dict (or subclass), shared, never copied; or null, which stands for an
    // empty dict nobody has seen yet: most nodes never get attributes, and a
    // dict for each would cost more than the rest of the node.
    py::object extra;
    Children nodes;
    std::size_t refs = 0;  // references held by NodePtrs

    // Both refuse a name holding a comma (std::runtime_error).
    Node(std::string_view name, double start, double end, py::object extra);
    Node(Name name, double start, double end, py::object extra);
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node();

    static void* operator new(std::size_t size) {
        void* p = PyObject_Malloc(size);
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        return p;
    }
    static void operator delete(void* p) noexcept { PyObject_Free(p); }

    double span() const noexcept { return end - start; }

    // The node's dict, made (and kept) on first use, so that whoever reads it
    // sees one dict from then on. Throws py::error_already_set when out of memory.
    const py::object& extra_dict() {
        if (!extra) {
            extra = py::reinterpret_steal<py::object>(PyDict_New());
            if (!extra) {
                throw py::error_already_set();
            }
        }
        return extra;
    }

    // Appends `child` itself; throws std::invalid_argument for a null child.
    void append(NodePtr child);

    // Appends a one-level copy of `other`: same dict (made now if `other` has
    // none yet, so that the two keep sharing it), same grandchildren.
    // A null `other` is refused like a failed reference cast: std::runtime_error
    // with an empty message.
    void add_child(const NodePtr& other);
};

static_assert(sizeof(Node) == 64, "a node is one 64-byte block");

inline NodePtr make_node(std::string_view name, double start, double end,
                         py::object extra) {
    return NodePtr(new Node(name, start, end, std::move(extra)));
}
inline NodePtr make_node(const Name& name, double start, double end, py::object extra) {
    return NodePtr(new Node(name, start, end, std::move(extra)));
}

// Throws std::invalid_argument when any entry is null, so that no container
// of nodes ever holds a null pointer.
void require_no_null(const std::vector<NodePtr>& nodes, const char* what);

}  // namespace orvel

// pybind11 holds nodes by NodePtr; since the count lives in the node, a holder
// can be made from a plain node pointer at any time.
PYBIND11_DECLARE_HOLDER_TYPE(T, orvel::Ref<T>, true);
