// Native spans of the orvel package: the recorder's base type, the span
// context manager, the traced-function wrapper and the per-context lanes.
//
// Everything here is written against the C API rather than pybind11 classes:
// `with rec.span("x"):` goes through a method call, two special-method
// lookups and two calls, and each of those must reach the work directly.
// pybind11 is used only to hand nodes and trees over as _orvel objects.

#include "util/pybind.hpp"

#include "package/recorder.hpp"
#include "package/registry.hpp"

#include "core/virtual.hpp"
#include "util/cpython.hpp"
#include "util/python.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

namespace orvel::package {

namespace {

PyObject* str_lane_meta = nullptr;  // "_lane_meta"
PyObject* str_error = nullptr;      // "error"

extern PyTypeObject LaneType;
extern PyTypeObject RecorderType;
extern PyTypeObject SpanType;
extern PyTypeObject TracedType;
extern PyTypeObject DoneType;

// A span name must be a str with a UTF-8 form and no comma (the record
// format's separator). Checked when the span is made, so that a bad name
// fails where it is written rather than at the first `with`.
bool check_name(PyObject* name) noexcept {
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "span name must be str, not %.100s",
                     Py_TYPE(name)->tp_name);
        return false;
    }
    std::string_view view;
    if (!utf8_view(name, view)) {
        return false;
    }
    if (std::memchr(view.data(), ',', view.size()) != nullptr) {
        PyErr_Format(PyExc_ValueError, "span name cannot contain a comma: %R", name);
        return false;
    }
    return true;
}

// A dict of the keyword arguments of a vectorcall, or null (no error) when
// there are none.
PyObject* kwargs_dict(PyObject* const* kwvalues, PyObject* kwnames, bool& failed) {
    failed = false;
    if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
        return nullptr;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    PyObject* d = cpython::dict_new_presized(n);
    if (d == nullptr) {
        failed = true;
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyDict_SetItem(d, PyTuple_GET_ITEM(kwnames, i), kwvalues[i]) != 0) {
            Py_DECREF(d);
            failed = true;
            return nullptr;
        }
    }
    return d;
}

double clock_at(const Clock& c, std::int64_t ns) noexcept {
    return c.wall_us + static_cast<double>(ns - c.mono_ns) / 1e3;
}

// The time spent inside the recorder is measured (a clock read at the end of
// an event's work, against the read at its start) on each of the first
// kOverheadExact events, then on one event in kOverheadSample, counted
// kOverheadSample times: a clock read costs about a fifth of an event, and
// two more on every event would be a large part of what they measure.
constexpr std::uint64_t kOverheadExact = 256;
constexpr std::uint64_t kOverheadSample = 16;

