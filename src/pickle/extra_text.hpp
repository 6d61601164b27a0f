// The extra text: how an extra dictionary is written inside node and tree
// records ("0#" when empty, else the code-point count of str(dict), "#" and
// that text) and how it is read back.
#pragma once

#include "util/pybind.hpp"

#include "pickle/literal.hpp"
#include "pickle/text_buffer.hpp"

#include <string>
#include <string_view>

namespace orvel {

// Appends the extra text of `extra` as UTF-8. A Python error raised by str()
// propagates as py::error_already_set.
void append_extra_text(TextBuffer& out, py::handle extra);

// A new dict read from the text of a dict (the part after "#"). Texts that
// are not the plain forms str() writes go to ast.literal_eval; when that
// fails too, a "warning: " line goes to the native stdout and the result is
// an empty dict. Only a failure to import "ast" reaches the caller. `memo`
// (may be null) shares short strings between the dicts of one record.
py::object decode_extra(std::string_view text, StrMemo* memo = nullptr);

}  // namespace orvel
