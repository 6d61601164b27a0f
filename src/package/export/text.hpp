// The text the exporters write: valid UTF-8 of Python strs and reprs, JSON
// strings escaped to stay valid whatever the bytes, Python values as JSON
// where JSON can hold them, and the digit and copy helpers of the per-span
// paths.
#pragma once

#include "util/pybind.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orvel::package::exporting {

// The writers here store digits and fields as the bytes of whole words.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the export writers assume a little-endian host");

// Appends `s` as valid UTF-8: each byte that does not start a well-formed
// sequence becomes U+FFFD.
void append_utf8(std::string& out, std::string_view s);

// Appends the UTF-8 text of a Python str; lone surrogates are written as
// backslash escapes ("\udc80"), so the text stays valid UTF-8.
void append_py_text(std::string& out, PyObject* s);

// repr(obj) as valid UTF-8; a repr that raises gives "<unrepresentable T>".
void append_repr(std::string& out, PyObject* obj);

// The two forms of JSON text the writers make. `orvel`: control characters
// other than \n \r \t as \u00XX, bytes that are not valid UTF-8 as the escape
// \ufffd. `python`: byte for byte what Python's json.dumps(...,
// ensure_ascii=False) writes, for formats whose output matches what a Python
// writer made: \b and \f by letter too, bad bytes as U+FFFD itself, and a
// repr that raises named by the type's __name__ rather than its full name.
enum class Json { orvel, python };

// Appends `s` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view s, Json form);
// A str as a literal; lone surrogates as backslash escapes ("\\udc80").
void append_json_text(std::string& out, PyObject* s, Json form);
// repr(obj) as a literal; a repr that raises gives "<unrepresentable T>".
void append_json_repr(std::string& out, PyObject* obj, Json form);
// A dict key as a literal: a str as itself, anything else as its repr.
void append_json_key(std::string& out, PyObject* key, Json form);

// Appends a Python value as JSON: None, bools, ints, finite floats, str, lists,
// tuples and dicts as themselves (dict keys as str); anything else, NaN and the
// infinities, and containers nested deeper than a few dozen levels as the JSON
// string of their repr.
void append_json_value(std::string& out, PyObject* value);

// Appends the members of a dict as `"key":value` pairs, comma separated.
// Returns the number of members written.
std::size_t append_json_members(std::string& out, PyObject* dict);

// Whether `name` is a collapsed frame as it is: printable ASCII without ';'
// that does not end in " <digits and dots>". In line: a sink asks it of
// every span whose name it has not just seen.
inline bool plain_frame(std::string_view name) noexcept {
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F || c == ';') {
            return false;
        }
    }
    // Only a space can come before the number: anything else that is
    // whitespace failed above.
    std::size_t i = name.size();
    bool digit = false;
    while (i > 0 &&
           ((name[i - 1] >= '0' && name[i - 1] <= '9') || name[i - 1] == '.')) {
        digit = digit || name[i - 1] != '.';
        --i;
    }
    return !(digit && i > 0 && name[i - 1] == ' ');
}

// collapsed_frame's rewrite, for a name that is not plain_frame.
std::string_view rewrite_frame(std::string_view name, std::string& scratch);

// A name as a frame of folded stacks, in the form no reader of the format
// can take for anything else:
// - ';', which separates frames, is written ':';
// - each line break Python's str.splitlines knows (\n \r \v \f \x1c-\x1e,
//   U+0085, U+2028, U+2029) is written as a space;
// - the whitespace just before a trailing run of digits and dots ("retry 3",
//   "v 1.5") is written U+00B7 '·': a stack that ends in " <number>" makes its
//   line read as a differential one, with two counts.
// Returns `name` itself when none of that applies (most names), else the
// rewritten text, valid UTF-8, in `scratch`.
inline std::string_view collapsed_frame(std::string_view name, std::string& scratch) {
    return plain_frame(name) ? name : rewrite_frame(name, scratch);
}

void append_int(std::string& out, long long v);

// A finite float as repr() writes it ("1.0", "1e+16").
void append_py_float(std::string& out, double v);