void add_overhead(RecorderObject* rec, std::int64_t since_ns) noexcept {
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

// ---------------------------------------------------------------- lanes

bool lane_is_current(const LaneObject* lane) noexcept {
    return lane->owner != nullptr &&
           PyWeakref_GET_OBJECT(lane->owner) == cpython::current_context();
}

void lane_dealloc(PyObject* self) {
    auto* lane = reinterpret_cast<LaneObject*>(self);
    // A finished task's node that the sink has emptied would otherwise stay
    // under the top-level root for the life of the recording.
    if (lane->parent && lane->base && lane->base->nodes.empty() && lane->sink_level) {
        lane->parent->nodes.remove(lane->base);
    }
    if (lane->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    lane->tree.~TreePtr();
    lane->base.~NodePtr();
    lane->parent.~NodePtr();
    Py_XDECREF(lane->owner);
    Py_XDECREF(lane->top);
    PyObject_Free(self);
}

PyTypeObject LaneType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "orvel._native.Lane";
    t.tp_basicsize = sizeof(LaneObject);
    t.tp_dealloc = lane_dealloc;
    t.tp_weaklistoffset = offsetof(LaneObject, weakreflist);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "The open-span stack of one thread or task of a recording.";
    return t;
}();

// Makes the lane of the current context. `parent` is the lane inherited from
// the context this one was copied from, or null for a thread's own tree.
LaneObject* new_lane(RecorderObject* rec, LaneObject* parent) {
    PyObject* meta =
        PyObject_CallMethodOneArg(reinterpret_cast<PyObject*>(rec), str_lane_meta,
                                  parent == nullptr ? Py_True : Py_False);
    if (meta == nullptr) {
        return nullptr;
    }
    if (!PyTuple_Check(meta) || PyTuple_GET_SIZE(meta) != 2 ||
        !PyUnicode_Check(PyTuple_GET_ITEM(meta, 0)) ||
        !PyDict_Check(PyTuple_GET_ITEM(meta, 1))) {
        Py_DECREF(meta);
        PyErr_SetString(PyExc_TypeError, "_lane_meta() must return (str, dict)");
        return nullptr;
    }
    std::string_view name;
    if (!utf8_view(PyTuple_GET_ITEM(meta, 0), name)) {
        Py_DECREF(meta);
        return nullptr;
    }
    auto* lane = PyObject_New(LaneObject, &LaneType);
    if (lane == nullptr) {
        Py_DECREF(meta);
        return nullptr;
    }
    new (&lane->tree) TreePtr();
    new (&lane->base) NodePtr();
    new (&lane->parent) NodePtr();
    lane->owner = nullptr;
    lane->top = nullptr;
    lane->weakreflist = nullptr;
    lane->sink_level = false;
    lane->grows = false;
    try {
        auto extra = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(meta, 1));
        if (parent == nullptr) {
            auto tree =
                std::make_shared<Tree>(name, extra, true, 64, rec->zin_threshold);
            tree->mode = rec->mode;
            lane->base = tree->root;
            lane->tree = tree;
            lane->top = py::cast(tree).release().ptr();
            lane->sink_level = true;
            if (PyList_Append(rec->tops, reinterpret_cast<PyObject*>(lane)) != 0) {
                throw py::error_already_set();
            }
        } else {
            const Tree& pt = *parent->tree;
            NodePtr under = pt.stk.empty() ? parent->base : pt.stk.back();
            constexpr double inf = std::numeric_limits<double>::infinity();
            NodePtr node = make_node(name, inf, inf, extra);
            auto tree =
                std::make_shared<Tree>("", py::dict(), true, 16, rec->zin_threshold);
            tree->mode = rec->mode;
            tree->root = node;
            tree->stk.clear();
            tree->stk.push_back(node);
            under->append(node);
            lane->sink_level = parent->sink_level && under == parent->base;
            lane->grows = true;
            lane->tree = std::move(tree);
            lane->base = std::move(node);
            lane->parent = std::move(under);
            lane->top = parent->top;
            Py_INCREF(lane->top);
        }
    } catch (...) {
        set_error_from_exception();
        Py_DECREF(meta);
        Py_DECREF(lane);
        return nullptr;
    }
    Py_DECREF(meta);
    return lane;
}

