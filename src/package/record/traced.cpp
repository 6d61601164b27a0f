// Traced functions: a callable that runs the function it wraps inside a span,
// made by @rec.trace.
#include "util/pybind.hpp"

#include "package/record/lane.hpp"
#include "package/record/names.hpp"

#include <cmath>
#include <cstdint>
#include <new>

namespace orvel::package::record {

namespace {

struct TracedObject {
    PyObject_HEAD RecorderObject* rec;
    PyObject* name;
    PyObject* attrs;  // copied into each call's node, or null
    PyObject* func;
    PyObject* dict;
    PyObject* weakreflist;
    vectorcallfunc vectorcall;
    Name node_name;  // `name` as the nodes take it, made once
};

PyObject* traced_call(PyObject* self, PyObject* const* args, std::size_t nargsf,
                      PyObject* kwnames) {
    auto* f = reinterpret_cast<TracedObject*>(self);
    RecorderObject* rec = f->rec;
    if (rec->stats == nullptr || !rec->stats->enabled) {
        return PyObject_Vectorcall(f->func, args, nargsf, kwnames);
    }
    PyObject* extra = nullptr;
    if (f->attrs != nullptr) {
        extra = PyDict_Copy(f->attrs);
        if (extra == nullptr) {
            return nullptr;
        }
    }
    Open o;
    if (!open_span(rec, f->name, extra, o, &f->node_name)) {
        return nullptr;
    }
    PyObject* result = PyObject_Vectorcall(f->func, args, nargsf, kwnames);
    if (result != nullptr) {
        if (close_span(rec, o, nullptr) != 0) {
            Py_DECREF(result);
            return nullptr;
        }
        return result;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Only a normalised value is the exception whose text is recorded.
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject* message = error_message(value);
    if (close_span(rec, o, type, message) != 0) {
        // The function's own exception wins; the recorder's goes to the hook.
        PyErr_WriteUnraisable(self);
    }
    Py_XDECREF(message);
    PyErr_Restore(type, value, tb);
    return nullptr;
}

int traced_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<TracedObject*>(self);
    Py_VISIT(reinterpret_cast<PyObject*>(f->rec));
    Py_VISIT(f->func);
    Py_VISIT(f->dict);
    Py_VISIT(f->attrs);
    return 0;
}

int traced_clear(PyObject* self) {
    auto* f = reinterpret_cast<TracedObject*>(self);
    Py_CLEAR(f->func);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->attrs);
    return 0;
}

void traced_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<TracedObject*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    traced_clear(self);
    Py_CLEAR(f->rec);
    Py_CLEAR(f->name);
    f->node_name.~Name();
    PyObject_GC_Del(self);
}

PyObject* traced_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Traced(recorder, name, attrs, func)
PyObject* traced_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject *rec, *name, *attrs, *func;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_SetString(PyExc_TypeError, "Traced() takes positional arguments only");
        return nullptr;
    }
    if (!PyArg_UnpackTuple(args, "Traced", 4, 4, &rec, &name, &attrs, &func)) {
        return nullptr;
    }
    if (!PyObject_TypeCheck(rec, &RecorderType)) {
        PyErr_SetString(PyExc_TypeError, "Traced() needs a Recorder");
        return nullptr;
    }
    if (!rec_ready(reinterpret_cast<RecorderObject*>(rec))) {
        return nullptr;
    }
    if (attrs != Py_None && !PyDict_Check(attrs)) {
        PyErr_SetString(PyExc_TypeError, "attrs must be a dict or None");
        return nullptr;
    }
    if (!PyCallable_Check(func)) {
        PyErr_Format(PyExc_TypeError, "cannot trace a non-callable %.100s object",
                     Py_TYPE(func)->tp_name);
        return nullptr;
    }
    PyObject* kept = node_name(name);
    if (kept == nullptr) {
        return nullptr;
    }
    std::string_view view;
    Name made;
    try {
        // The kept name always has a UTF-8 form.
        if (!utf8_view(kept, view)) {
            throw py::error_already_set();
        }
        made = Name(view);
    } catch (...) {
        set_error_from_exception();
        Py_DECREF(kept);
        return nullptr;
    }
    auto* f = PyObject_GC_New(TracedObject, type);
    if (f == nullptr) {
        Py_DECREF(kept);
        return nullptr;
    }
    new (&f->node_name) Name(std::move(made));
    Py_INCREF(rec);
    f->rec = reinterpret_cast<RecorderObject*>(rec);
    f->name = kept;
    f->attrs = nullptr;
    if (attrs != Py_None && PyDict_GET_SIZE(attrs) != 0) {
        f->attrs = PyDict_Copy(attrs);
    }
    Py_INCREF(func);
    f->func = func;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->vectorcall = traced_call;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return reinterpret_cast<PyObject*>(f);
}

