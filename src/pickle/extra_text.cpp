/*
 * Converts an extra dictionary to its counted text and back, each way with a fast route first and
 * Python's own machinery behind it. Writing tries append_plain_dict_text and turns to str() when
 * that declines. Reading tries read_dict_literal, then ast.literal_eval, and answers a text that
 * neither accepts with a printed warning and an empty dict.
 */
#include "pickle/extra_text.hpp"

#include "pickle/dict_text.hpp"
#include "pickle/literal.hpp"
#include "pickle/record_text.hpp"

#include <cstdio>
#include <exception>
#include <new>

namespace orvel {

namespace {

py::object new_dict() {
    PyObject* d = PyDict_New();
    if (d == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(d);
}

// "TypeName: message", one line, without the traceback pybind11 would add.
std::string describe(const py::error_already_set& e) {
    // Reading the type name and str() of the exception can itself fail, as with a __str__ that
    // raises; pybind11's own text then stands in.
    try {
        std::string text = py::str(e.type().attr("__name__"));
        text += ": ";
        text += py::str(e.value()).cast<std::string>();
        return text;
    } catch (const std::exception&) {
        PyErr_Clear();
        return e.what();
    }
}

void print_warning(std::string_view text, const std::string& error) {
    std::string line = "warning: ";
    line.append(text.data(), text.size());
    line += ", error: ";
    line += error;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void append_extra_text(TextBuffer& out, py::handle extra) {
    PyObject* const d = extra.ptr();
    // An empty list is no dict, so it goes on to str() and gives "2#[]".
    if (d == nullptr || (PyDict_Check(d) && PyDict_GET_SIZE(d) == 0)) {
        out.put("0#");
        return;
    }
    if (append_plain_dict_text(out, d)) {
        return;
    }
    const auto text = py::reinterpret_steal<py::object>(PyObject_Str(d));
    if (!text) {
        throw py::error_already_set();
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) {
        throw py::error_already_set();
    }
    // Counts code points, not the UTF-8 bytes that follow: {'é': 1} gives 8 although 9 bytes are
    // appended.
    const auto count = PyUnicode_GET_LENGTH(text.ptr());
    append_unsigned(out, static_cast<unsigned long long>(count));
    out.put('#');
    out.put(utf8, static_cast<std::size_t>(size));
}

py::object decode_extra(std::string_view text, StrMemo* memo) {
    if (text.empty()) {
        return new_dict();
    }
    // Null comes back with no Python error pending, so the slower route can call into Python at
    // once.
    if (PyObject* d = read_dict_literal(text, memo)) {
        return py::reinterpret_steal<py::object>(d);
    }
    const py::module_ ast = py::module_::import("ast");
    std::string error;
    try {
        const auto source = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
            text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
        if (!source) {
            throw py::error_already_set();
        }
        py::object value = ast.attr("literal_eval")(source);
        // literal_eval accepts other literals too. A list of pairs such as [(1, 2)] becomes {1: 2}
        // through dict(), while 5 makes dict() raise TypeError and ends in the warning below.
        if (PyDict_Check(value.ptr())) {
            return value;
        }
        auto* const dict_type = reinterpret_cast<PyObject*>(&PyDict_Type);
        return py::reinterpret_borrow<py::object>(dict_type)(value);
    } catch (py::error_already_set& e) {
        // An interrupt, an exit or exhausted memory is no verdict on the
        // text: it goes on to the caller.
        if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_MemoryError) ||
            e.matches(PyExc_SystemExit)) {
            throw;
        }
        error = describe(e);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        error = e.what();
    }
    print_warning(text, error);
    return new_dict();
}

}  // namespace orvel
