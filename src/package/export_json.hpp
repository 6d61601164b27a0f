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

}  // namespace orvel::package::exporting
