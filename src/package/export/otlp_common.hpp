// What both OTLP writers (JSON in otlp.cpp, protobuf in otlp_proto.cpp)
// share: the id source, ids as hex, the typing rule of attribute values, what
// a failed span carries, and the ids trace context puts on a node.
#pragma once

#include "util/pybind.hpp"

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>

namespace orvel::package::exporting {

// Random non-zero ids from xoshiro256**, seeded from the OS and again in a
// child process, so that forked workers do not repeat their parent's ids. A
// fork handler marks the state stale: asking the kernel for the pid on every
// id would cost more than writing the span.
struct IdSource {
    std::uint64_t s[4] = {0, 0, 0, 0};
    bool seeded = false;

    static std::uint64_t rotl(std::uint64_t x, int k) noexcept {
        return (x << k) | (x >> (64 - k));
    }

    void seed();

    std::uint64_t next() noexcept {
        const std::uint64_t r = rotl(s[1] * 5, 7) * 9;
        const std::uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return r;
    }

    std::uint64_t nonzero() noexcept {
        std::uint64_t v = next();
        while (v == 0) {
            v = next();
        }
        return v;
    }
};

inline IdSource ids;  // used with the GIL held

inline void IdSource::seed() {
    static const bool handler = [] {
        pthread_atfork(nullptr, nullptr, [] { ids.seeded = false; });
        return true;
    }();
    (void)handler;
    std::random_device rd;
    for (auto& w : s) {
        w = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }
    if ((s[0] | s[1] | s[2] | s[3]) == 0) {
        s[0] = 0x9E3779B97F4A7C15ull;
    }
    seeded = true;
}

// The 8 lower-case hex digits of v as the bytes of a word, the first digit
// lowest: the nibbles spread one to a byte, then each made a digit or a
// letter without a branch.
inline std::uint64_t hex8(std::uint32_t v) noexcept {
    std::uint64_t x = v;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFULL;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFULL;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0FULL;
    x = __builtin_bswap64(x);  // the most significant nibble first in memory
    const std::uint64_t letters =
        ((x + 0x0606060606060606ULL) >> 4) & 0x0101010101010101ULL;
    return x + 0x3030303030303030ULL + letters * ('a' - '0' - 10);
}

// v as 16 lower-case hex digits at p; returns the end.
inline char* put_hex(char* p, std::uint64_t v) noexcept {
    const std::uint64_t hi = hex8(static_cast<std::uint32_t>(v >> 32));
    const std::uint64_t lo = hex8(static_cast<std::uint32_t>(v));
    std::memcpy(p, &hi, 8);  // little-endian, as text.hpp requires
    std::memcpy(p + 8, &lo, 8);
    return p + 16;
}

// The attribute rule both OpenTelemetry exports share (python/orvel/export/
// otlp.py writes it for the SDK): bool, int64, float and str as OTLP's typed
// values (their subclasses by value), a non-empty exact list or tuple of one
// of those kinds as an array, an int beyond int64 as its digits, and anything
// else as its repr. One rule, so that a value reads the same in a file as in
// a backend fed through the SDK, whose spans hold only such kinds portably.

enum class AttrKind : unsigned char { other, boolean, integer, real, string };

inline AttrKind kind_of(PyObject* v, long long& x) noexcept {
    if (PyBool_Check(v)) {
        return AttrKind::boolean;
    }
    if (PyLong_Check(v)) {
        int overflow = 0;
        x = PyLong_AsLongLongAndOverflow(v, &overflow);
        return overflow == 0 ? AttrKind::integer : AttrKind::other;
    }
    if (PyFloat_Check(v)) {
        return AttrKind::real;
    }
    return PyUnicode_Check(v) ? AttrKind::string : AttrKind::other;
}

// The kind every item of a non-empty exact list or tuple shares, or other.
inline AttrKind items_kind(PyObject* v) noexcept {
    if (!PyList_CheckExact(v) && !PyTuple_CheckExact(v)) {
        return AttrKind::other;
    }
    PyObject* const* items = PySequence_Fast_ITEMS(v);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
    long long x = 0;
    const AttrKind first = n != 0 ? kind_of(items[0], x) : AttrKind::other;
    for (Py_ssize_t i = 1; i < n && first != AttrKind::other; ++i) {
        if (kind_of(items[i], x) != first) {
            return AttrKind::other;
        }
    }
    return first;
}

// What the recorder writes into a span that an exception closed, as the
// attributes are written: "error" (the type's name), "error.message", and
// whether the span has an "error.type" of its own. Held, since a repr
// written after them may change the dict.
struct Failure {
    py::object kind;
    py::object message;
    bool own_type = false;

    // Whether the span failed: "error" is a non-empty str.
    bool failed() const noexcept {
        return kind && PyUnicode_Check(kind.ptr()) &&
               PyUnicode_GET_LENGTH(kind.ptr()) != 0;
    }

    void see(PyObject* key, PyObject* value) {
        if (!PyUnicode_Check(key)) {
            return;
        }
        switch (PyUnicode_GET_LENGTH(key)) {
            case 5:
                if (PyUnicode_CompareWithASCIIString(key, "error") == 0) {
                    kind = py::reinterpret_borrow<py::object>(value);
                }
                break;
            case 10:
                if (PyUnicode_CompareWithASCIIString(key, "error.type") == 0) {
                    own_type = true;
                }
                break;
            case 13:
                if (PyUnicode_CompareWithASCIIString(key, "error.message") == 0) {
                    message = py::reinterpret_borrow<py::object>(value);
                }
                break;
            default:
                break;
        }
    }
};

// `n` lower-case hex digits as a number (two words for 32), or false; all
// zeros is no id.
inline bool parse_hex(std::string_view text, std::size_t n, std::uint64_t* hi,
                      std::uint64_t* lo) noexcept {
    if (text.size() != n) {
        return false;
    }
    std::uint64_t words[2] = {0, 0};
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        std::uint64_t d = 0;
        if (c >= '0' && c <= '9') {
            d = static_cast<std::uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<std::uint64_t>(c - 'a' + 10);
        } else {
            return false;
        }
        std::uint64_t& w = words[n == 32 && i < 16 ? 0 : 1];
        w = (w << 4) | d;
    }
    if ((words[0] | words[1]) == 0) {
        return false;
    }
    if (hi != nullptr) {
        *hi = words[0];
    }
    *lo = words[1];
    return true;
}

// `n` lower-case hex digits of a str value as a number, or false. Ids that
// trace context put on a node ("trace_id", "span_id", "parent_span_id") are
// written as they are; anything else there is an attribute like any other.
inline bool hex_value(PyObject* extra, PyObject* key, std::size_t n, std::uint64_t* hi,
                      std::uint64_t* lo) {
    PyObject* const v = PyDict_GetItemWithError(extra, key);
    if (v == nullptr) {
        if (PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        return false;
    }
    Py_ssize_t len = 0;
    const char* text = PyUnicode_Check(v) ? PyUnicode_AsUTF8AndSize(v, &len) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    return parse_hex(std::string_view(text, static_cast<std::size_t>(len)), n, hi, lo);
}

inline PyObject* otlp_key(const char* text) {
    PyObject* const s = PyUnicode_InternFromString(text);
    if (s == nullptr) {
        throw py::error_already_set();
    }
    return s;
}

}  // namespace orvel::package::exporting
