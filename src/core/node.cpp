#include "core/node.hpp"

#include <stdexcept>
#include <utility>

namespace orvel {

Node::Node(std::string_view name_, double start_, double end_, py::object extra_)
    : Node(Name(name_), start_, end_, std::move(extra_)) {}

// The name's block knows whether it holds a comma: a shared name is looked
// through once, not once per node.
Node::Node(Name name_, double start_, double end_, py::object extra_)
    : name(std::move(name_)), start(start_), end(end_), extra(std::move(extra_)) {
    if (name.has_comma()) {
        throw std::runtime_error("name cannot contain comma");
    }
}

// Children are released front to back by an explicit walk rather than by the
// recursive destructor chain, so that a chain a million levels deep does not
// exhaust the C++ stack, and without allocating, so that releasing a tree
// cannot fail when memory has run out (a destructor must not throw). A child
// still held elsewhere keeps its own children.
//
// Descending into a child that would release a subtree of its own, the walk
// parks the list it was in inside that child, which is dying and no longer
// needs its `nodes` or `nid`: the list goes to its `nodes`, the position to
// its `nid`, and the previously parked child takes the emptied slot. The
// parked children form a chain back to this node, which is retraced upwards.
Node::~Node() {
    if (nodes.empty()) {
        return;
    }
    Children work = std::move(nodes);
    std::size_t i = 0;
    NodePtr parked;
    for (;;) {
        if (i < work.size()) {
            NodePtr c = std::move(work[i]);
            if (c.use_count() == 1 && !c->nodes.empty()) {
                Children inner = std::move(c->nodes);
                work[i] = std::move(parked);
                c->nid = i + 1;
                c->nodes = std::move(work);
                work = std::move(inner);
                parked = std::move(c);
                i = 0;
            } else {
                ++i;  // `c` goes here, childless or still held elsewhere
            }
            continue;
        }
        if (!parked) {
            return;  // `work` holds only emptied slots
        }
        NodePtr link = std::move(parked);
        work = std::move(link->nodes);
        i = link->nid;
        parked = std::move(work[i - 1]);
        // `link` goes here, now without children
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
    Node& other = *other_ptr;
    auto copy = make_node(other.name, other.start, other.end, other.extra_dict());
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