// Writers that put a whole event together in a stack buffer before one append
// (the per-span paths) use these.

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The copies below go through branches for sizes that a given call cannot
// have; they are cut away where it is inlined, but not always before GCC's
// bounds warnings look at them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
// Copies n bytes (N <= n <= 2N) as the first and the last N, which overlap.
template <std::size_t N>
[[gnu::always_inline]] inline void put_ends(char* p, const char* s,
                                            std::size_t n) noexcept {
    char a[N];
    char b[N];
    std::memcpy(a, s, N);
    std::memcpy(b, s + n - N, N);
    std::memcpy(p, a, N);
    std::memcpy(p + n - N, b, N);
}

// Copies `v` to `p` (which has room for it); returns the end. The short
// texts of the per-span paths are copied in line with two overlapping loads
// and stores, without a call into the C library.
[[gnu::always_inline]] inline char* put(char* p, std::string_view v) noexcept {
    const char* const s = v.data();
    const std::size_t n = v.size();
    if (n > 64) {
        std::memcpy(p, s, n);
    } else if (n > 32) {
        put_ends<32>(p, s, n);
    } else if (n > 16) {
        put_ends<16>(p, s, n);
    } else if (n >= 8) {
        put_ends<8>(p, s, n);
    } else if (n >= 4) {
        put_ends<4>(p, s, n);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            p[i] = s[i];
        }
    }
    return p + n;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The 8 digits of v (< 10^8), zero padded, ending at q: split into two halves
// of four digits, each into two pairs, each into two digits, all lanes of one
// 64-bit word at once (the multiplications by 5243 / 2^19 and 103 / 2^10
// divide by 100 and 10 exactly in the ranges used).
inline void put_8digits(char* q, std::uint32_t v) noexcept {
    std::uint64_t x = (v / 10000) | (static_cast<std::uint64_t>(v % 10000) << 32);
    std::uint64_t d = ((x * 5243) >> 19) & 0x0000007F0000007FULL;
    x = d | ((x - d * 100) << 16);
    d = ((x * 103) >> 10) & 0x000F000F000F000FULL;
    x = d | ((x - d * 10) << 8);
    x += 0x3030303030303030ULL;
    std::memcpy(q - 8, &x, 8);  // the first digit is the lowest byte
}

// The number of decimal digits of v.
inline int decimal_digits(std::uint64_t v) noexcept {
    int n = 1;
    while (v >= 10000) {
        v /= 10000;
        n += 4;
    }
    return n + (v >= 10) + (v >= 100) + (v >= 1000);
}

// The decimal digits of v, written backwards so that the last one lands just
// before `end`: eight at a time while they last, then two at a time.
inline void put_digits_before(char* end, std::uint64_t v) noexcept {
    constexpr std::uint64_t k8 = 100000000;
    char* q = end;
    while (v >= k8) {
        put_8digits(q, static_cast<std::uint32_t>(v % k8));
        q -= 8;
        v /= k8;
    }
    auto r = static_cast<std::uint32_t>(v);
    while (r >= 100) {
        q -= 2;
        std::memcpy(q, kDigitPairs + 2 * (r % 100), 2);
        r /= 100;
    }
    if (r >= 10) {
        std::memcpy(q - 2, kDigitPairs + 2 * r, 2);
    } else {
        q[-1] = static_cast<char>('0' + r);
    }
}

// v in decimal at p (at most 20 characters); returns the end. Epoch
// nanoseconds have 19 digits: they are cut into 32-bit pieces of eight, which
// divide far cheaper than one 64-bit number two digits at a time.
inline char* put_uint(char* p, std::uint64_t v) noexcept {
    constexpr std::uint64_t k16 = 10000000000000000;
    if (v >= k16) {
        // 17 to 20 digits, as epoch nanoseconds have 19: the first one to
        // four, then two runs of eight, each straight to its place.
        const auto top = static_cast<std::uint32_t>(v / k16);
        const std::uint64_t rest = v % k16;
        p += decimal_digits(top);
        put_digits_before(p, top);
        put_8digits(p + 8, static_cast<std::uint32_t>(rest / 100000000));
        put_8digits(p + 16, static_cast<std::uint32_t>(rest % 100000000));
        return p + 16;
    }
    char* const end = p + decimal_digits(v);
    put_digits_before(end, v);
    return end;
}