PyObject* traced_repr(PyObject* self) {
    auto* f = reinterpret_cast<TracedObject*>(self);
    return PyUnicode_FromFormat("<orvel traced %R of %R>", f->name, f->func);
}

// Pickles by reference, as the function it stands for would: the name its
// module has for it (the qualname @rec.trace copied from the function), which
// pickle looks up and checks to be this very object, so that a module-level
// traced function can be sent to a process pool. copy and deepcopy give the
// object itself back, as for functions.
PyObject* traced_reduce(PyObject* self, PyObject* /*unused*/) {
    PyObject* qualname = PyObject_GetAttrString(self, "__qualname__");
    if (qualname == nullptr || !PyUnicode_Check(qualname)) {
        Py_XDECREF(qualname);
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError,
                     "cannot pickle %R: it has no __qualname__ to be found by", self);
        return nullptr;
    }
    return qualname;
}

PyMethodDef traced_methods[] = {
    {"__reduce__", traced_reduce, METH_NOARGS,
     "Pickles by reference: the name the function has in its module."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef traced_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject TracedType = [] {
    PyTypeObject t =
        type_head("orvel._native.Traced", sizeof(TracedObject), traced_dealloc,
                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                      Py_TPFLAGS_METHOD_DESCRIPTOR);
    t.tp_repr = traced_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_traverse = traced_traverse;
    t.tp_clear = traced_clear;
    t.tp_descr_get = traced_get;
    t.tp_dictoffset = offsetof(TracedObject, dict);
    t.tp_weaklistoffset = offsetof(TracedObject, weakreflist);
    t.tp_vectorcall_offset = offsetof(TracedObject, vectorcall);
    t.tp_getset = traced_getset;
    t.tp_methods = traced_methods;
    t.tp_new = traced_new;
    t.tp_doc = "Traced(recorder, name, attrs, func): calls func inside a span.";
    return t;
}();

// Traced generators: the generator's span is the base of a lane of its own,
// opened at its first resume under what was open where it resumed, and
// closed when it is exhausted, fails or is closed. While it runs, the lane of
// the context that resumes it points at the generator's lane, so that what
// opens inside it goes on the generator's own stack; two generators consumed
// in turn (zip, pipelines) never stack on one another. A resume costs two
// pointer writes and a context variable read.
struct GenObject {
    PyObject_HEAD RecorderObject* rec;
    PyObject* name;
    PyObject* attrs;   // copied into the node, or null
    PyObject* gen;     // the generator (or async generator) traced
    LaneObject* lane;  // the generator's lane while its span is open
    bool started;
    bool to_sink;  // its node is a span of the top level: the sink takes it
};

PyObject* str_orvel_lane = nullptr;  // "orvel.lane"
PyObject* str_generator = nullptr;   // "generator"
PyObject* str_throw = nullptr;       // "throw"
PyObject* str_close = nullptr;       // "close"

bool gen_open(GenObject* g) {
    RecorderObject* rec = g->rec;
    const std::int64_t t0 = Clock::monotonic_ns();
    PyObject* extra = g->attrs != nullptr ? PyDict_Copy(g->attrs) : PyDict_New();
    if (extra == nullptr || PyDict_SetItem(extra, str_orvel_lane, str_generator) != 0) {
        Py_XDECREF(extra);
        return false;
    }
    LaneObject* where = current_lane(rec);
    if (where == nullptr) {
        Py_DECREF(extra);
        return false;
    }
    g->lane = generator_lane(rec, where, g->name, extra, clock_at(rec->clock, t0));
    g->to_sink =
        g->lane != nullptr && where->sink_level && g->lane->parent == where->base;
    Py_DECREF(where);
    add_overhead(rec, t0);
    return g->lane != nullptr;
}

// Ends the generator's span now, and what it left open; `exc_type` (or null)
// is the exception it failed with. -1 when a sink's failure must propagate.
int gen_end(GenObject* g, PyObject* exc_type, PyObject* message) {
    LaneObject* lane = g->lane;
    g->lane = nullptr;
    RecorderObject* rec = g->rec;
    int rc = 0;
    if (lane->tree && lane->rec != nullptr) {
        const std::int64_t t0 = Clock::monotonic_ns();
        const double t = clock_at(rec->clock, t0);
        Tree& tree = *lane->tree;
        Node& node = *lane->base;
        try {
            constexpr CloseRule rule{Drop::node};
            while (tree.stk.size() > 1) {
                tree.close_top(t, rule);
            }
            node.end = t;
            if (exc_type != nullptr &&
                record_error(lane->base, exc_type, message) < 0) {
                PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(g));
            }
            const bool drop = tree.mode == 0 &&
                              tree.zin_threshold > std::fabs(t - node.start) &&
                              node.nodes.empty();
            if (!drop && lane->top_tree != nullptr &&
                lane->top_tree->depth < lane->depth_off + tree.depth) {
                lane->top_tree->depth = lane->depth_off + tree.depth;
            }
            if (drop) {
                lane->parent->nodes.remove(lane->base);
            } else if (rec->sink != nullptr && g->to_sink &&
                       sink_hand_over(rec->sink, rec->stream, *lane->parent, lane->base,
                                      lane->top) < 0) {
                rc = sink_failed(rec, exc_type);
            }
        } catch (...) {
            set_error_from_exception();
            PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(g));
        }
        add_overhead(rec, t0);
    }
    Py_DECREF(lane);
    return rc;
}

