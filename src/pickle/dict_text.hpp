// The text of an extra dictionary written without asking Python for str(),
// for the dicts whose str() follows from their contents alone.
#pragma once

#include "util/pybind.hpp"

#include "pickle/text_buffer.hpp"

#include <string>

namespace orvel {

// Appends the extra text of `d` ("count#text", the text byte for byte what
// str(d) gives) when `d` is an exact dict whose keys are exact str, exact int,
// bool, None or exact float, and whose values are those or exact list, tuple
// or dict of the same, nested a few levels at most. Returns false with `out`
// unchanged for any other object; the caller then goes through str(). Runs no
// Python code, so the borrowed items cannot change under it.
bool append_plain_dict_text(TextBuffer& out, PyObject* d);

// As append_plain_dict_text, the text alone: str(d) without the count.
bool append_plain_dict_str(std::string& out, PyObject* d);

// A writer that goes over many dicts asks for each a few steps ahead: first
// the dict (prefetch the object itself), once it has arrived its key table,
// and once that has arrived the items, so that those loads overlap the
// writing of the dicts before it. Hints only: any object, or null, may be
// given.
void prefetch_dict_keys(PyObject* d) noexcept;
void prefetch_dict_items(PyObject* d) noexcept;

}  // namespace orvel
