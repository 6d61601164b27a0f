#include "util/runtime.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace orvel {

void prepare_thread_runtime() noexcept {
    // The count lives in that per-thread data; reading it creates the data.
    // The call is declared pure, so its result must be used to keep it.
    volatile int count = std::uncaught_exceptions();
    static_cast<void>(count);
}

namespace {

// UTF-8 bytes of `s` for the report. A str with lone surrogates has no UTF-8
// form; those are written as backslash escapes rather than dropping the report.
py::bytes report_bytes(const py::str& s) {
    PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace");
    if (b == nullptr) {
        PyErr_Clear();
        return py::bytes();
    }
    return py::reinterpret_steal<py::bytes>(b);
}

// One line on the C stdout stream, flushed, so that it is ordered with other
// native output regardless of Python's own sys.stdout buffering.
void report_failure(const py::str& module_name, const char* what) noexcept {
    try {
        const py::bytes name = report_bytes(module_name);
        std::fputs("mod,129,", stdout);
        std::fwrite(PyBytes_AS_STRING(name.ptr()), 1,
                    static_cast<std::size_t>(PyBytes_GET_SIZE(name.ptr())), stdout);
        std::fputs(": ", stdout);
        std::fputs(what, stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    } catch (...) {
        // Nothing to report with; the caller still returns None.
    }
    PyErr_Clear();
}

}  // namespace

py::object mod(const py::str& module_name, const py::str& attr,
               const py::bool_& verbose) {
    try {
        py::object module =
            py::module_::import("importlib").attr("import_module")(module_name);
        if (PyUnicode_GET_LENGTH(attr.ptr()) == 0) {
            return module;
        }
        // The whole string is one attribute name: "path.join" is not followed.
        return module.attr(attr);
    } catch (const std::exception& e) {
        if (verbose.ptr() == Py_True) {
            report_failure(module_name, e.what());
        }
        return py::none();
    }
}

py::dict exe(const std::string& source, py::dict locals) {
    // PyRun_String takes a C string; a NUL would silently cut the program short.
    if (source.find('\0') != std::string::npos) {
        throw std::invalid_argument("source code string cannot contain null bytes");
    }
    py::object globals;
    if (PyObject* frame_globals = PyEval_GetGlobals()) {
        globals = py::reinterpret_borrow<py::object>(frame_globals);
    } else {
        globals = py::module_::import("__main__").attr("__dict__");
    }
    // The coding line pins the source encoding; it also shifts reported line
    // numbers by one, which callers of this function have always seen.
    std::string program = "# -*- coding: utf-8 -*-\n";
    program += source;
    PyObject* result =
        PyRun_String(program.c_str(), Py_file_input, globals.ptr(), locals.ptr());
    if (result == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(result);
    return locals;
}

}  // namespace orvel