// After a resume that raised: ends the span unless the generator is still
// running (nothing raised), keeping the exception as it was. StopIteration,
// StopAsyncIteration and GeneratorExit end it as it should end.
PyObject* gen_failed(GenObject* g) {
    if (g->lane == nullptr) {
        return nullptr;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    const bool normal = type == nullptr ||
                        PyErr_GivenExceptionMatches(type, PyExc_StopIteration) ||
                        PyErr_GivenExceptionMatches(type, PyExc_StopAsyncIteration) ||
                        PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit);
    PyObject* message = normal ? nullptr : error_message(value);
    if (gen_end(g, normal ? nullptr : type, message) < 0) {
        PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(g));
    }
    Py_XDECREF(message);
    PyErr_Restore(type, value, tb);
    return nullptr;
}

// Runs one resume of `target` (the generator, or one step's awaitable) with
// the generator's lane as the one spans open in. `how`: 0 send `arg`, 1
// throw(*args), 2 close(). Returns what the resume returned, or null; on
// PYGEN_RETURN of a send, `returned` is set and the value returned.
PyObject* gen_resume(GenObject* g, PyObject* target, int how, PyObject* arg,
                     PyObject* const* args, Py_ssize_t nargs, bool& returned) {
    returned = false;
    RecorderObject* rec = g->rec;
    if (!g->started) {
        g->started = true;
        if (rec->stats != nullptr && rec->stats->enabled && !gen_open(g)) {
            return nullptr;
        }
    }
    LaneObject* here = nullptr;
    if (g->lane != nullptr && rec->stats != nullptr) {
        here = context_lane(rec);
        if (here == nullptr) {
            return nullptr;
        }
    }
    LaneObject* prev = nullptr;
    if (here != nullptr) {
        prev = here->redirect;
        here->redirect = g->lane;
    }
    PyObject* result = nullptr;
    if (how == 0) {
        const PySendResult r = PyIter_Send(target, arg, &result);
        returned = r == PYGEN_RETURN;
    } else if (how == 1) {
        PyObject* call[4] = {target, nullptr, nullptr, nullptr};
        for (Py_ssize_t i = 0; i < nargs && i < 3; ++i) {
            call[i + 1] = args[i];
        }
        result = PyObject_VectorcallMethod(
            str_throw, call, static_cast<std::size_t>(nargs < 3 ? nargs : 3) + 1,
            nullptr);
    } else {
        result = PyObject_CallMethodNoArgs(target, str_close);
    }
    if (here != nullptr) {
        here->redirect = prev;
        Py_DECREF(here);
    }
    return result;
}

