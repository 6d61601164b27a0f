// JSON text for the exporters: strings escaped to stay valid JSON whatever
// the bytes, Python values written as JSON where JSON can hold them.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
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

// Writers that put a whole event together in a stack buffer before one append
// (the per-span paths) use these.

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline char* put(char* p, std::string_view v) noexcept {
    std::memcpy(p, v.data(), v.size());
    return p + v.size();
}

// The 8 digits of v (< 10^8), zero padded, ending at q.
inline void put_8digits(char* q, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) {
        q -= 2;
        std::memcpy(q, kDigitPairs + 2 * (v % 100), 2);
        v /= 100;
    }
}

// v in decimal at p (at most 20 characters); returns the end. Epoch
// nanoseconds have 19 digits: they are cut into 32-bit pieces of eight, which
// divide far cheaper than one 64-bit number two digits at a time.
inline char* put_int(char* p, std::int64_t v) noexcept {
    char buf[24];
    char* const end = buf + sizeof buf;
    char* q = end;
    std::uint64_t m =
        v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
    constexpr std::uint64_t k8 = 100000000;
    while (m >= k8) {
        put_8digits(q, static_cast<std::uint32_t>(m % k8));
        q -= 8;
        m /= k8;
    }
    auto r = static_cast<std::uint32_t>(m);
    while (r >= 100) {
        q -= 2;
        std::memcpy(q, kDigitPairs + 2 * (r % 100), 2);
        r /= 100;
    }
    if (r >= 10) {
        q -= 2;
        std::memcpy(q, kDigitPairs + 2 * r, 2);
    } else {
        *--q = static_cast<char>('0' + r);
    }
    if (v < 0) {
        *--q = '-';
    }
    const auto n = static_cast<std::size_t>(end - q);
    std::memcpy(p, q, n);
    return p + n;
}

// Whether `name` goes into JSON as it is between quotes (both JSON writers
// agree on printable ASCII), and fits an event built on the stack: at most 96
// bytes.
inline bool plain_name(std::string_view name) noexcept {
    if (name.size() > 96) {
        return false;
    }
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') {
            return false;
        }
    }
    return true;
}

}  // namespace orvel::package::exporting
