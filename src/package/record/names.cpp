// The name rule of names.hpp, and node_name() for the package's Python side.
#include "util/pybind.hpp"

#include "package/record/names.hpp"

namespace orvel::package::record {

namespace {

PyObject* str_comma = nullptr;      // ","
PyObject* str_lookalike = nullptr;  // U+201A

PyObject* py_node_name(PyObject* /*module*/, PyObject* name) {
    return node_name(name, "name");
}

PyMethodDef names_methods[] = {
    {"node_name", py_node_name, METH_O,
     "node_name(text, /)\n--\n\n"
     "`text` as a recording keeps it as a name: each comma becomes U+201A, "
     "each lone surrogate its backslash escape; anything else is kept."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

PyObject* node_name_slow(PyObject* name, const char* what) {
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.100s", what,
                     Py_TYPE(name)->tp_name);
        return nullptr;
    }
    PyObject* text = nullptr;
    std::string_view view;
    if (try_utf8_view(name, view)) {
        Py_INCREF(name);
        text = name;
    } else {
        PyObject* bytes = PyUnicode_AsEncodedString(name, "utf-8", "backslashreplace");
        if (bytes == nullptr) {
            return nullptr;
        }
        text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes),
                                    nullptr);
        Py_DECREF(bytes);
        if (text == nullptr) {
            return nullptr;
        }
    }
    PyObject* out = PyUnicode_Replace(text, str_comma, str_lookalike, -1);
    Py_DECREF(text);
    return out;
}

std::string node_name_utf8(PyObject* name, std::string_view fallback) {
    if (name == nullptr || !PyUnicode_Check(name)) {
        return std::string(fallback);
    }
    PyObject* kept = node_name(name);
    std::string_view view;
    if (kept == nullptr || !try_utf8_view(kept, view)) {
        Py_XDECREF(kept);
        PyErr_Clear();
        return std::string(fallback);
    }
    std::string out(view);
    Py_DECREF(kept);
    return out;
}

std::string without_commas(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == ',') {
            out += kCommaLookalike;
        } else {
            out += c;
        }
    }
    return out;
}

void register_names(py::module_& m) {
    str_comma = PyUnicode_InternFromString(",");
    str_lookalike = PyUnicode_FromStringAndSize(
        kCommaLookalike.data(), static_cast<Py_ssize_t>(kCommaLookalike.size()));
    if (str_comma == nullptr || str_lookalike == nullptr ||
        PyModule_AddFunctions(m.ptr(), names_methods) != 0) {
        throw py::error_already_set();
    }
}

}  // namespace orvel::package::record