PyObject* stop_with(PyObject* value) {
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (stop != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

// The generator's end through a send: its return value, and the span closed.
PyObject* gen_returned(GenObject* g, PyObject* value, bool iternext) {
    if (g->lane != nullptr && gen_end(g, nullptr, nullptr) < 0) {
        Py_DECREF(value);
        return nullptr;
    }
    if (iternext && value == Py_None) {
        Py_DECREF(value);
        return nullptr;
    }
    return stop_with(value);
}

PyObject* gen_send_value(GenObject* g, PyObject* value, bool iternext) {
    bool returned = false;
    PyObject* r = gen_resume(g, g->gen, 0, value, nullptr, 0, returned);
    if (r == nullptr) {
        return gen_failed(g);
    }
    return returned ? gen_returned(g, r, iternext) : r;
}

PyObject* gen_iternext(PyObject* self) {
    return gen_send_value(reinterpret_cast<GenObject*>(self), Py_None, true);
}

PyObject* gen_send(PyObject* self, PyObject* value) {
    return gen_send_value(reinterpret_cast<GenObject*>(self), value, false);
}

PyObject* gen_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* g = reinterpret_cast<GenObject*>(self);
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw() takes 1 to 3 arguments");
        return nullptr;
    }
    bool returned = false;
    PyObject* r = gen_resume(g, g->gen, 1, nullptr, args, nargs, returned);
    return r != nullptr ? r : gen_failed(g);
}

PyObject* gen_close(PyObject* self, PyObject* /*unused*/) {
    auto* g = reinterpret_cast<GenObject*>(self);
    bool returned = false;
    PyObject* r = g->started ? gen_resume(g, g->gen, 2, nullptr, nullptr, 0, returned)
                             : PyObject_CallMethodNoArgs(g->gen, str_close);
    if (r == nullptr) {
        return gen_failed(g);
    }
    if (g->lane != nullptr && gen_end(g, nullptr, nullptr) < 0) {
        Py_DECREF(r);
        return nullptr;
    }
    return r;
}

