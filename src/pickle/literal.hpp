// A native reader for the literal texts that Python's str() of a dict gives.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace orvel {

// Reads `text` (valid UTF-8) when it is a dict display built only from the
// forms str() writes: strings and bytes with their usual escapes, ints of any
// size, floats, True/False/None and nested dicts, lists and tuples, with ", "
// and ": " between items. Returns a new reference to the dict, the same value
// ast.literal_eval gives for that text; returns null, with no Python error
// set, for every other text, so that the caller can ask ast.literal_eval.
PyObject* read_dict_literal(std::string_view text);

}  // namespace orvel
