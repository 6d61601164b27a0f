// Opening and closing a span on the lane of the current thread or task: the
// per-event work of spans and traced functions alike, kept inline so that
// each of them reaches it directly, as when they shared one file.
#pragma once

#include "util/pybind.hpp"

#include "core/tree.hpp"
#include "package/export/sink.hpp"
#include "package/record/recorder.hpp"
#include "package/registry.hpp"
#include "util/cpython.hpp"
#include "util/python.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvel::package::record {

inline double clock_at(const Clock& c, std::int64_t ns) noexcept { return c.at(ns); }

// The time spent inside the recorder is measured (a clock read at the end of
// an event's work, against the read at its start) on each of the first
// kOverheadExact events, then on one event in kOverheadSample, counted
// kOverheadSample times: a clock read costs about a fifth of an event, and
// two more on every event would be a large part of what they measure.
constexpr std::uint64_t kOverheadExact = 256;
constexpr std::uint64_t kOverheadSample = 16;

inline void add_overhead(RecorderObject* rec, std::int64_t since_ns) noexcept {
    if (rec->stats == nullptr) {
        return;
    }
    const std::uint64_t n = ++rec->events;
    const bool exact = n <= kOverheadExact;
    if (!exact && n % kOverheadSample != 0) {
        return;
    }
    rec->overhead_ns += static_cast<double>(Clock::monotonic_ns() - since_ns) *
                        static_cast<double>(exact ? 1 : kOverheadSample);
    rec->stats->overhead_us = static_cast<std::int64_t>(rec->overhead_ns / 1e3);
}

inline bool lane_is_current(const LaneObject* lane) noexcept {
    return lane->owner != nullptr &&
           PyWeakref_GET_OBJECT(lane->owner) == cpython::current_context();
}

// The rest of context_lane, when the context holds no lane of its own yet
// (`found` is the one it inherited, or null; a new reference).
LaneObject* take_lane(RecorderObject* rec, LaneObject* found);

// The lane of the current thread or task (a new reference), made on first use
// in each context. A context copied from one that had a lane (an asyncio task,
// copy_context().run in a thread) holds the parent's lane until then.
inline LaneObject* context_lane(RecorderObject* rec) {
    PyObject* value = nullptr;
    if (PyContextVar_Get(rec->var, nullptr, &value) < 0) {
        return nullptr;
    }
    auto* found = reinterpret_cast<LaneObject*>(value);
    if (found != nullptr && lane_is_current(found)) {
        return found;
    }
    return take_lane(rec, found);
}

// The lane spans open in now: the context's own, or the lane of the traced
// generator running in it.
inline LaneObject* current_lane(RecorderObject* rec) {
    LaneObject* lane = context_lane(rec);
    if (lane != nullptr && lane->redirect != nullptr) {
        LaneObject* gen = lane->redirect;
        Py_INCREF(gen);
        Py_DECREF(lane);
        return gen;
    }
    return lane;
}

struct Open {
    LaneObject* lane = nullptr;  // strong; set while the span is open
    NodePtr node;                // the span's node, kept after it closes
    std::size_t index = 0;       // its place in the lane's stack

    Open() = default;
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
    ~Open() { Py_XDECREF(lane); }

    // Whether the node is still open: set, and still at its place in its
    // lane's stack (a span below it closing closes it too).
    bool is_open() const noexcept {
        if (lane == nullptr || !lane->tree) {
            return false;
        }
        const auto& stk = lane->tree->stk;
        return index < stk.size() && stk[index] == node;
    }
};

