// JSON text for the exporters: strings escaped to stay valid JSON whatever
// the bytes, Python values written as JSON where JSON can hold them.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::package::exporting {

// Appends `s` as a JSON string literal, quotes included. Control characters
// are escaped; bytes that are not valid UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view s);

// Appends a Python value as JSON: None, bools, ints, finite floats, str, lists,
// tuples and dicts as themselves (dict keys as str); anything else, NaN and the
// infinities, and containers nested deeper than a few dozen levels as the JSON
// string of their repr.
void append_json_value(std::string& out, PyObject* value);

// Appends the members of a dict as `"key":value` pairs, comma separated.
// Returns the number of members written.
std::size_t append_json_members(std::string& out, PyObject* dict);

// Appends ns as decimal microseconds with three decimals ("12.345").
void append_us(std::string& out, std::int64_t ns);

void append_int(std::string& out, long long v);

// JSON written byte for byte as Python's json.dumps(..., ensure_ascii=False)
// writes it, for formats whose output matches what a Python writer made.
// A string literal: \b \f \n \r \t escaped by letter, other control
// characters as \u00XX, bytes that are not valid UTF-8 as U+FFFD.
void append_pyjson_string(std::string& out, std::string_view s);
// A str as a literal; lone surrogates as backslash escapes ("\\udc80").
void append_pyjson_text(std::string& out, PyObject* s);
// repr(obj) as a literal; a repr that raises gives "<unrepresentable T>".
void append_pyjson_repr(std::string& out, PyObject* obj);
// A finite float as repr() writes it ("1.0", "1e+16").
void append_py_float(std::string& out, double v);

}  // namespace orvel::package::exporting
