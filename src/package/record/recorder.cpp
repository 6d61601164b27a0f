// The recorder's base type (orvel.Recorder's): its set-up, the trees of the
// current context, the clock, and the registration of the recording wing.
#include "util/pybind.hpp"

#include "package/record/lane.hpp"
#include "package/record/names.hpp"
#include "package/registry.hpp"
#include "util/python.hpp"

#include <stdexcept>
#include <string_view>

namespace orvel::package::record {

bool rec_ready(RecorderObject* r) {
    if (r->stats == nullptr) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Recorder is not set up (its __init__ did not run)");
        return false;
    }
    return true;
}

namespace {

int rec_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* r = reinterpret_cast<RecorderObject*>(self);
    Py_VISIT(r->sink);
    Py_VISIT(r->tops);
    Py_VISIT(r->threads);
    Py_VISIT(r->stats_obj);
    Py_VISIT(r->var);
    return 0;
}

int rec_clear(PyObject* self) {
    auto* r = reinterpret_cast<RecorderObject*>(self);
    r->stream = nullptr;
    Py_CLEAR(r->sink);
    // Off first, so that whatever releasing the recording runs finds a
    // recorder that records nothing rather than one half released.
    r->stats = nullptr;
    release_lanes(r);
    Py_CLEAR(r->tops);
    Py_CLEAR(r->threads);
    if (r->var != nullptr) {
        give_back_lane_var(r->var);
        r->var = nullptr;
    }
    Py_CLEAR(r->stats_obj);
    return 0;
}

void rec_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    rec_clear(self);
    Py_TYPE(self)->tp_free(self);
}

PyObject* rec_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* r = reinterpret_cast<RecorderObject*>(type->tp_alloc(type, 0));
    if (r == nullptr) {
        return nullptr;
    }
    r->clock = Clock::anchored();
    r->var = nullptr;
    r->stats_obj = nullptr;
    r->stats = nullptr;
    r->sink = nullptr;
    r->stream = nullptr;
    r->sink_failures = 0;
    r->tops = nullptr;
    r->threads = nullptr;
    r->lanes = nullptr;
    r->overhead_ns = 0.0;
    r->events = 0;
    r->mode = 0;
    r->zin_threshold = 1e-07;
    return reinterpret_cast<PyObject*>(r);
}

// _setup(stats, mode, zin_threshold, sink): called once by Recorder.__init__.
PyObject* rec_setup(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* r = reinterpret_cast<RecorderObject*>(self);
    if (nargs != 4) {
        PyErr_SetString(PyExc_TypeError, "_setup(stats, mode, zin_threshold, sink)");
        return nullptr;
    }
    if (r->stats != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "Recorder is already set up");
        return nullptr;
    }
    ForestStats* stats = nullptr;
    int mode = 0;
    double zin = 0.0;
    try {
        stats = py::cast<ForestStats*>(py::handle(args[0]));
        mode = py::cast<int>(py::handle(args[1]));
        zin = py::cast<double>(py::handle(args[2]));
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
    if (stats == nullptr) {
        PyErr_SetString(PyExc_TypeError, "stats must be an _orvel.ForestStats");
        return nullptr;
    }
    if (args[3] != Py_None && !PyCallable_Check(args[3])) {
        PyErr_Format(PyExc_TypeError, "sink must be callable, not %.100s",
                     Py_TYPE(args[3])->tp_name);
        return nullptr;
    }
    r->var = take_lane_var();
    r->tops = PyList_New(0);
    r->threads = PyDict_New();
    if (r->var == nullptr || r->tops == nullptr || r->threads == nullptr) {
        return nullptr;
    }
    Py_INCREF(args[0]);
    r->stats_obj = args[0];
    r->stats = stats;
    r->mode = mode;
    r->zin_threshold = zin;
    if (args[3] != Py_None) {
        Py_INCREF(args[3]);
        r->sink = args[3];
        r->stream = stream_sink_of(args[3]);
    }
    Py_RETURN_NONE;
}

