// Low-level pieces of the record writers and readers: number texts written
// exactly as Python writes them, the splitter, number fields read exactly as
// the strtol/strtod rules read them, code-point arithmetic over UTF-8 and the
// passage of record texts to and from Python str.
#pragma once

#include "util/pybind.hpp"

#include "pickle/text_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

// The longest text of repr(float): "-2.2250738585072014e-308".
constexpr std::size_t kFloatReprMax = 32;

// Writes the text of repr(v) at `out`, which has room for kFloatReprMax
// bytes, and returns its end: the shortest round-trip digits, ".0" on
// integral values, exponent form below 1e-4 and from 1e16, "inf"/"nan".
char* write_float_repr(char* out, double v);

// Appends the text of repr(v).
void append_float_repr(std::string& out, double v);
void append_float_repr(TextBuffer& out, double v);

void append_unsigned(std::string& out, unsigned long long v);
void append_signed(std::string& out, long long v);
void append_unsigned(TextBuffer& out, unsigned long long v);
void append_signed(TextBuffer& out, long long v);

// The stod and stoi rules, with a fast path for the plain decimal texts the
// writer produces; any other text goes through the full rule.
double read_double_field(std::string_view field);
int read_int_field(std::string_view field);

// Byte offset reached by moving `count` code points forward from `from` in
// valid UTF-8; npos when the text ends first.
std::size_t skip_code_points(std::string_view text, std::size_t from, std::size_t count,
                             bool ascii) noexcept;

// Number of code points in text[0, byte_offset), for messages.
std::size_t code_point_index(std::string_view text, std::size_t byte_offset,
                             bool ascii) noexcept;

// Splits like Python's str.split(delim, maxsplit), except that an empty text
// gives no pieces. A negative maxsplit means no limit.
std::vector<std::string_view> split(std::string_view text, std::string_view delim,
                                    long maxsplit = -1);

// strtol/strtoll/strtod over the field: leading space skipped, trailing text
// ignored. No digits: std::invalid_argument("stoi"/"stoll"/"stod"); out of
// range: std::out_of_range with the same message.
int stoi_rule(std::string_view field);
std::int64_t stoll_rule(std::string_view field);
double stod_rule(std::string_view field);

// The record text as a Python str; bytes that are not UTF-8 (a name or tid
// assigned as bytes) raise UnicodeDecodeError, as decoding them strictly does.
py::str record_str(std::string_view text);
// The same, taking the text out of `text` (see TextBuffer::release_str).
py::str record_str(TextBuffer& text);
inline py::str record_str(TextBuffer&& text) { return record_str(text); }

// Raises the same UnicodeDecodeError as record_str when `text` is not UTF-8.
void require_utf8(std::string_view text);

// The UTF-8 view of a record str, and whether it is all ASCII.
std::string_view record_utf8(const py::str& record, bool& ascii);

}  // namespace orvel