// The lane of the current thread or task (a new reference), made on first use
// in each context. A context copied from one that had a lane (an asyncio task,
// copy_context().run in a thread) holds the parent's lane until then.
LaneObject* current_lane(RecorderObject* rec) {
    PyObject* value = nullptr;
    if (PyContextVar_Get(rec->var, nullptr, &value) < 0) {
        return nullptr;
    }
    auto* found = reinterpret_cast<LaneObject*>(value);
    if (found != nullptr && lane_is_current(found)) {
        return found;
    }
    // No lane inherited (a thread's own context, or a task copied from a
    // context that never recorded): the thread's top-level lane, which this
    // context takes over when the context that had it is gone (the task of
    // asyncio.run, then the thread's code after it), or nests under otherwise.
    PyObject* tdict = nullptr;
    LaneObject* lane = nullptr;
    if (found == nullptr) {
        tdict = PyThreadState_GetDict();
        if (tdict == nullptr) {
            PyErr_SetString(PyExc_RuntimeError, "no thread state dict to record in");
            return nullptr;
        }
        // The thread's state dict holds a weak reference, so that a recorder's
        // trees go with the recorder and not with the thread.
        PyObject* ref = PyDict_GetItemWithError(tdict, rec->var);
        if (ref == nullptr && PyErr_Occurred()) {
            return nullptr;
        }
        PyObject* top = ref != nullptr ? PyWeakref_GET_OBJECT(ref) : nullptr;
        if (top != nullptr && top != Py_None) {
            auto* tl = reinterpret_cast<LaneObject*>(top);
            Py_INCREF(tl);
            if (tl->owner == nullptr || PyWeakref_GET_OBJECT(tl->owner) == Py_None) {
                lane = tl;
                Py_CLEAR(lane->owner);
            } else {
                found = tl;
                value = top;
            }
        }
    }
    if (lane == nullptr) {
        lane = new_lane(rec, found);
        Py_XDECREF(value);
        if (lane == nullptr) {
            return nullptr;
        }
        if (found == nullptr) {
            PyObject* wr = PyWeakref_NewRef(reinterpret_cast<PyObject*>(lane), nullptr);
            const int rc = wr != nullptr ? PyDict_SetItem(tdict, rec->var, wr) : -1;
            Py_XDECREF(wr);
            if (rc != 0) {
                Py_DECREF(lane);
                return nullptr;
            }
        }
    }
    PyObject* token = PyContextVar_Set(rec->var, reinterpret_cast<PyObject*>(lane));
    if (token == nullptr) {
        Py_DECREF(lane);
        return nullptr;
    }
    Py_DECREF(token);
    lane->owner = PyWeakref_NewRef(cpython::current_context(), nullptr);
    if (lane->owner == nullptr) {
        Py_DECREF(lane);
        return nullptr;
    }
    return lane;
}

// ---------------------------------------------------------------- open / close

struct Open {
    LaneObject* lane = nullptr;  // strong; set while the span is open
    NodePtr node;                // the span's node, kept after it closes
    std::size_t index = 0;       // its place in the lane's stack

    Open() = default;
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
    ~Open() { Py_XDECREF(lane); }
};

// Opens a node named `name` with `extra` (a new reference, stolen) as its
// own dict, or without a dict until one is asked for when `extra` is null.
// False with the error set on failure.
// `named`, when given, is `name` made once by the caller (a traced function).
bool open_span(RecorderObject* rec, PyObject* name, PyObject* extra, Open& out,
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
    out.lane = lane;
    out.node = tree.stk.back();
    out.index = tree.stk.size() - 1;
    add_overhead(rec, t0);
    return true;
}

// Records `exc_type`'s name as the node's "error".
int record_error(const NodePtr& node, PyObject* exc_type) {
    PyObject* tname = PyType_Check(exc_type)
                          ? PyType_GetName(reinterpret_cast<PyTypeObject*>(exc_type))
                          : PyObject_Str(exc_type);
    if (tname == nullptr) {
        return -1;
    }
    int rc = -1;
    try {
        rc = PyObject_SetItem(node->extra_dict().ptr(), str_error, tname);
    } catch (py::error_already_set& e) {
        e.restore();
    }
    Py_DECREF(tname);
    return rc;
}

