// Low-level pieces of the record writers and readers: number texts written
// exactly as Python writes them, fast number fields read exactly as the
// strtol/strtod rules read them, and code-point arithmetic over UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel {

// Appends the text of repr(v): the shortest round-trip digits, ".0" on
// integral values, exponent form below 1e-4 and from 1e16, "inf"/"nan".
void append_float_repr(std::string& out, double v);

void append_unsigned(std::string& out, unsigned long long v);
void append_signed(std::string& out, long long v);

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

}  // namespace orvel
