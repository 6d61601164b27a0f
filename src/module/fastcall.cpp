#include "module/fastcall.hpp"

#include <stdexcept>

namespace orvel::fast {

namespace {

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
    reinterpret_cast<PyCFunctionObject*>(underlying_function(fn))->vectorcall = entry;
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
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) != 0) {
                Py_DECREF(tuple);
                Py_DECREF(kwargs);
                return nullptr;
            }
        }
    }
    auto* fn = reinterpret_cast<PyCFunctionObject*>(callable);
    auto meth = reinterpret_cast<PyCFunctionWithKeywords>(
        reinterpret_cast<void (*)(void)>(fn->m_ml->ml_meth));
    PyObject* result = meth(fn->m_self, tuple, kwargs);
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    return result;
}

void set_error_from_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        auto& local = py::detail::get_local_internals().registered_exception_translators;
        if (py::detail::apply_exception_translators(local)) {
            return;
        }
        auto& global = py::detail::get_internals().registered_exception_translators;
        if (py::detail::apply_exception_translators(global)) {
            return;
        }
        PyErr_SetString(PyExc_SystemError,
                        "Exception escaped from default exception translator!");
    }
}

}  // namespace orvel::fast