// Closes an open span at the current time, and whatever its lane still has
// open above it. A span whose node is no longer at its place (closed by a span
// below it) closes nothing. Out of order and from a context other than its
// lane's, it closes nothing and stays open: the spans above belong to that
// context (its node is closed when the span below it closes, or by an exit in
// order). Returns -1 with the error set when recording the error or the sink
// failed; the span is closed all the same.
int close_span(RecorderObject* rec, Open& o, PyObject* exc_type) {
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
    if (in_place && i + 1 != stk.size() && !lane_is_current(lane)) {
        add_overhead(rec, t0);
        return 0;
    }
    o.lane = nullptr;
    int rc = 0;
    if (in_place) {
        if (exc_type != nullptr && exc_type != Py_None) {
            rc = record_error(node, exc_type);
        }
        try {
            constexpr CloseRule rule{Drop::node};
            while (stk.size() > i + 1) {
                tree.close_top(t, rule);
            }
            const bool top_level = i > 0 && stk[i - 1] == lane->base;
            if (tree.close_top(t, rule) && top_level) {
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
                    rc = -1;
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

// ---------------------------------------------------------------- spans

struct SpanObject;

// `with` looks __enter__ and __exit__ up on the type and binds them to the
// span, which for a method would make two bound-method objects per span.
// Each span carries its two bound forms inside itself instead: a binder is
// handed out with a reference to its span and gives it back when released.
struct BinderObject {
    PyObject_HEAD SpanObject* span;
    vectorcallfunc vectorcall;
};

struct SpanObject {
    PyObject_HEAD RecorderObject* rec;  // null for the span of a disabled recorder
    PyObject* name;
    PyObject* attrs;  // dict of attributes given before entering, or null
    Open open;
    bool used;  // attrs became a node's dict already
    BinderObject enter_binder;
    BinderObject exit_binder;
};

extern PyTypeObject EnterBinderType;
extern PyTypeObject ExitBinderType;

void binder_init(BinderObject& b, PyTypeObject* type, SpanObject* span,
                 vectorcallfunc call) noexcept {
    Py_SET_TYPE(&b, type);
    Py_SET_REFCNT(&b, 0);
    b.span = span;
    b.vectorcall = call;
}

PyObject* null_span = nullptr;  // what span() returns while recording is off

// Spans are made and dropped once per interval; a small free list spares
// the allocator.
constexpr int kFreeSpans = 32;
SpanObject* free_spans[kFreeSpans];
int n_free_spans = 0;

PyObject* enter_call(PyObject* self, PyObject* const* args, std::size_t nargsf,
                     PyObject* kwnames);
PyObject* exit_call(PyObject* self, PyObject* const* args, std::size_t nargsf,
                    PyObject* kwnames);

SpanObject* span_alloc() {
    if (n_free_spans > 0) {
        SpanObject* s = free_spans[--n_free_spans];
        PyObject_Init(reinterpret_cast<PyObject*>(s), &SpanType);
        return s;
    }
    return PyObject_New(SpanObject, &SpanType);
}

SpanObject* make_span(RecorderObject* rec, PyObject* name, PyObject* attrs) {
    SpanObject* s = span_alloc();
    if (s == nullptr) {
        Py_XDECREF(attrs);
        return nullptr;
    }
    Py_XINCREF(rec);
    s->rec = rec;
    Py_INCREF(name);
    s->name = name;
    s->attrs = attrs;
    new (&s->open) Open();
    s->used = false;
    binder_init(s->enter_binder, &EnterBinderType, s, enter_call);
    binder_init(s->exit_binder, &ExitBinderType, s, exit_call);
    return s;
}

void span_dealloc(PyObject* self) {
    auto* s = reinterpret_cast<SpanObject*>(self);
    // Dropped while open, the node stays open and is closed when the span
    // below it closes.
    s->open.~Open();
    Py_XDECREF(s->rec);
    Py_XDECREF(s->name);
    Py_XDECREF(s->attrs);
    if (n_free_spans < kFreeSpans) {
        free_spans[n_free_spans++] = s;
        return;
    }
    PyObject_Free(self);
}

PyObject* span_enter(PyObject* self, PyObject* /*unused*/) {
    auto* s = reinterpret_cast<SpanObject*>(self);
    if (s->rec == nullptr) {
        Py_INCREF(self);
        return self;
    }
    if (s->open.lane != nullptr) {
        PyErr_Format(PyExc_RuntimeError, "span %R is already open", s->name);
        return nullptr;
    }
    PyObject* extra = nullptr;
    if (s->attrs == nullptr) {
        // No attributes: the node gets its dict only if someone asks for it.
    } else if (!s->used) {
        extra = s->attrs;
        Py_INCREF(extra);
        s->used = true;
    } else {
        // Entered again: the first node keeps its own dict.
        extra = PyDict_Copy(s->attrs);
        if (extra == nullptr) {
            return nullptr;
        }
    }
    if (!open_span(s->rec, s->name, extra, s->open)) {
        return nullptr;
    }
    Py_INCREF(self);
    return self;
}

// __exit__(exc_type, exc, tb): closes the span; exceptions pass through.
PyObject* span_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    auto* s = reinterpret_cast<SpanObject*>(self);
    if (s->open.lane != nullptr) {
        PyObject* exc_type = nargs > 0 ? args[0] : nullptr;
        if (close_span(s->rec, s->open, exc_type) != 0) {
            return nullptr;
        }
    }
    Py_RETURN_FALSE;
}

PyObject* enter_call(PyObject* self, PyObject* const* /*args*/, std::size_t nargsf,
                     PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 0 || kwnames != nullptr) {
        PyErr_SetString(PyExc_TypeError, "__enter__() takes no arguments");
        return nullptr;
    }
    return span_enter(
        reinterpret_cast<PyObject*>(reinterpret_cast<BinderObject*>(self)->span),
        nullptr);
}

PyObject* exit_call(PyObject* self, PyObject* const* args, std::size_t nargsf,
                    PyObject* kwnames) {
    if (kwnames != nullptr) {
        PyErr_SetString(PyExc_TypeError, "__exit__() takes no keyword arguments");
        return nullptr;
    }
    return span_exit(
        reinterpret_cast<PyObject*>(reinterpret_cast<BinderObject*>(self)->span), args,
        PyVectorcall_NARGS(nargsf));
}

void binder_dealloc(PyObject* self) {
    // The binder's memory is its span's; releasing it releases the span.
    Py_DECREF(reinterpret_cast<BinderObject*>(self)->span);
}

PyObject* binder_repr(PyObject* self) {
    auto* b = reinterpret_cast<BinderObject*>(self);
    return PyUnicode_FromFormat(
        "<bound %s of %R>",
        Py_TYPE(self) == &EnterBinderType ? "__enter__" : "__exit__",
        reinterpret_cast<PyObject*>(b->span));
}

PyTypeObject make_binder_type(const char* name) {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = name;
    t.tp_basicsize = sizeof(BinderObject);
    t.tp_dealloc = binder_dealloc;
    t.tp_repr = binder_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_vectorcall_offset = offsetof(BinderObject, vectorcall);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
    return t;
}

PyTypeObject EnterBinderType = make_binder_type("orvel._native.SpanEnter");
PyTypeObject ExitBinderType = make_binder_type("orvel._native.SpanExit");

// The descriptor standing for __enter__ / __exit__ on the span type.
struct BinderDescrObject {
    PyObject_HEAD bool exit;
};

PyObject* binder_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    if (Py_TYPE(obj) != &SpanType) {
        PyErr_SetString(PyExc_TypeError, "descriptor needs an orvel span");
        return nullptr;
    }
    auto* s = reinterpret_cast<SpanObject*>(obj);
    BinderObject& b = reinterpret_cast<BinderDescrObject*>(self)->exit
                          ? s->exit_binder
                          : s->enter_binder;
    if (Py_REFCNT(&b) == 0) {
        Py_SET_REFCNT(&b, 1);
        Py_INCREF(obj);
    } else {
        Py_INCREF(&b);
    }
    return reinterpret_cast<PyObject*>(&b);
}

PyTypeObject BinderDescrType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "orvel._native.SpanMethod";
    t.tp_basicsize = sizeof(BinderDescrObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_descr_get = binder_descr_get;
    return t;
}();

// An awaitable that is already done, for `async with`.
struct DoneObject {
    PyObject_HEAD PyObject* value;
};

void done_dealloc(PyObject* self) {
    Py_XDECREF(reinterpret_cast<DoneObject*>(self)->value);
    PyObject_Free(self);
}

PyObject* done_self(PyObject* self) {
    Py_INCREF(self);
    return self;
}

PyObject* done_next(PyObject* self) {
    PyObject* value = reinterpret_cast<DoneObject*>(self)->value;
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (stop != nullptr) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

PyAsyncMethods done_async = {done_self, nullptr, nullptr, nullptr};

PyTypeObject DoneType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "orvel._native.Done";
    t.tp_basicsize = sizeof(DoneObject);
    t.tp_dealloc = done_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_as_async = &done_async;
    t.tp_iter = done_self;
    t.tp_iternext = done_next;
    t.tp_doc = "An awaitable that is already done.";
    return t;
}();

PyObject* done(PyObject* value) {
    if (value == nullptr) {
        return nullptr;
    }
    auto* d = PyObject_New(DoneObject, &DoneType);
    if (d == nullptr) {
        Py_DECREF(value);
        return nullptr;
    }
    d->value = value;
    return reinterpret_cast<PyObject*>(d);
}

PyObject* span_aenter(PyObject* self, PyObject* unused) {
    return done(span_enter(self, unused));
}

PyObject* span_aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return done(span_exit(self, args, nargs));
}

