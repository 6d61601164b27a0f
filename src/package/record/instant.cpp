// An instant is recorded as a span that opens and closes at one time on the
// lane of the current context: it goes where a span opened now would go, the
// lane is made as a span would make it, a task's lane grows to hold it, and a
// top-level one reaches the sink. It is never dropped by the concise rule: it
// is zero-length on purpose.
#include "util/pybind.hpp"

#include "package/record/instant.hpp"
#include "package/record/lane.hpp"
#include "package/record/names.hpp"

#include <cmath>

namespace orvel::package::record {

namespace {

PyObject* str_lane = nullptr;  // "orvel.lane"

// The earliest time an instant may take on `tree`'s stack top: after the open
// node's start and after its last child's end, so that it follows its
// siblings as a span opened now would.
double earliest(const Tree& tree) noexcept {
    if (tree.stk.empty()) {
        return -INFINITY;
    }
    const Node& top = *tree.stk.back();
    double lo = std::isfinite(top.start) ? top.start : -INFINITY;
    for (std::size_t i = top.nodes.size(); i-- > 0;) {
        const Node& last = *top.nodes[i];
        PyObject* const extra = last.extra.ptr();
        // Lanes ran beside their siblings: only the last other child counts.
        // The key is an exact str, whose lookup cannot fail.
        if (extra != nullptr && PyDict_Check(extra) &&
            PyDict_GetItemWithError(extra, str_lane) != nullptr) {
            continue;
        }
        if (std::isfinite(last.end) && last.end > lo) {
            lo = last.end;
        }
        break;
    }
    return lo;
}

// _instant(recorder, name, extra, at): records a zero-length node named
// `name` with `extra` (a dict, taken as the node's own) at `at` µs in the
// recording's time base, moved into [earliest, now]; returns the node.
PyObject* instant(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 4) {
        PyErr_SetString(PyExc_TypeError,
                        "_instant() takes (recorder, name, extra, at)");
        return nullptr;
    }
    PyObject* const r = args[0];
    if (!PyObject_TypeCheck(r, &RecorderType)) {
        PyErr_Format(PyExc_TypeError, "_instant() takes a Recorder, not %.100s",
                     Py_TYPE(r)->tp_name);
        return nullptr;
    }
    if (!PyUnicode_Check(args[1]) || !PyDict_Check(args[2]) ||
        !PyFloat_Check(args[3])) {
        PyErr_SetString(PyExc_TypeError,
                        "_instant() takes a str name, a dict and a float time");
        return nullptr;
    }
    auto* rec = reinterpret_cast<RecorderObject*>(r);
    if (!rec_ready(rec)) {
        return nullptr;
    }
    PyObject* kept = node_name(args[1], "instant name");
    if (kept == nullptr) {
        return nullptr;
    }
    std::string_view view;
    if (!utf8_view(kept, view)) {
        Py_DECREF(kept);
        return nullptr;
    }
    LaneObject* lane = current_lane(rec);
    if (lane == nullptr) {
        Py_DECREF(kept);
        return nullptr;
    }
    PyObject* out = nullptr;
    try {
        Tree& tree = *lane->tree;
        const double now = clock_at(rec->clock, Clock::monotonic_ns());
        double t = PyFloat_AS_DOUBLE(args[3]);
        const double lo = earliest(tree);
        if (!std::isfinite(t) || t > now) {
            t = now;
        }
        if (t < lo) {
            t = lo;
        }
        tree.discover(view, t, args[2]);
        if (lane->top_tree != nullptr) {
            lane->top_tree->bump_count();
        }
        const NodePtr node = tree.stk.back();
        const std::size_t i = tree.stk.size() - 1;
        const bool top_level = i > 0 && tree.stk[i - 1] == lane->base;
        tree.close_top(t, CloseRule{Drop::never});
        if (lane->top_tree != nullptr &&
            lane->top_tree->depth < lane->depth_off + tree.depth) {
            lane->top_tree->depth = lane->depth_off + tree.depth;
        }
        out = py::cast(node).release().ptr();
        if (top_level) {
            Node& base = *lane->base;
            if (lane->grows) {
                if (std::isinf(base.start) || t < base.start) {
                    base.start = t;
                }
                if (std::isinf(base.end) || t > base.end) {
                    base.end = t;
                }
            }
            if (rec->sink != nullptr && lane->sink_level &&
                sink_hand_over(rec->sink, rec->stream, base, node, lane->top) < 0 &&
                sink_failed(rec, nullptr) < 0) {
                Py_CLEAR(out);  // an interrupt while the sink ran goes on
            }
        }
    } catch (...) {
        set_error_from_exception();
        Py_CLEAR(out);
    }
    Py_DECREF(lane);
    Py_DECREF(kept);
    return out;
}

PyMethodDef instant_methods[] = {
    {"_instant", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(instant)),
     METH_FASTCALL,
     "_instant(recorder, name, extra, at): a zero-length node at `at` µs (moved "
     "into what the current context's open span allows) where a span opened "
     "now would go; returns the node."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

void register_instants(py::module_& m) {
    str_lane = PyUnicode_InternFromString("orvel.lane");
    if (str_lane == nullptr) {
        throw py::error_already_set();
    }
    if (PyModule_AddFunctions(m.ptr(), instant_methods) != 0) {
        throw py::error_already_set();
    }
}

}  // namespace orvel::package::record
