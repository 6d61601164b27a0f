// Native spans: the context manager made by Recorder.span(), the bound
// __enter__/__exit__ it carries inside itself, and the awaitable that makes it
// work under `async with`.
//
// Everything in the recording wing is written against the C API rather than
// pybind11 classes: `with rec.span("x"):` goes through a method call, two
// special-method lookups and two calls, and each of those must reach the work
// directly. pybind11 is used only to hand nodes and trees over as _orvel
// objects.
#include "util/pybind.hpp"

#include "package/record/ids.hpp"
#include "package/record/lane.hpp"
#include "package/record/names.hpp"

#include <new>

namespace orvel::package::record {

int sink_failed(RecorderObject* rec, PyObject* exc_type) noexcept {
    if (rec->stream == nullptr) {
        ++rec->sink_failures;
    }
    const bool own_exception = exc_type != nullptr && exc_type != Py_None;
    if (!own_exception && !PyErr_ExceptionMatches(PyExc_Exception)) {
        return -1;
    }
    PyErr_WriteUnraisable(rec->sink);
    return 0;
}

namespace {

extern PyTypeObject SpanType;
extern PyTypeObject DoneType;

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

// Takes over the references to `name` and `attrs`.
SpanObject* make_span(RecorderObject* rec, PyObject* name, PyObject* attrs) {
    SpanObject* s = span_alloc();
    if (s == nullptr) {
        Py_DECREF(name);
        Py_XDECREF(attrs);
        return nullptr;
    }
    Py_XINCREF(rec);
    s->rec = rec;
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
        if (s->open.is_open()) {
            PyErr_Format(PyExc_RuntimeError, "span %R is already open", s->name);
            return nullptr;
        }
        Py_CLEAR(s->open.lane);  // closed by a span below it; may open again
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
        PyObject* message =
            nargs > 1 && exc_type != Py_None ? error_message(args[1]) : nullptr;
        // The exception's __str__ may have closed the span already.
        const int rc = s->open.lane != nullptr
                           ? close_span(s->rec, s->open, exc_type, message)
                           : 0;
        Py_XDECREF(message);
        if (rc != 0) {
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
    PyTypeObject t = type_head(name, sizeof(BinderObject), binder_dealloc,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL);
    t.tp_repr = binder_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_vectorcall_offset = offsetof(BinderObject, vectorcall);
    return t;
}

PyTypeObject EnterBinderType = make_binder_type("orvel._native.SpanEnter");
PyTypeObject ExitBinderType = make_binder_type("orvel._native.SpanExit");

// The descriptor standing for __enter__ / __exit__ on the span type. Called
// itself (type(span).__enter__(span), as contextlib.ExitStack does), it is the
// method with the span as its first argument.
struct BinderDescrObject {
    PyObject_HEAD bool exit;
    vectorcallfunc vectorcall;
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

PyObject* binder_descr_call(PyObject* self, PyObject* const* args, std::size_t nargsf,
                            PyObject* kwnames) {
    const bool exit = reinterpret_cast<BinderDescrObject*>(self)->exit;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments",
                     exit ? "__exit__" : "__enter__");
        return nullptr;
    }
    if (nargs < 1 || Py_TYPE(args[0]) != &SpanType) {
        PyErr_Format(PyExc_TypeError, "%s() needs an orvel span as its first argument",
                     exit ? "__exit__" : "__enter__");
        return nullptr;
    }
    if (exit) {
        return span_exit(args[0], args + 1, nargs - 1);
    }
    if (nargs != 1) {
        PyErr_SetString(PyExc_TypeError, "__enter__() takes no arguments");
        return nullptr;
    }
    return span_enter(args[0], nullptr);
}

PyTypeObject BinderDescrType = [] {
    PyTypeObject t =
        type_head("orvel._native.SpanMethod", sizeof(BinderDescrObject), nullptr,
                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL);
    t.tp_descr_get = binder_descr_get;
    t.tp_call = PyVectorcall_Call;
    t.tp_vectorcall_offset = offsetof(BinderDescrObject, vectorcall);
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
    PyTypeObject t = type_head("orvel._native.Done", sizeof(DoneObject), done_dealloc,
                               Py_TPFLAGS_DEFAULT);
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
    return PyBool_FromLong(reinterpret_cast<SpanObject*>(self)->open.is_open());
}

PyObject* span_repr(PyObject* self) {
    auto* s = reinterpret_cast<SpanObject*>(self);
    if (s->rec == nullptr) {
        return PyUnicode_FromString("<orvel span (recording off)>");
    }
    return PyUnicode_FromFormat("<orvel span %R%s>", s->name,
                                s->open.is_open() ? " open" : "");
}

PyMethodDef span_methods[] = {
    {"__enter__", span_enter, METH_NOARGS, "Opens the span's node; returns the span."},
    {"__exit__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(span_exit)),
     METH_FASTCALL,
     "Closes the node; records an exception's type name as 'error' and its "
     "text as 'error.message'."},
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
    PyTypeObject t = type_head("orvel._native.Span", sizeof(SpanObject), span_dealloc,
                               Py_TPFLAGS_DEFAULT);
    t.tp_repr = span_repr;
    t.tp_methods = span_methods;
    t.tp_getset = span_getset;
    t.tp_doc = "An interval of a recording: a context manager made by Recorder.span().";
    return t;
}();

}  // namespace

// span(name, /, context=None, **attrs)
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
    // Checked and kept by the name rule when the span is made, so that a name
    // that is not a str fails where it is written rather than at the `with`.
    PyObject* name = node_name(args[0]);
    if (name == nullptr) {
        return nullptr;
    }
    bool failed = false;
    PyObject* attrs = kwargs_dict(args + nargs, kwnames, failed);
    if (failed) {
        Py_DECREF(name);
        return nullptr;
    }
    // context= is the remote parent, not an attribute; only a span whose
    // keyword names hold it looks it up.
    if (attrs != nullptr && names_context(kwnames)) {
        if (take_context(attrs) != 0) {
            Py_DECREF(name);
            Py_DECREF(attrs);
            return nullptr;
        }
        if (PyDict_GET_SIZE(attrs) == 0) {
            Py_CLEAR(attrs);
        }
    }
    return reinterpret_cast<PyObject*>(make_span(r, name, attrs));
}

void register_spans(py::module_& m) {
    add_type(m, DoneType, "Done");
    add_type(m, SpanType, "Span");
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
        d->vectorcall = binder_descr_call;
        const int rc =
            PyDict_SetItemString(SpanType.tp_dict, exit ? "__exit__" : "__enter__",
                                 reinterpret_cast<PyObject*>(d));
        Py_DECREF(d);
        if (rc != 0) {
            throw py::error_already_set();
        }
    }
    PyType_Modified(&SpanType);
    Py_INCREF(Py_None);
    null_span = reinterpret_cast<PyObject*>(make_span(nullptr, Py_None, nullptr));
    if (null_span == nullptr) {
        throw py::error_already_set();
    }
}

}  // namespace orvel::package::record
