// The one tree walk behind every export: nodes in tree order with their times
// as integer nanoseconds, entered before their children and left after them.
#pragma once

#include "util/pybind.hpp"

#include "core/cycle.hpp"
#include "core/node.hpp"
#include "core/virtual.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvel::package::exporting {

// The nodes of a tree that are still open (on its stack), so that a walk can
// close them at export time.
using OpenSet = std::unordered_set<const Node*>;

struct Span {
    const Node* node = nullptr;
    std::int64_t start = 0;  // ns in the export's time base
    std::int64_t end = 0;
    std::uint32_t depth = 0;  // 0 for a top-level node
    bool open = false;        // still open in its tree; closed at export time
    bool lane = false;        // starts a lane: a track of its own
    bool instant = false;     // a moment (a log record), not an interval
    // A lane under a shown span: a flow goes from that span's begin to the
    // lane's own slice (see for_each_lane_below).
    bool flow = false;
    PyObject* extra = nullptr;  // node_extra(*node), looked at once per node
};

// The node's name and extra dict as every writer reads them: the extra is
// null when the node has none or an empty one.
inline std::string_view node_name(const Node& n) noexcept { return n.name; }
inline PyObject* node_extra(const Node& n) noexcept {
    PyObject* extra = n.extra.ptr();
    return extra != nullptr && PyDict_Check(extra) && PyDict_GET_SIZE(extra) != 0
               ? extra
               : nullptr;
}

// Whether a node whose extra is `extra` starts a lane (an asyncio task, a
// wrapped call in another thread): its extra has "orvel.lane". Lanes under one
// parent ran concurrently, so a lane is neither clamped after its previous
// sibling nor pushes the next one back. Out of line: only nodes with an extra
// reach it, and inlined into every walk it would widen every node's path.
[[gnu::noinline]] inline bool extra_has_lane(PyObject* extra) {
    static PyObject* const key = PyUnicode_InternFromString("orvel.lane");
    if (key == nullptr) {
        throw py::error_already_set();
    }
    PyObject* const v = PyDict_GetItemWithError(extra, key);
    if (v == nullptr && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    return v != nullptr;
}

// Whether a zero-length leaf whose extra is `extra` is an instant (a log
// record): its extra has "orvel.instant". Out of line, as extra_has_lane.
[[gnu::noinline]] inline bool extra_has_instant(PyObject* extra) {
    static PyObject* const key = PyUnicode_InternFromString("orvel.instant");
    if (key == nullptr) {
        throw py::error_already_set();
    }
    PyObject* const v = PyDict_GetItemWithError(extra, key);
    if (v == nullptr && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    return v != nullptr;
}

// µs as integer ns, exact to the nanosecond: at epoch magnitudes (1e15 µs) a
// double holds a quarter microsecond exactly but us * 1000 would not, so the
// whole and fractional microseconds are converted apart. |us| < 9.2e15.
// Written with integer conversions rather than floor and llround, which are
// library calls here and ran twice per node; the results are the same: the
// differences taken are exact, and the fraction is rounded half up, as llround
// rounds a non-negative value.
inline std::int64_t us_to_ns(double us) noexcept {
    auto whole = static_cast<std::int64_t>(us);  // toward zero
    if (static_cast<double>(whole) > us) {
        --whole;  // floor for negative times
    }
    const double frac = (us - static_cast<double>(whole)) * 1000.0;  // [0, 1000]
    auto ns = static_cast<std::int64_t>(frac);
    if (frac - static_cast<double>(ns) >= 0.5) {
        ++ns;
    }
    return whole * 1000 + ns;
}

// µs since the epoch as integer ns. Non-finite or out-of-range times are
// refused with std::invalid_argument (ValueError in Python): no viewer can
// place them, and a silent clamp would hide a broken recording.
inline std::int64_t to_ns(double us, const Node& n, const char* which) {
    // ±9.2e15 µs is the range of int64 nanoseconds (about ±292 years).
    if (!std::isfinite(us) || std::fabs(us) >= 9.2e15) {
        throw std::invalid_argument("cannot export node '" + std::string(node_name(n)) +
                                    "': its " + which + " time is " +
                                    std::to_string(us));
    }
    return us_to_ns(us);
}

// `ns` moved by `shift` into the export's time base; an overflow is refused as
// to_ns refuses a time out of range.
inline std::int64_t shifted(std::int64_t ns, std::int64_t shift, const Node& n) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(ns, shift, &r)) {
        throw std::invalid_argument("cannot export node '" + std::string(node_name(n)) +
                                    "': its time is out of range in the export's "
                                    "time base");
    }
    return r;
}