// Opens a node named `name` with `extra` (a new reference, stolen) as its
// own dict, or without a dict until one is asked for when `extra` is null.
// False with the error set on failure.
// `named`, when given, is `name` made once by the caller (a traced function).
inline bool open_span(RecorderObject* rec, PyObject* name, PyObject* extra, Open& out,
                      const Name* named = nullptr) {
    const std::int64_t t0 = Clock::monotonic_ns();
    LaneObject* lane = current_lane(rec);
    if (lane == nullptr) {
        Py_XDECREF(extra);
        return false;
    }
    std::string_view view;
    if (named == nullptr && !utf8_view(name, view)) {
        Py_XDECREF(extra);
        Py_DECREF(lane);
        return false;
    }
    Tree& tree = *lane->tree;
    try {
        if (named != nullptr) {
            tree.discover_named(*named, clock_at(rec->clock, t0), extra);
        } else {
            tree.discover(view, clock_at(rec->clock, t0), extra);
        }
    } catch (...) {
        set_error_from_exception();
        Py_XDECREF(extra);
        Py_DECREF(lane);
        return false;
    }
    Py_XDECREF(extra);
    if (lane->top_tree != nullptr) {
        lane->top_tree->bump_count();  // the top-level tree counts its lanes' nodes
    }
    out.lane = lane;
    out.node = tree.stk.back();
    out.index = tree.stk.size() - 1;
    add_overhead(rec, t0);
    return true;
}

// Records `exc_type`'s name as the node's "error", and `message` (a str, or
// null) as its "error.message".
int record_error(const NodePtr& node, PyObject* exc_type, PyObject* message);

// str(exc) for "error.message": a new reference, or null when `exc` is not an
// exception or its text is empty; never fails. Taken before a close begins,
// as the exception's own __str__ may record spans, or close this one.
PyObject* error_message(PyObject* exc);

// A sink that failed to take a closed span: the program's own exception, or
// its flow when it has none, goes on; the failure is reported through
// sys.unraisablehook, counted for a plain callable sink (a streaming sink
// keeps its own count) and raised again by Recorder.close(). An interrupt
// (not an Exception) while the span ends normally still propagates: -1.
int sink_failed(RecorderObject* rec, PyObject* exc_type) noexcept;

// Closes an open span at the current time, and whatever its lane still has
// open above it, from whichever context or thread it is exited: a span left
// open for good would take everything its lane records after it. A span whose
// node is no longer at its place (closed by a span below it) closes nothing.
// Returns -1 with the error set when recording the error failed; the span is
// closed all the same. A failing sink is sink_failed's business.
inline int close_span(RecorderObject* rec, Open& o, PyObject* exc_type,
                      PyObject* message = nullptr) {
    const std::int64_t t0 = Clock::monotonic_ns();
    const double t = clock_at(rec->clock, t0);
    LaneObject* lane = o.lane;
    if (!lane->tree) {  // the recorder is gone (cleared by the collector)
        Py_CLEAR(o.lane);
        return 0;
    }
    const NodePtr& node = o.node;
    Tree& tree = *lane->tree;
    auto& stk = tree.stk;
    const std::size_t i = o.index;
    const bool in_place = i < stk.size() && stk[i] == node;
    o.lane = nullptr;
    int rc = 0;
    if (in_place) {
        if (exc_type != nullptr && exc_type != Py_None) {
            rc = record_error(node, exc_type, message);
        }
        try {
            constexpr CloseRule rule{Drop::node};
            while (stk.size() > i + 1) {
                tree.close_top(t, rule);
            }
            const bool top_level = i > 0 && stk[i - 1] == lane->base;
            const bool kept = tree.close_top(t, rule);
            if (lane->top_tree != nullptr &&
                lane->top_tree->depth < lane->depth_off + tree.depth) {
                lane->top_tree->depth = lane->depth_off + tree.depth;
            }
            if (kept && top_level) {
                Node& base = *lane->base;
                if (lane->grows) {
                    if (std::isinf(base.start) || node->start < base.start) {
                        base.start = node->start;
                    }
                    if (std::isinf(base.end) || node->end > base.end) {
                        base.end = node->end;
                    }
                }
                if (rec->sink != nullptr && lane->sink_level &&
                    sink_hand_over(rec->sink, rec->stream, base, node, lane->top) < 0) {
                    rc = sink_failed(rec, exc_type);
                }
            }
        } catch (...) {
            set_error_from_exception();
            rc = -1;
        }
    }
    Py_DECREF(lane);
    add_overhead(rec, t0);
    return rc;
}

}  // namespace orvel::package::record
