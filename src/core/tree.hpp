#pragma once

#include "core/node.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

struct Tree;
using TreePtr = std::shared_ptr<Tree>;

// What closing the top node does with one that the concise mode (mode 0) finds
// shorter than `zin_threshold` and childless.
enum class Drop : unsigned char {
    // `finish`'s documented rule: the node takes the drop mark and every child
    // of its parent that bears the mark leaves the parent.
    marked,
    // The node alone leaves its parent, looked for from the end of the list
    // (spans, which must not disturb a sibling that happens to bear the mark).
    node,
    // Nothing is dropped: the tracer keeps one node per call made, so that its
    // call counts are those of the program.
    never,
};

// How one closing path applies the close rule.
struct CloseRule {
    Drop drop = Drop::marked;
    // > 0: nodes were pushed without being attached to their parent (the
    // tracer's minimum duration, in the tree's time unit); a node is attached
    // when it closes if it lasted at least this long or has children, and
    // otherwise goes as if it had never been opened.
    double attach_from = 0.0;
};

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

    // The one close rule, followed by `finish`, spans and the tracer: the node
    // on top of the (non-empty) stack ends at `end`, is dropped by the concise
    // mode as `rule` says, takes `extra`'s entries (a dict, or null for none),
    // raises `depth` to the stack's height and is popped. Returns whether the
    // node was kept. A failed merge leaves the node on the stack with its end
    // set and `depth` as it was.
    // Inline: it is on every span's and every traced call's path; the rare
    // branches (a drop, a merge, a deferred attach) are calls.
    bool close_top(double end, const CloseRule& rule, PyObject* extra = nullptr) {
        Node& top = *stk.back();
        if (rule.drop != Drop::never && mode == 0 &&
            zin_threshold > std::fabs(end - top.start) && top.nodes.empty()) {
            drop_top(rule.drop);
            return false;
        }
        top.end = end;
        if (extra != nullptr && PyDict_GET_SIZE(extra) != 0) {
            merge_top(extra);
        }
        const std::size_t h = stk.size();
        if (rule.attach_from > 0.0) {
            return attach_top(h, rule.attach_from);
        }
        if (depth < h) {
            depth = h;
        }
        stk.pop_back();
        return true;
    }

    bool is_valid() const noexcept { return root != nullptr && !stk.empty(); }
    NodePtr get_root() const { return root; }
    void non_mono() noexcept { monotonic = false; }

    // The parts of close_top off its common path.
    void drop_top(Drop how);
    void merge_top(PyObject* extra);
    bool attach_top(std::size_t height, double attach_from);

    // The event count stops at INT_MAX rather than overflowing.
    void bump_count() noexcept {
        if (count < std::numeric_limits<int>::max()) {
            ++count;
        }
    }
};

}  // namespace orvel