// The lane of the current context (a new reference) of a recorder that is set
// up; null with the error set otherwise.
LaneObject* ready_lane(PyObject* self) {
    auto* r = reinterpret_cast<RecorderObject*>(self);
    return rec_ready(r) ? current_lane(r) : nullptr;
}

PyObject* rec_tree_for_context(PyObject* self, PyObject*) {
    LaneObject* lane = ready_lane(self);
    if (lane == nullptr) {
        return nullptr;
    }
    PyObject* out = nullptr;
    try {
        out = py::cast(lane->tree).release().ptr();
    } catch (...) {
        set_error_from_exception();
    }
    Py_DECREF(lane);
    return out;
}

PyObject* rec_top_tree(PyObject* self, PyObject*) {
    LaneObject* lane = ready_lane(self);
    if (lane == nullptr) {
        return nullptr;
    }
    PyObject* out = lane->top;
    Py_INCREF(out);
    Py_DECREF(lane);
    return out;
}

PyObject* rec_bind_spot(PyObject* self, PyObject* meta) {
    auto* r = reinterpret_cast<RecorderObject*>(self);
    if (!rec_ready(r) || bind_spot(r, meta) != 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* rec_tops(PyObject* self, PyObject*) {
    auto* r = reinterpret_cast<RecorderObject*>(self);
    if (!rec_ready(r)) {
        return nullptr;
    }
    const Py_ssize_t n = PyList_GET_SIZE(r->tops);
    PyObject* out = PyList_New(n);
    if (out == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* tree =
            reinterpret_cast<LaneObject*>(PyList_GET_ITEM(r->tops, i))->top;
        Py_INCREF(tree);
        PyList_SET_ITEM(out, i, tree);
    }
    return out;
}

PyObject* rec_open_lanes(PyObject* self, PyObject*) {
    // The stacks of the lanes that are not a thread's own (tasks, wrapped
    // threads) and still have spans open, for writing them unfinished.
    auto* r = reinterpret_cast<RecorderObject*>(self);
    if (!rec_ready(r)) {
        return nullptr;
    }
    PyObject* out = PyList_New(0);
    if (out == nullptr) {
        return nullptr;
    }
    try {
        for (LaneObject* lane = r->lanes; lane != nullptr; lane = lane->next) {
            if (lane->parent && lane->tree && lane->tree->stk.size() > 1) {
                const py::object tree = py::cast(lane->tree);
                if (PyList_Append(out, tree.ptr()) != 0) {
                    throw py::error_already_set();
                }
            }
        }
    } catch (...) {
        set_error_from_exception();
        Py_DECREF(out);
        return nullptr;
    }
    return out;
}

PyObject* rec_get_anchor(PyObject* self, void*) {
    auto* r = reinterpret_cast<RecorderObject*>(self);
    return Py_BuildValue("(LL)", static_cast<long long>(r->clock.epoch_ns),
                         static_cast<long long>(r->clock.mono_ns));
}

PyObject* rec_now(PyObject* self, PyObject*) {
    auto* r = reinterpret_cast<RecorderObject*>(self);
    return PyFloat_FromDouble(r->clock.now_us());
}

PyObject* rec_get_sink(PyObject* self, void*) {
    auto* r = reinterpret_cast<RecorderObject*>(self);
    PyObject* s = r->sink != nullptr ? r->sink : Py_None;
    Py_INCREF(s);
    return s;
}

PyObject* rec_get_sink_failures(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(
        reinterpret_cast<RecorderObject*>(self)->sink_failures);
}

PyMethodDef rec_methods[] = {
    {"span", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(rec_span)),
     METH_FASTCALL | METH_KEYWORDS,
     "span(name, /, **attrs)\n--\n\n"
     "A context manager (with / async with) recording one interval named `name`; "
     "`attrs` become the node's extra dict."},
    {"_setup",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(rec_setup)),
     METH_FASTCALL, "Sets up the native state (called by __init__)."},
    {"_tree_for_context", rec_tree_for_context, METH_NOARGS,
     "The _orvel.Tree the calling thread or asyncio task records into."},
    {"_top_tree", rec_top_tree, METH_NOARGS,
     "The top-level _orvel.Tree the calling thread or task records under."},
    {"_bind_spot", rec_bind_spot, METH_O,
     "_bind_spot((name, extra)): in a copied context, marks the span open now "
     "where it was copied from as where each context copied from this one "
     "makes its lane, named `name` with a copy of `extra`."},
    {"_tops", rec_tops, METH_NOARGS, "The top-level trees recorded here, in order."},
    {"_open_lanes", rec_open_lanes, METH_NOARGS,
     "The stacks (_orvel.Tree) of the task and wrapped-thread lanes with open "
     "spans."},
    {"_now", rec_now, METH_NOARGS,
     "The recording clock now, in µs since the recording's start."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef rec_getset[] = {
    {"_clock_anchor", rec_get_anchor, nullptr,
     "(epoch_ns, mono_ns): the recording clock's anchor, its time 0.", nullptr},
    {"sink", rec_get_sink, nullptr, "The sink given to the recorder, or None.",
     nullptr},
    {"_sink_failures", rec_get_sink_failures, nullptr,
     "Spans a plain callable sink failed to take (each reported as unraisable).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

PyTypeObject RecorderType = [] {
    PyTypeObject t =
        type_head("orvel._native.RecorderBase", sizeof(RecorderObject), rec_dealloc,
                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC);
    t.tp_traverse = rec_traverse;
    t.tp_clear = rec_clear;
    t.tp_methods = rec_methods;
    t.tp_getset = rec_getset;
    t.tp_new = rec_new;
    t.tp_doc = "Native state of a recording; see orvel.Recorder.";
    return t;
}();

// A tree that merge() must rename may still be another recording's own, so it
// is left as it is and a copy of the header joins instead: the nodes and the
// open stack are shared, so one copy costs the same whatever the tree holds.
TreePtr renamed(const TreePtr& tree, std::string_view tid) {
    if (!tree) {
        throw std::invalid_argument("tree must be an _orvel.Tree");
    }
    py::object extra = tree->extra;
    if (extra && PyDict_Check(extra.ptr())) {
        extra = steal_or_throw(PyDict_Copy(extra.ptr()));
    }
    auto copy = std::make_shared<Tree>(tid, std::move(extra), tree->monotonic, 0,
                                       tree->zin_threshold);
    copy->aux = tree->aux;
    copy->root = tree->root;
    copy->stk = tree->stk;
    copy->mode = tree->mode;
    copy->count = tree->count;
    copy->depth = tree->depth;
    return copy;
}

void add_type(py::module_& m, PyTypeObject& type, const char* name) {
    if (PyType_Ready(&type) != 0) {
        throw py::error_already_set();
    }
    Py_INCREF(&type);
    m.add_object(name, reinterpret_cast<PyObject*>(&type));
}

}  // namespace orvel::package::record

namespace orvel::package {

void register_record(py::module_& m) {
    clock_detail::init_clock();
    m.def(
        "_clock_source", [] { return clock_uses_tsc() ? "tsc" : "monotonic"; },
        "What the recording clock reads: \"tsc\" (the time-stamp counter, "
        "fitted to CLOCK_MONOTONIC) or \"monotonic\" (clock_gettime).");
    m.def(
        "_monotonic_ns", [] { return Clock::monotonic_ns(); },
        "The recording clock's monotonic time in nanoseconds.");
    m.def("_renamed", &record::renamed, py::arg("tree"), py::arg("tid"),
          "A copy of `tree` under another tid, sharing its nodes (Recorder.merge).");
    record::register_names(m);
    record::register_lanes(m);
    record::register_spans(m);
    record::add_type(m, record::RecorderType, "RecorderBase");
    record::register_traced(m);
    record::register_saved(m);
}

}  // namespace orvel::package