// end(): ends the span now if it is still open (an async generator closed
// through aclose()).
PyObject* gen_end_method(PyObject* self, PyObject* /*unused*/) {
    auto* g = reinterpret_cast<GenObject*>(self);
    if (g->lane != nullptr && gen_end(g, nullptr, nullptr) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// One step of a traced async generator: an awaitable that runs `aw` (what
// __anext__, asend, athrow or aclose gave) with the generator's lane.
struct StepObject {
    PyObject_HEAD GenObject* run;
    PyObject* aw;
};

extern PyTypeObject StepType;

PyObject* gen_step(PyObject* self, PyObject* aw) {
    const PyAsyncMethods* am = Py_TYPE(aw)->tp_as_async;
    if (am == nullptr || am->am_await == nullptr) {
        PyErr_Format(PyExc_TypeError, "step() needs an awaitable, not %.100s",
                     Py_TYPE(aw)->tp_name);
        return nullptr;
    }
    PyObject* it = am->am_await(aw);
    if (it == nullptr) {
        return nullptr;
    }
    auto* st = PyObject_GC_New(StepObject, &StepType);
    if (st == nullptr) {
        Py_DECREF(it);
        return nullptr;
    }
    Py_INCREF(self);
    st->run = reinterpret_cast<GenObject*>(self);
    st->aw = it;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(st));
    return reinterpret_cast<PyObject*>(st);
}

PyObject* step_send_value(PyObject* self, PyObject* value, bool iternext) {
    auto* st = reinterpret_cast<StepObject*>(self);
    bool returned = false;
    PyObject* r = gen_resume(st->run, st->aw, 0, value, nullptr, 0, returned);
    if (r == nullptr) {
        return gen_failed(st->run);
    }
    if (!returned) {
        return r;
    }
    if (iternext && r == Py_None) {
        Py_DECREF(r);
        return nullptr;
    }
    return stop_with(r);
}

PyObject* step_iternext(PyObject* self) { return step_send_value(self, Py_None, true); }

PyObject* step_send(PyObject* self, PyObject* value) {
    return step_send_value(self, value, false);
}

PyObject* step_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* st = reinterpret_cast<StepObject*>(self);
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw() takes 1 to 3 arguments");
        return nullptr;
    }
    bool returned = false;
    PyObject* r = gen_resume(st->run, st->aw, 1, nullptr, args, nargs, returned);
    return r != nullptr ? r : gen_failed(st->run);
}

PyObject* step_close(PyObject* self, PyObject* /*unused*/) {
    auto* st = reinterpret_cast<StepObject*>(self);
    PyObject* close = PyObject_GetAttr(st->aw, str_close);
    if (close == nullptr) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    PyObject* r = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    return r;
}

PyObject* step_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

int step_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* st = reinterpret_cast<StepObject*>(self);
    Py_VISIT(reinterpret_cast<PyObject*>(st->run));
    Py_VISIT(st->aw);
    return 0;
}

int step_clear(PyObject* self) {
    auto* st = reinterpret_cast<StepObject*>(self);
    Py_CLEAR(st->aw);
    return 0;
}

void step_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    step_clear(self);
    Py_CLEAR(reinterpret_cast<StepObject*>(self)->run);
    PyObject_GC_Del(self);
}

PyMethodDef step_methods[] = {
    {"send", step_send, METH_O, "Resumes the step with a value."},
    {"throw",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(step_throw)),
     METH_FASTCALL, "Raises an exception into the step."},
    {"close", step_close, METH_NOARGS, "Closes the step's awaitable."},
    {nullptr, nullptr, 0, nullptr}};

PyAsyncMethods step_async = {step_self, nullptr, nullptr, nullptr};

PyTypeObject StepType = [] {
    PyTypeObject t = type_head("orvel._native.TracedStep", sizeof(StepObject),
                               step_dealloc, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
    t.tp_as_async = &step_async;
    t.tp_iter = step_self;
    t.tp_iternext = step_iternext;
    t.tp_methods = step_methods;
    t.tp_traverse = step_traverse;
    t.tp_clear = step_clear;
    t.tp_doc = "One step of a traced async generator, run in its lane.";
    return t;
}();

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* g = reinterpret_cast<GenObject*>(self);
    Py_VISIT(reinterpret_cast<PyObject*>(g->rec));
    Py_VISIT(g->gen);
    Py_VISIT(g->attrs);
    return 0;
}

int gen_clear(PyObject* self) {
    auto* g = reinterpret_cast<GenObject*>(self);
    Py_CLEAR(g->gen);
    Py_CLEAR(g->attrs);
    return 0;
}

