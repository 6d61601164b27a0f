#pragma once

#include "core/node.hpp"

#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

struct Tree;
using TreePtr = std::shared_ptr<Tree>;

// The interval tree built from paired open/close events. The stack of open
// nodes is its only structure besides the nodes themselves.
struct Tree {
    std::string tid;
    std::string aux;
    NodePtr root;
    std::vector<NodePtr> stk;  // open nodes, bottom first; never holds null
    py::object extra;
    int mode = 0;
    int count = 0;
    std::size_t depth = 1;
    bool monotonic = true;
    double zin_threshold = 1e-07;
    // The names of recent discover calls, made at the first call that passes
    // a name as text (the tracer brings its own).
    std::unique_ptr<NameCache> names;

    Tree(std::string_view tid, py::object extra, bool monotonic, int capacity,
         double zin_threshold);
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // `extra` must be a dict (or subclass) or null; it becomes the node's own
    // dict (null: none until one is asked for).
    void discover(std::string_view name, double start, py::handle extra);
    void discover_named(const Name& name, double start, py::handle extra);
    // `extra` must be a dict (or subclass); its entries are merged into the node.
    void finish(std::string_view name, double end, py::handle extra);
    bool add_node(const NodePtr& node);

    bool is_valid() const noexcept { return root != nullptr && !stk.empty(); }
    NodePtr get_root() const { return root; }
    void non_mono() noexcept { monotonic = false; }

    // The event count stops at INT_MAX rather than overflowing.
    void bump_count() noexcept {
        if (count < std::numeric_limits<int>::max()) {
            ++count;
        }
    }
};

}  // namespace orvel
