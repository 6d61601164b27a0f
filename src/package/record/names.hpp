// The one rule for the names that enter a recording (spans, traced
// functions, lanes named after tasks and threads, the tracer's calls): the
// core keeps a name as UTF-8 and cannot hold a comma, the record format's
// separator. Rather than fail the program that names a request path or a
// task, what the core cannot hold is written in a form it can:
//   - a comma becomes U+201A SINGLE LOW-9 QUOTATION MARK, which looks like it;
//   - a lone surrogate, which has no UTF-8, becomes its backslash escape
//     ("\ud800"), as the exporters write one found in an attribute.
// Everything else is kept as it is; what is kept reads back exactly.
#pragma once

#include "util/pybind.hpp"

#include "util/python.hpp"

#include <cstring>
#include <string>
#include <string_view>

namespace orvel::package::record {

// U+201A in UTF-8.
inline constexpr std::string_view kCommaLookalike = "\xE2\x80\x9A";

// `name` itself or its rewritten form (a new str); a TypeError naming
// `what` when `name` is not a str. Both return a new reference, or null with
// the error set.
PyObject* node_name_slow(PyObject* name, const char* what);

inline PyObject* node_name(PyObject* name, const char* what = "span name") {
    std::string_view view;
    if (PyUnicode_Check(name) && try_utf8_view(name, view) &&
        std::memchr(view.data(), ',', view.size()) == nullptr) {
        Py_INCREF(name);
        return name;
    }
    return node_name_slow(name, what);
}

// The UTF-8 of `name` under the rule, or `fallback` when it is not a str or
// the rewriting fails; leaves no error set.
std::string node_name_utf8(PyObject* name, std::string_view fallback);

// The rule for a name made from C text (a type's tp_name, a method's name),
// which is UTF-8 already: its commas.
std::string without_commas(std::string_view text);

void register_names(py::module_& m);  // node_name()

}  // namespace orvel::package::record