// set(**attrs): adds attributes to the node (or, before entering, to the
// attributes the node will start with).
PyObject* span_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
    auto* s = reinterpret_cast<SpanObject*>(self);
    if (nargs != 0) {
        PyErr_SetString(PyExc_TypeError, "set() takes keyword arguments only");
        return nullptr;
    }
    if (s->rec == nullptr || kwnames == nullptr) {
        Py_RETURN_NONE;
    }
    PyObject* target = nullptr;
    if (s->open.node) {
        try {
            target = s->open.node->extra_dict().ptr();
        } catch (py::error_already_set& e) {
            e.restore();
            return nullptr;
        }
    } else {
        if (s->attrs == nullptr) {
            s->attrs = PyDict_New();
            if (s->attrs == nullptr) {
                return nullptr;
            }
        }
        target = s->attrs;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
        if (PyObject_SetItem(target, PyTuple_GET_ITEM(kwnames, i), args[i]) != 0) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyObject* span_get_name(PyObject* self, void*) {
    auto* s = reinterpret_cast<SpanObject*>(self);
    if (s->name == nullptr) {
        Py_RETURN_NONE;
    }
    Py_INCREF(s->name);
    return s->name;
}

PyObject* span_get_node(PyObject* self, void*) {
    auto* s = reinterpret_cast<SpanObject*>(self);
    if (!s->open.node) {
        Py_RETURN_NONE;
    }
    try {
        return py::cast(s->open.node).release().ptr();
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
}

PyObject* span_get_is_open(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<SpanObject*>(self)->open.lane != nullptr);
}

PyObject* span_repr(PyObject* self) {
    auto* s = reinterpret_cast<SpanObject*>(self);
    if (s->rec == nullptr) {
        return PyUnicode_FromString("<orvel span (recording off)>");
    }
    return PyUnicode_FromFormat("<orvel span %R%s>", s->name,
                                s->open.lane != nullptr ? " open" : "");
}

PyMethodDef span_methods[] = {
    {"__enter__", span_enter, METH_NOARGS, "Opens the span's node; returns the span."},
    {"__exit__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(span_exit)),
     METH_FASTCALL, "Closes the node; records an exception's type name as 'error'."},
    {"__aenter__", span_aenter, METH_NOARGS, "As __enter__, for `async with`."},
    {"__aexit__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(span_aexit)),
     METH_FASTCALL, "As __exit__, for `async with`."},
    {"set", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(span_set)),
     METH_FASTCALL | METH_KEYWORDS,
     "set(**attrs): adds attributes to the node's extra."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef span_getset[] = {
    {"name", span_get_name, nullptr, "The span's name.", nullptr},
    {"node", span_get_node, nullptr,
     "The span's _orvel.Node once entered (None before, and while recording is off).",
     nullptr},
    {"is_open", span_get_is_open, nullptr, "Whether the span is open.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject SpanType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "orvel._native.Span";
    t.tp_basicsize = sizeof(SpanObject);
    t.tp_dealloc = span_dealloc;
    t.tp_repr = span_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_methods = span_methods;
    t.tp_getset = span_getset;
    t.tp_doc = "An interval of a recording: a context manager made by Recorder.span().";
    return t;
}();

// ---------------------------------------------------------------- recorder

int rec_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* r = reinterpret_cast<RecorderObject*>(self);
    Py_VISIT(r->sink);
    Py_VISIT(r->tops);
    Py_VISIT(r->stats_obj);
    Py_VISIT(r->var);
    return 0;
}

int rec_clear(PyObject* self) {
    auto* r = reinterpret_cast<RecorderObject*>(self);
    r->stream = nullptr;
    Py_CLEAR(r->sink);
    if (r->tops != nullptr) {
        // The threads' contexts may outlive the recorder and keep its lanes;
        // the recording itself goes now.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(r->tops); ++i) {
            auto* lane = reinterpret_cast<LaneObject*>(PyList_GET_ITEM(r->tops, i));
            lane->tree.reset();
            lane->base.reset();
            Py_CLEAR(lane->top);
        }
    }
    Py_CLEAR(r->tops);
    Py_CLEAR(r->var);
    r->stats = nullptr;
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
    r->tops = nullptr;
    r->overhead_ns = 0.0;
    r->events = 0;
    r->mode = 0;
    r->zin_threshold = 1e-07;
    return reinterpret_cast<PyObject*>(r);
}

bool rec_ready(RecorderObject* r) {
    if (r->stats == nullptr) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Recorder is not set up (its __init__ did not run)");
        return false;
    }
    return true;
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
    r->var = PyContextVar_New("orvel.lane", nullptr);
    r->tops = PyList_New(0);
    if (r->var == nullptr || r->tops == nullptr) {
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

// span(name, /, **attrs)
PyObject* rec_span(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
    auto* r = reinterpret_cast<RecorderObject*>(self);
    if (r->stats == nullptr || !r->stats->enabled) {
        if (!rec_ready(r)) {
            return nullptr;
        }
        Py_INCREF(null_span);
        return null_span;
    }
    if (nargs != 1) {
        PyErr_Format(PyExc_TypeError,
                     "span() takes the span's name as its one positional argument "
                     "(%zd given)",
                     nargs);
        return nullptr;
    }
    if (!check_name(args[0])) {
        return nullptr;
    }
    bool failed = false;
    PyObject* attrs = kwargs_dict(args + nargs, kwnames, failed);
    if (failed) {
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(make_span(r, args[0], attrs));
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

PyObject* rec_bind_lane(PyObject* self, PyObject*) {
    LaneObject* lane = ready_lane(self);
    if (lane == nullptr) {
        return nullptr;
    }
    Py_DECREF(lane);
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

PyObject* rec_get_anchor(PyObject* self, void*) {
    auto* r = reinterpret_cast<RecorderObject*>(self);
    return Py_BuildValue("(dL)", r->clock.wall_us,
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
    {"_bind_lane", rec_bind_lane, METH_NOARGS,
     "Makes the current context's lane now, under the span open now."},
    {"_tops", rec_tops, METH_NOARGS, "The top-level trees recorded here, in order."},
    {"_now", rec_now, METH_NOARGS, "The recording clock now, in µs since the epoch."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef rec_getset[] = {
    {"_clock_anchor", rec_get_anchor, nullptr,
     "(wall_us, mono_ns): the recording clock's anchor.", nullptr},
    {"sink", rec_get_sink, nullptr, "The sink given to the recorder, or None.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject RecorderType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "orvel._native.RecorderBase";
    t.tp_basicsize = sizeof(RecorderObject);
    t.tp_dealloc = rec_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = rec_traverse;
    t.tp_clear = rec_clear;
    t.tp_methods = rec_methods;
    t.tp_getset = rec_getset;
    t.tp_new = rec_new;
    t.tp_doc = "Native state of a recording; see orvel.Recorder.";
    return t;
}();

// ---------------------------------------------------------------- traced functions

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
    if (close_span(rec, o, type) != 0) {
        // The function's own exception wins; the recorder's goes to the hook.
        PyErr_WriteUnraisable(self);
    }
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
    if (!rec_ready(reinterpret_cast<RecorderObject*>(rec)) || !check_name(name)) {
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
    std::string_view view;
    if (!utf8_view(name, view)) {
        return nullptr;
    }
    Name node_name;
    try {
        node_name = Name(view);
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
    auto* f = PyObject_GC_New(TracedObject, type);
    if (f == nullptr) {
        return nullptr;
    }
    new (&f->node_name) Name(std::move(node_name));
    Py_INCREF(rec);
    f->rec = reinterpret_cast<RecorderObject*>(rec);
    Py_INCREF(name);
    f->name = name;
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

PyGetSetDef traced_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject TracedType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "orvel._native.Traced";
    t.tp_basicsize = sizeof(TracedObject);
    t.tp_dealloc = traced_dealloc;
    t.tp_repr = traced_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_traverse = traced_traverse;
    t.tp_clear = traced_clear;
    t.tp_descr_get = traced_get;
    t.tp_dictoffset = offsetof(TracedObject, dict);
    t.tp_weaklistoffset = offsetof(TracedObject, weakreflist);
    t.tp_vectorcall_offset = offsetof(TracedObject, vectorcall);
    t.tp_getset = traced_getset;
    t.tp_new = traced_new;
    t.tp_doc = "Traced(recorder, name, attrs, func): calls func inside a span.";
    return t;
}();

void ready(py::module_& m, PyTypeObject& type, const char* name) {
    if (PyType_Ready(&type) != 0) {
        throw py::error_already_set();
    }
    Py_INCREF(&type);
    m.add_object(name, reinterpret_cast<PyObject*>(&type));
}

}  // namespace

void register_spans(py::module_& m) {
    str_lane_meta = PyUnicode_InternFromString("_lane_meta");
    str_error = PyUnicode_InternFromString("error");
    if (str_lane_meta == nullptr || str_error == nullptr) {
        throw py::error_already_set();
    }
    ready(m, LaneType, "Lane");
    ready(m, DoneType, "Done");
    ready(m, SpanType, "Span");
    if (PyType_Ready(&EnterBinderType) != 0 || PyType_Ready(&ExitBinderType) != 0 ||
        PyType_Ready(&BinderDescrType) != 0) {
        throw py::error_already_set();
    }
    for (const bool exit : {false, true}) {
        auto* d = PyObject_New(BinderDescrObject, &BinderDescrType);
        if (d == nullptr) {
            throw py::error_already_set();
        }
        d->exit = exit;
        const int rc =
            PyDict_SetItemString(SpanType.tp_dict, exit ? "__exit__" : "__enter__",
                                 reinterpret_cast<PyObject*>(d));
        Py_DECREF(d);
        if (rc != 0) {
            throw py::error_already_set();
        }
    }
    PyType_Modified(&SpanType);
    ready(m, RecorderType, "RecorderBase");
    ready(m, TracedType, "Traced");
    null_span = reinterpret_cast<PyObject*>(make_span(nullptr, Py_None, nullptr));
    if (null_span == nullptr) {
        throw py::error_already_set();
    }
}

}  // namespace orvel::package
