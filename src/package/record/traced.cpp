// Traced functions: a callable that runs the function it wraps inside a span,
// made by @rec.trace.
#include "util/pybind.hpp"

#include "package/record/lane.hpp"
#include "package/record/names.hpp"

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

}  // namespace

void register_traced(py::module_& m) { add_type(m, TracedType, "Traced"); }

}  // namespace orvel::package::record
