// A native reader for the literal texts that Python's str() of a dict gives.
#pragma once

#include "util/pybind.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace orvel {

// Short ASCII strings already made while reading one record, so that the keys
// (and short values) that repeat on every node are made and hashed once, as
// json.loads does with its keys. A direct-mapped table: a clash just makes a
// new string. Strings are immutable, so sharing them changes no result.
class StrMemo {
public:
    // A new reference to the str of `n` ASCII bytes at `data`; null with a
    // Python error set when it cannot be made.
    PyObject* get(const char* data, std::size_t n);

private:
    static constexpr std::size_t kSlots = 512;
    static constexpr std::size_t kMaxLength = 48;
    std::array<py::object, kSlots> slots_;
};

// Reads `text` (valid UTF-8) when it is a dict display built only from the
// forms str() writes: strings and bytes with their usual escapes, ints of any
// size, floats, True/False/None and nested dicts, lists and tuples, with ", "
// and ": " between items. Returns a new reference to the dict, the same value
// ast.literal_eval gives for that text; returns null, with no Python error
// set, for every other text, so that the caller can ask ast.literal_eval.
// `memo` may be null.
PyObject* read_dict_literal(std::string_view text, StrMemo* memo = nullptr);

}  // namespace orvel
