#include "module/fastcall.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace orvel::fast {

namespace {

// Accepts the bare function or an instancemethod around it and returns a borrowed reference. The
// type check guards the casts to PyCFunctionObject made by the callers.
PyObject* underlying_function(py::handle fn) {
    PyObject* f = fn.ptr();
    if (PyInstanceMethod_Check(f)) {
        f = PyInstanceMethod_GET_FUNCTION(f);
    }
    if (!PyCFunction_Check(f)) {
        throw std::logic_error("fast path target is not a pybind11 function");
    }
    return f;
}

}  // namespace

void install(py::handle fn, vectorcallfunc entry) {
    cpython::set_cfunction_vectorcall(underlying_function(fn), entry);
}

PyObject* dispatch_slow(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                        PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* tuple = PyTuple_New(nargs);
    if (tuple == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple, i, args[i]);
    }
    PyObject* kwargs = nullptr;
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
        kwargs = PyDict_New();
        if (kwargs == nullptr) {
            Py_DECREF(tuple);
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) !=
                0) {
                Py_DECREF(tuple);
                Py_DECREF(kwargs);
                return nullptr;
            }
        }
    }
    auto meth = reinterpret_cast<PyCFunctionWithKeywords>(
        reinterpret_cast<void (*)(void)>(cpython::cfunction_def(callable)->ml_meth));
    PyObject* result = meth(cpython::cfunction_self(callable), tuple, kwargs);
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    return result;
}

void install_method(py::handle cls, const char* name,
                    cpython::FastCallWithKeywords entry, Fallback& fallback) {
    PyObject* function = underlying_function(py::getattr(cls, name));
    // The method table entry and pybind11's function live as long as the class,
    // which is the life of the process.
    auto* def = new PyMethodDef{
        name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(entry)),
        METH_FASTCALL | METH_KEYWORDS, cpython::cfunction_def(function)->ml_doc};
    PyObject* descr =
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
    if (descr == nullptr) {
        throw py::error_already_set();
    }
    Py_INCREF(function);
    fallback.function = function;
    const int rc = PyObject_SetAttrString(cls.ptr(), name, descr);
    Py_DECREF(descr);
    if (rc != 0) {
        throw py::error_already_set();
    }
}

PyObject* dispatch_method_slow(const Fallback& fallback, PyObject* self,
                               PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    // For t.add_node(node=n), nargs is 0 and nkw is 1, so the array becomes self, n. Passing a
    // count of 1 makes self the only positional argument, and n is then found right after it as
    // the keyword value.
    std::vector<PyObject*> all(static_cast<std::size_t>(nargs + nkw + 1));
    all[0] = self;
    std::copy(args, args + nargs + nkw, all.begin() + 1);
    return dispatch_slow(fallback.function, all.data(),
                         static_cast<std::size_t>(nargs + 1), kwnames);
}

}  // namespace orvel::fast
