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

#include "module/pybind.hpp"

#include "util/python.hpp"

#include <cstddef>
#include <memory>
#include <string_view>
#include <type_traits>

// The entries below read pybind11 instances directly (value pointer, holder)
// instead of going through its casters. That relies on details of pybind11's
// instance object that are not public API and have changed between releases:
// the simple layout flags, `simple_value_holder` with the value pointer in slot
// 0 and the holder constructed in place from slot 1 on. On another release
// these reads could return garbage pointers instead of failing to compile, so
// the build stops here; check pybind11/detail/common.h (struct instance) and
// type_caster_base.h (value_and_holder) of the new release before widening it.
namespace orvel::fast {

static_assert(
    PYBIND11_VERSION_MAJOR == 2 && PYBIND11_VERSION_MINOR == 11,
    "fastcall reads pybind11 2.11's instance layout; check it for this release");
using SimpleValueHolder = decltype(py::detail::instance::simple_value_holder);
static_assert(std::is_same_v<std::remove_extent_t<SimpleValueHolder>, void*> &&
                  std::extent_v<SimpleValueHolder> ==
                      1 + py::detail::instance_simple_holder_in_ptrs(),
              "simple_value_holder is no longer value pointer + in-place holder");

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
                    _PyCFunctionFastWithKeywords entry, Fallback& fallback);

// Runs a method call through pybind11's dispatcher.
PyObject* dispatch_method_slow(const Fallback& fallback, PyObject* self,
                               PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);

// Runs the call through pybind11's dispatcher, as if no entry were installed.
PyObject* dispatch_slow(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                        PyObject* kwnames);

// The C++ object inside `self` when it is a fully constructed instance of
// exactly `type` with the simple layout; null otherwise (the caller then takes
// the slow path, which gives pybind11's own errors).
template <typename T>
T* instance_value(PyObject* self, PyTypeObject* type) noexcept {
    if (Py_TYPE(self) != type) {
        return nullptr;
    }
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    if (!inst->simple_layout || !inst->simple_holder_constructed) {
        return nullptr;
    }
    return static_cast<T*>(inst->simple_value_holder[0]);
}

// The holder inside `self`, which must have passed `instance_value` for a
// class registered with `Holder` as its holder type. In the simple layout
// pybind11 constructs the holder in place right after the value pointer (see
// the assertions at the top of this file).
template <typename Holder>
const Holder& instance_holder(PyObject* self) noexcept {
    static_assert(sizeof(Holder) <= sizeof(void*) *
                                        py::detail::instance_simple_holder_in_ptrs() &&
                      alignof(Holder) <= alignof(void*),
                  "the holder no longer fits the simple layout's holder slots");
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    return *reinterpret_cast<const Holder*>(&inst->simple_value_holder[1]);
}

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