void gen_dealloc(PyObject* self) {
    auto* g = reinterpret_cast<GenObject*>(self);
    PyObject_GC_UnTrack(self);
    if (g->lane != nullptr) {
        // Dropped unfinished without a close: its span ends now, as a
        // generator's close would have ended it.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        if (gen_end(g, nullptr, nullptr) < 0) {
            PyErr_WriteUnraisable(self);
        }
        PyErr_Restore(type, value, tb);
    }
    gen_clear(self);
    Py_CLEAR(g->rec);
    Py_CLEAR(g->name);
    PyObject_GC_Del(self);
}

// TracedGen(recorder, name, attrs, generator)
PyObject* gen_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject *rec, *name, *attrs, *gen;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_SetString(PyExc_TypeError, "TracedGen() takes positional arguments only");
        return nullptr;
    }
    if (!PyArg_UnpackTuple(args, "TracedGen", 4, 4, &rec, &name, &attrs, &gen)) {
        return nullptr;
    }
    if (!PyObject_TypeCheck(rec, &RecorderType)) {
        PyErr_SetString(PyExc_TypeError, "TracedGen() needs a Recorder");
        return nullptr;
    }
    if (!rec_ready(reinterpret_cast<RecorderObject*>(rec))) {
        return nullptr;
    }
    if (attrs != Py_None && !PyDict_Check(attrs)) {
        PyErr_SetString(PyExc_TypeError, "attrs must be a dict or None");
        return nullptr;
    }
    PyObject* kept = node_name(name);
    if (kept == nullptr) {
        return nullptr;
    }
    auto* g = PyObject_GC_New(GenObject, type);
    if (g == nullptr) {
        Py_DECREF(kept);
        return nullptr;
    }
    Py_INCREF(rec);
    g->rec = reinterpret_cast<RecorderObject*>(rec);
    g->name = kept;
    g->attrs = nullptr;
    if (attrs != Py_None && PyDict_GET_SIZE(attrs) != 0) {
        Py_INCREF(attrs);
        g->attrs = attrs;
    }
    Py_INCREF(gen);
    g->gen = gen;
    g->lane = nullptr;
    g->started = false;
    g->to_sink = false;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(g));
    return reinterpret_cast<PyObject*>(g);
}

PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O, "Resumes the generator with a value."},
    {"throw",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(gen_throw)),
     METH_FASTCALL, "Raises an exception inside the generator."},
    {"close", gen_close, METH_NOARGS, "Closes the generator; its span ends."},
    {"step", gen_step, METH_O,
     "step(awaitable): the awaitable run in the generator's lane (async "
     "generators)."},
    {"end", gen_end_method, METH_NOARGS, "Ends the span now if it is still open."},
    {nullptr, nullptr, 0, nullptr}};

PyObject* gen_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

PyTypeObject GenType = [] {
    PyTypeObject t = type_head("orvel._native.TracedGen", sizeof(GenObject),
                               gen_dealloc, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC);
    t.tp_iter = gen_self;
    t.tp_iternext = gen_iternext;
    t.tp_methods = gen_methods;
    t.tp_traverse = gen_traverse;
    t.tp_clear = gen_clear;
    t.tp_new = gen_new;
    t.tp_doc =
        "TracedGen(recorder, name, attrs, generator): runs a generator in a "
        "lane of its own, whose base node is its span.";
    return t;
}();

}  // namespace

void register_traced(py::module_& m) {
    str_orvel_lane = PyUnicode_InternFromString("orvel.lane");
    str_generator = PyUnicode_InternFromString("generator");
    str_throw = PyUnicode_InternFromString("throw");
    str_close = PyUnicode_InternFromString("close");
    if (str_orvel_lane == nullptr || str_generator == nullptr || str_throw == nullptr ||
        str_close == nullptr) {
        throw py::error_already_set();
    }
    add_type(m, TracedType, "Traced");
    add_type(m, GenType, "TracedGen");
    if (PyType_Ready(&StepType) != 0) {
        throw py::error_already_set();
    }
}

}  // namespace orvel::package::record
