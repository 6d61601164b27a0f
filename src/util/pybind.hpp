// The one pybind11 gateway of every native room: the core, _orvel's bindings
// (module/) and orvel._native (package/) include it first and nothing else of
// pybind11 or Python.h, so that all of them see the same casters and options,
// and the precompiled header is this file.
//
// It also holds the direct reads of pybind11 instances (value pointer,
// holder) that the fast paths use instead of pybind11's casters. Those rely on
// details of pybind11's instance object that are not public API and have
// changed between releases: the simple layout flags, `simple_value_holder`
// with the value pointer in slot 0 and the holder constructed in place from
// slot 1 on. On another release these reads could return garbage pointers
// instead of failing to compile, so the build stops here; check
// pybind11/detail/common.h (struct instance) and type_caster_base.h
// (value_and_holder) of the new release before widening it.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <type_traits>

namespace py = pybind11;

namespace orvel::fast {

static_assert(
    PYBIND11_VERSION_MAJOR == 2 && PYBIND11_VERSION_MINOR == 11,
    "fastcall reads pybind11 2.11's instance layout; check it for this release");
using SimpleValueHolder = decltype(py::detail::instance::simple_value_holder);
static_assert(std::is_same_v<std::remove_extent_t<SimpleValueHolder>, void*> &&
                  std::extent_v<SimpleValueHolder> ==
                      1 + py::detail::instance_simple_holder_in_ptrs(),
              "simple_value_holder is no longer value pointer + in-place holder");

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

}  // namespace orvel::fast