struct WalkFrame {
    const Node* node;
    std::size_t next;
    Span span;
    std::int64_t cursor;  // earliest start for the next child
    std::int64_t hi;      // latest end for the children
    std::uint32_t child_depth;
    bool shown;
};

// The working memory of a walk, kept by callers that walk again and again (the
// streaming sinks) so that a walk allocates nothing once it has grown.
struct WalkScratch {
    std::vector<WalkFrame> stack;
};

// A node below itself sends the walk down for ever. The path is looked at as
// the other walks of the core look at theirs (core/cycle.hpp), from a shallow
// first depth, and also whenever this many nodes have been visited since the
// last look (plus a few per frame on the path), so that a cycle through a node
// with many children is refused before they have been written many times over.
constexpr std::size_t kWalkFirstCycleLook = 64;
constexpr std::size_t kWalkCycleLookNodes = std::size_t{1} << 20;

// Calls v.enter(span) before a node's children and v.leave(span) after them, in
// tree order, with an explicit stack (chains may be millions of levels deep).
// Virtual nodes are not reported; their children stand in their place. Times
// are clamped so that each node lies inside its parent and starts no earlier
// than its previous sibling ends: the output always nests exactly, even for a
// tree assembled by hand with overlapping intervals. A lane keeps its own
// times, and its subtree nests inside it: writers give it a track of its own.
// Times are moved by `shift_ns` (the tree's epoch against the export's base);
// `now_ns` is in the tree's own base. A node met again below
// itself is a cycle and raises std::invalid_argument once the walk has seen
// it (the visitor has by then been called for part of the cycle; callers drop
// what a failed walk wrote).
template <class Visitor>
void walk(const Node* root, const OpenSet& open, std::int64_t now_ns, Visitor& v,
          WalkScratch& scratch, std::int64_t shift_ns = 0) {
    if (root == nullptr) {
        return;
    }
    std::int64_t now = now_ns;
    if (shift_ns != 0 && __builtin_add_overflow(now_ns, shift_ns, &now)) {
        throw std::invalid_argument(
            "the export time is out of range in the export's time base");
    }
    constexpr std::int64_t kLo = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kHi = std::numeric_limits<std::int64_t>::max();
    std::vector<WalkFrame>& stack = scratch.stack;
    stack.clear();
    CycleCheck cycles(kWalkFirstCycleLook);
    std::size_t visited = 0;
    std::size_t next_count_look = kWalkCycleLookNodes;
    const auto node_of = [](const WalkFrame& f) { return f.node; };

    // The span of a shown node under `f` (the parent's bounds).
    // Inlined by force: as a call it costs every node (it did, measured).
    const auto span_of = [&](const Node* node, const WalkFrame& f)
        __attribute__((always_inline)) {
        const bool is_open = !open.empty() && open.count(node) != 0;
        std::int64_t s = to_ns(node->start, *node, "start");
        if (shift_ns != 0) {
            s = shifted(s, shift_ns, *node);
        }
        std::int64_t e = now > s ? now : s;
        if (!is_open) {
            e = to_ns(node->end, *node, "end");
            if (shift_ns != 0) {
                e = shifted(e, shift_ns, *node);
            }
        }
        PyObject* const extra = node_extra(*node);
        const bool lane = extra != nullptr && extra_has_lane(extra);
        Span out{node, s, e, f.child_depth, is_open, lane, false, f.shown, extra};
        if (lane) {
            out.end = e < s ? s : e;
        } else {
            out.flow = false;
            s = s < f.cursor ? f.cursor : (s > f.hi ? f.hi : s);
            out.start = s;
            out.end = e < s ? s : (e > f.hi ? f.hi : e);
            out.instant = extra != nullptr && node->start == node->end &&
                          node->nodes.empty() && extra_has_instant(extra);
        }
        return out;
    };

    // A lane in which nothing has closed yet has no times of its own (a
    // recording gives them as its spans close); open, it is shown from its
    // first span's start until now, on its own track.
    const auto waiting_lane = [&](const Node* node) -> bool {
        if (open.empty() || node->nodes.empty() || open.count(node) == 0) {
            return false;
        }
        PyObject* const extra = node_extra(*node);
        return extra != nullptr && extra_has_lane(extra);
    };
    const auto waiting_span = [&](const Node* node, const WalkFrame& f) {
        const Node& first = *node->nodes[0];
        std::int64_t s = to_ns(first.start, first, "start");
        if (shift_ns != 0) {
            s = shifted(s, shift_ns, first);
        }
        return Span{node, s,     now > s ? now : s, f.child_depth,    true,
                    true, false, f.shown,           node_extra(*node)};
    };

    // Pushes `node` under the frame on top (or as the root) and enters it.
    const auto push = [&](const Node* node) {
        WalkFrame f{node, 0, Span{}, kLo, kHi, 0, false};
        if (!stack.empty()) {
            const WalkFrame& parent = stack.back();
            f.cursor = parent.cursor;
            f.hi = parent.hi;
            f.child_depth = parent.child_depth;
        }
        if (!is_virtual(*node) || waiting_lane(node)) {
            // The parent's frame gives the same bounds as `f`, and its span.
            const WalkFrame& under = stack.empty() ? f : stack.back();
            f.span =
                is_virtual(*node) ? waiting_span(node, under) : span_of(node, under);
            f.cursor = f.span.start;
            f.hi = f.span.end;
            f.child_depth += 1;
            f.shown = true;
            v.enter(f.span);
        }
        stack.push_back(f);
        ++visited;
        bool cycle = cycles.repeats(stack, node_of);
        if (!cycle && visited >= next_count_look) {
            next_count_look = visited + kWalkCycleLookNodes + 16 * stack.size();
            cycle = CycleCheck::has_repeat(stack, node_of);
        }
        if (cycle) {
            throw std::invalid_argument(
                "cannot export a tree whose children form a cycle");
        }
    };

    if (root->nodes.empty() && !is_virtual(*root)) {
        // A lone node, which is what a sink is handed for most top-level
        // spans: no frame to push.
        const WalkFrame outer{nullptr, 0, Span{}, kLo, kHi, 0, false};
        const Span leaf = span_of(root, outer);
        v.enter(leaf);
        v.leave(leaf);
        return;
    }
    push(root);
    while (!stack.empty()) {
        WalkFrame& top = stack.back();
        if (top.next < top.node->nodes.size()) {
            const Node* child = top.node->nodes[top.next++].get();
            if (child->nodes.empty() && !is_virtual(*child)) {
                // A leaf needs no frame: entered, left, and its end moves the
                // cursor for the next sibling.
                const Span leaf = span_of(child, top);
                v.enter(leaf);
                v.leave(leaf);
                if (!leaf.lane) {
                    top.cursor = leaf.end;
                }
                ++visited;
                continue;
            }
            push(child);  // may reallocate `stack`; `top` is not used after this
            continue;
        }
        const WalkFrame done = top;
        stack.pop_back();
        if (done.shown) {
            v.leave(done.span);
        }
        if (!stack.empty() && !done.span.lane) {
            WalkFrame& parent = stack.back();
            const std::int64_t end = done.shown ? done.span.end : done.cursor;
            if (end > parent.cursor) {
                parent.cursor = end;
            }
        }
    }
}

