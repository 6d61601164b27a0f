// The Python C-API idioms the core and the bindings share, each written once:
// taking ownership of a new reference or raising the pending error, a fresh
// dict, the UTF-8 bytes of a str and of str(obj), the Python error of a C++
// exception. Those that throw leave the interpreter's error set and throw
// py::error_already_set, so pybind11 raises that very error.
#pragma once

#include "util/pybind.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel {

// Owns `o`, a new reference from a C-API call; a null `o` means that call set
// an error, which is thrown.
template <typename T = py::object>
T steal_or_throw(PyObject* o) {
    if (o == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<T>(o);
}

inline py::object new_dict() { return steal_or_throw(PyDict_New()); }

// UTF-8 view of a str, valid while `s` lives (the interpreter caches the
// encoded form in the object). False with the interpreter's UnicodeEncodeError
// set when the str has no UTF-8 form (it holds lone surrogates).
inline bool utf8_view(PyObject* s, std::string_view& out) noexcept {
    if (PyUnicode_IS_COMPACT_ASCII(s)) {
        // ASCII text is its own UTF-8, stored right after the object header.
        out = std::string_view(static_cast<const char*>(PyUnicode_DATA(s)),
                               static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)));
        return true;
    }
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s, &len);
    if (data == nullptr) {
        return false;
    }
    out = std::string_view(data, static_cast<std::size_t>(len));
    return true;
}

// As utf8_view, leaving no error set when it returns false.
inline bool try_utf8_view(PyObject* s, std::string_view& out) noexcept {
    if (utf8_view(s, out)) {
        return true;
    }
    PyErr_Clear();
    return false;
}

// A copy of the UTF-8 of `s` when it is a str that has one, else `fallback`;
// leaves no error set.
inline std::string utf8_or(PyObject* s, std::string_view fallback) {
    std::string_view v;
    if (s != nullptr && PyUnicode_Check(s) && try_utf8_view(s, v)) {
        return std::string(v);
    }
    return std::string(fallback);
}

// As utf8_view, raising the interpreter's UnicodeEncodeError on failure.
inline std::string_view utf8_view(py::handle s) {
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &len);
    if (data == nullptr) {
        throw py::error_already_set();
    }
    return {data, static_cast<std::size_t>(len)};
}

// The UTF-8 bytes of str(o).
inline std::string str_utf8(py::handle o) {
    const auto text = steal_or_throw(PyObject_Str(o.ptr()));
    return std::string(utf8_view(text));
}

// Sets the Python error for the C++ exception being handled, through the
// exception translators pybind11 registered, the way its dispatcher does: for
// the entries that bypass the dispatcher. Call only from a catch block. Inline
// so that each module reads its own local translators.
inline void set_error_from_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        auto& local =
            py::detail::get_local_internals().registered_exception_translators;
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

}  // namespace orvel
