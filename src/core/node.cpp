#include "core/node.hpp"

#include <stdexcept>
#include <utility>

namespace orvel {

Node::Node(std::string_view name_, double start_, double end_, py::object extra_)
    : name(name_), start(start_), end(end_), extra(std::move(extra_)) {
    // Names are short; a plain loop beats a call to memchr here.
    for (const char c : name) {
        if (c == ',') {
            throw std::runtime_error("name cannot contain comma");
        }
    }
}

namespace {

// Releases every child in `list`, in order, while it is still hot in the cache.
// A child that would release a subtree of its own (held only here, with
// children) goes to `pending` instead, so that no release recurses.
void release_children(Children& list, std::vector<NodePtr>& pending) {
    for (NodePtr& c : list) {
        if (c.use_count() == 1 && !c->nodes.empty()) {
            pending.push_back(std::move(c));
        } else {
            c.reset();
        }
    }
    list.clear();
}

}  // namespace

// Children are released with an explicit work list rather than by the
// recursive destructor chain, so that a chain a million levels deep does not
// exhaust the C++ stack. A child still held elsewhere keeps its own children.
Node::~Node() {
    std::vector<NodePtr> pending;  // allocates only when something cascades
    release_children(nodes, pending);
    while (!pending.empty()) {
        NodePtr n = std::move(pending.back());
        pending.pop_back();
        if (n.use_count() == 1) {
            release_children(n->nodes, pending);
        }
    }
}

void Node::append(NodePtr child) {
    if (!child) {
        throw std::invalid_argument("cannot append None as a child node");
    }
    nodes.push_back(std::move(child));
}

void Node::add_child(const NodePtr& other_ptr) {
    if (!other_ptr) {
        throw std::runtime_error("");
    }
    const Node& other = *other_ptr;
    auto copy = make_node(other.name, other.start, other.end, other.extra);
    copy->nodes = other.nodes;
    nodes.push_back(std::move(copy));
}

void require_no_null(const std::vector<NodePtr>& nodes, const char* what) {
    for (const auto& n : nodes) {
        if (!n) {
            throw std::invalid_argument(std::string(what) + " cannot hold None");
        }
    }
}

}  // namespace orvel
