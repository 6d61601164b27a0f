// Native entries in front of pybind11's dispatcher for the hot functions.
//
// pybind11 keeps its own function object, so signatures, docstrings, argument
// names, conversions and error messages stay exactly pybind11's. A native
// entry handles the common exact argument types itself and hands every other
// call, unchanged, to that function through `dispatch_slow`.
//
// Module functions keep pybind11's object and only get its vectorcall slot
// pointed at the entry. Methods get a fastcall method descriptor on the class
// carrying pybind11's name and docstring: the interpreter calls such a
// descriptor without creating a bound method, which an instancemethod wrapper
// (pybind11's) cannot offer.
#pragma once

#include "util/pybind.hpp"

#include "util/cpython.hpp"
#include "util/python.hpp"

#include <cstddef>
#include <memory>
#include <string_view>

namespace orvel::fast {

// Points the vectorcall slot of a pybind11 function at `entry`. `fn` is the
// module attribute or the class attribute (an instancemethod wrapping it).
void install(py::handle fn, vectorcallfunc entry);

// The pybind11 function behind a method replaced by `install_method`.
struct Fallback {
    PyObject* function = nullptr;
};

// Replaces method `name` of `cls` with a METH_FASTCALL|METH_KEYWORDS
// descriptor running `entry`, with pybind11's docstring; `fallback` keeps
// pybind11's function for `dispatch_method_slow`.
void install_method(py::handle cls, const char* name,
                    cpython::FastCallWithKeywords entry, Fallback& fallback);

// Runs a method call through pybind11's dispatcher.
PyObject* dispatch_method_slow(const Fallback& fallback, PyObject* self,
                               PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);

// Runs the call through pybind11's dispatcher, as if no entry were installed.
PyObject* dispatch_slow(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                        PyObject* kwnames);

// A float argument as pybind11's caster takes it without conversion: a float
// or an int that fits a double. False (no error set) otherwise.
inline bool as_double(PyObject* o, double& out) noexcept {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyLong_CheckExact(o)) {
        out = PyLong_AsDouble(o);
        if (out == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    return false;
}

}  // namespace orvel::fast
