#include "core/node.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace orvel {

Node::Node(std::string_view name_, double start_, double end_, py::object extra_)
    : name(name_), start(start_), end(end_), extra(std::move(extra_)) {
    if (std::memchr(name.data(), ',', name.size()) != nullptr) {
        throw std::runtime_error("name cannot contain comma");
    }
}

// Children are released with an explicit work list rather than by the
// recursive destructor chain, so that a chain a million levels deep does not
// exhaust the C++ stack. A child still held elsewhere keeps its own children.
Node::~Node() {
    if (nodes.empty()) {
        return;
    }
    std::vector<NodePtr> pending = std::move(nodes);
    while (!pending.empty()) {
        NodePtr n = std::move(pending.back());
        pending.pop_back();
        if (n.use_count() == 1 && !n->nodes.empty()) {
            for (auto& c : n->nodes) {
                pending.push_back(std::move(c));
            }
            n->nodes.clear();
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
    auto copy = std::make_shared<Node>(other.name, other.start, other.end, other.extra);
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