template <class Visitor>
void walk(const Node* root, const OpenSet& open, std::int64_t now_ns, Visitor& v) {
    WalkScratch scratch;
    walk(root, open, now_ns, v, scratch);
}

// Calls fn(lane) for each child of a shown span that the walk will show as a
// lane (a task or a wrapped call started in the span), before the walk gets
// to them: the span's begin is where their flows start. The flow's id is the
// lane's node, which both ends know.
template <class Fn>
void for_each_lane_below(const Node& node, Fn&& fn) {
    const std::size_t n = node.nodes.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Node* child = node.nodes[i].get();
        // Most children have no extra at all: only the pointer is read.
        if (__builtin_expect(child->extra.ptr() == nullptr, 1)) {
            continue;
        }
        PyObject* const extra = node_extra(*child);
        if (extra != nullptr && extra_has_lane(extra) &&
            (std::isfinite(child->start) || !child->nodes.empty())) {
            fn(child);
        }
    }
}

// Whether for_each_lane_below would call its function at all. Out of line:
// writers ask it for every node with children, off their tight path.
[[gnu::noinline]] inline bool has_lane_below(const Node& node) {
    bool any = false;
    for_each_lane_below(node, [&](const Node*) { any = true; });
    return any;
}

inline std::uint64_t flow_id(const Node* lane) noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(lane));
}

// The tracks of the lanes a writer meets, numbered on from one walk to the
// next (over one export, or a sink's life): Chrome tids from kLaneTid, clear of
// the thread ids and the trees' made-up tids (python/orvel/export/_walk.py),
// and Perfetto track uuids from kLaneUuid, clear of the trees' and processes'.
constexpr long long kLaneTid = 1LL << 30;
constexpr std::uint64_t kLaneUuid = std::uint64_t{1} << 47;

struct Lanes {
    std::uint64_t next = 0;            // lanes numbered so far
    std::vector<std::string> chrome;   // ,"pid":P,"tid":T,"ts": of lanes entered
    std::size_t chrome_open = 0;       // of `chrome`, those in use
    std::vector<std::uint64_t> uuids;  // Perfetto: the lanes entered
};

}  // namespace orvel::package::exporting