// The magnitude of v as unsigned, so that INT64_MIN stays representable.
inline std::uint64_t magnitude(std::int64_t v) noexcept {
    return v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
}

// v in decimal at p (at most 20 characters); returns the end.
inline char* put_int(char* p, std::int64_t v) noexcept {
    if (v < 0) {
        *p++ = '-';
    }
    return put_uint(p, magnitude(v));
}

// The three decimals of a time in µs after its whole part: ".345" at p for
// 345 ns; returns the end.
inline char* put_frac3(char* p, unsigned ns) noexcept {
    *p++ = '.';
    *p++ = static_cast<char>('0' + ns / 100);
    std::memcpy(p, kDigitPairs + 2 * (ns % 100), 2);
    return p + 2;
}

// ns as decimal µs with three decimals ("12.345") at `p`; returns the end.
inline char* put_us(char* p, std::int64_t ns) noexcept {
    if (ns < 0) {
        *p++ = '-';
    }
    const std::uint64_t m = magnitude(ns);
    return put_frac3(put_uint(p, m / 1000), static_cast<unsigned>(m % 1000));
}

// Whether n bytes (sizeof(W) <= n <= 2 sizeof(W)) at a and b are the same,
// compared as their first and last words, which overlap.
template <class W>
[[gnu::always_inline]] inline bool same_ends(const char* a, const char* b,
                                             std::size_t n) noexcept {
    constexpr std::size_t k = sizeof(W);
    W x[4];
    std::memcpy(&x[0], a, k);
    std::memcpy(&x[1], a + n - k, k);
    std::memcpy(&x[2], b, k);
    std::memcpy(&x[3], b + n - k, k);
    return ((x[0] ^ x[2]) | (x[1] ^ x[3])) == 0;
}

// a == b, short texts (names, tids) compared in line.
inline bool same_text(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) {
        return false;
    }
    if (n >= 8 && n <= 16) {
        return same_ends<std::uint64_t>(a.data(), b.data(), n);
    }
    if (n >= 4 && n < 8) {
        return same_ends<std::uint32_t>(a.data(), b.data(), n);
    }
    return a == b;
}

// Whether `name` goes into JSON as it is between quotes (both JSON writers
// agree on printable ASCII), and fits an event built on the stack: at most 96
// bytes.
inline bool plain_name(std::string_view name) noexcept {
    const std::size_t n = name.size();
    if (n > 96) {
        return false;
    }
    // Eight bytes at a time: for bytes below 0x80, b - k sets a byte's top
    // bit exactly when b < k (a borrow only spreads from a byte that already
    // matched), so the top bits tell "any" exactly; bytes from 0x80 up set
    // it by themselves.
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto bad = [](std::uint64_t x) {
        const std::uint64_t below_space = x - ones * 0x20;
        const std::uint64_t del = (x ^ (ones * 0x7F)) - ones;
        const std::uint64_t quote = (x ^ (ones * '"')) - ones;
        const std::uint64_t backslash = (x ^ (ones * '\\')) - ones;
        return ((below_space | del | quote | backslash | x) & highs) != 0;
    };
    const char* const s = name.data();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x;
        std::memcpy(&x, s + i, 8);
        if (bad(x)) {
            return false;
        }
    }
    if (i == n) {
        return true;
    }
    // The rest, read as words that end with it (overlapping bytes already
    // checked is harmless).
    std::uint64_t x = ones * 'a';
    if (n >= 8) {
        std::memcpy(&x, s + n - 8, 8);
    } else if (n >= 4) {
        std::uint32_t a;
        std::uint32_t b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + n - 4, 4);
        x = a | (static_cast<std::uint64_t>(b) << 32);
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            x = (x << 8) | static_cast<unsigned char>(s[k]);
        }
    }
    return !bad(x);
}

}  // namespace orvel::package::exporting
