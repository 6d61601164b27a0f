#include "pickle/dict_text.hpp"

#include "util/cpython.hpp"

#include "pickle/record_text.hpp"
#include "pickle/text_buffer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvel {

namespace {

// Containers nested deeper than this go through str(). It also ends the walk
// of a container that holds itself, whose str() writes "[...]" or "{...}".
constexpr int kMaxContainerDepth = 16;

constexpr char kHex[] = "0123456789abcdef";

// The ASCII bytes that repr copies as they are between single quotes.
constexpr auto kCopied = [] {
    std::array<bool, 256> copied{};
    for (int c = 0x20; c < 0x7f; ++c) {
        copied[static_cast<std::size_t>(c)] = c != '\'' && c != '\\';
    }
    return copied;
}();

using cpython::DictAnyEntry;
using cpython::DictStrEntry;

// PyDict_Next, read in place for a combined table; a split table (an instance
// dict) goes through PyDict_Next.
inline bool dict_next(PyObject* d, Py_ssize_t* pos, PyObject** key, PyObject** value) {
    const cpython::DictEntries t = cpython::dict_entries(d);
    if (t.first == nullptr) {
        return PyDict_Next(d, pos, key, value) != 0;
    }
    const Py_ssize_t n = t.count;
    Py_ssize_t i = *pos;
    if (i < 0) {
        return false;
    }
    if (t.str_keys) {
        const auto* const e = static_cast<const DictStrEntry*>(t.first);
        for (; i < n; ++i) {
            if (e[i].value != nullptr) {
                *key = e[i].key;
                *value = e[i].value;
                *pos = i + 1;
                return true;
            }
        }
    } else {
        const auto* const e = static_cast<const DictAnyEntry*>(t.first);
        for (; i < n; ++i) {
            if (e[i].value != nullptr) {
                *key = e[i].key;
                *value = e[i].value;
                *pos = i + 1;
                return true;
            }
        }
    }
    *pos = i;
    return false;
}

}  // namespace

void prefetch_dict_keys(PyObject* d) noexcept {
    if (d == nullptr || !PyDict_CheckExact(d)) {
        return;
    }
    const char* const keys = static_cast<const char*>(cpython::dict_keys_block(d));
    __builtin_prefetch(keys);
    __builtin_prefetch(keys + 64);
}

void prefetch_dict_items(PyObject* d) noexcept {
    if (d == nullptr || !PyDict_CheckExact(d)) {
        return;
    }
    const cpython::DictEntries t = cpython::dict_entries(d);
    if (t.first == nullptr || !t.str_keys) {
        return;
    }
    const auto* const e = static_cast<const DictStrEntry*>(t.first);
    const Py_ssize_t n = std::min<Py_ssize_t>(t.count, 4);
    for (Py_ssize_t i = 0; i < n; ++i) {
        __builtin_prefetch(e[i].key);
        __builtin_prefetch(e[i].value);
    }
}

namespace {

enum class Kind : unsigned char { Dict, List, Tuple };

// Whether any of the eight ASCII bytes in `x` is one repr does not copy as it
// is: below a space, DEL, a single quote or a backslash. For bytes below 0x80,
// b - n sets a byte's top bit exactly when b < n, and a borrow only spreads
// from a byte that already matched, so the top bits tell "any" exactly.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

constexpr bool needs_rules(std::uint64_t x) noexcept {
    const std::uint64_t below_space = x - kOnes * 0x20;
    const std::uint64_t del = (x ^ (kOnes * 0x7f)) - kOnes;
    const std::uint64_t quote = (x ^ (kOnes * '\'')) - kOnes;
    const std::uint64_t backslash = (x ^ (kOnes * '\\')) - kOnes;
    return ((below_space | del | quote | backslash) & kHighs) != 0;
}

struct Frame {
    PyObject* obj;  // borrowed: no Python code runs while the text is written
    Py_ssize_t pos;
    Py_ssize_t written;
    Kind kind;
};

// Writes into the record's own buffer, straight after the room left for the
// count. The count grows with the text: every byte is a code point of its own
// except the continuation bytes of the non-ASCII characters that repr keeps
// as they are, counted in `wide`.
struct Writer {
    TextBuffer& out;
    std::size_t wide = 0;

    char* room(std::size_t n) { return out.room(n); }
    void commit(char* end) noexcept { out.commit(end); }
    void put(char c) { out.put(c); }
    void put(const char* p, std::size_t n) { out.put(p, n); }
    template <std::size_t N>
    void put(const char (&lit)[N]) {
        out.put(lit, N - 1);
    }
};

void append_escape(Writer& w, char tag, Py_UCS4 ch, int digits) {
    char buf[10];
    buf[0] = '\\';
    buf[1] = tag;
    for (int i = digits - 1; i >= 0; --i) {
        buf[2 + i] = kHex[ch & 0xf];
        ch >>= 4;
    }
    w.put(buf, static_cast<std::size_t>(2 + digits));
}

void append_utf8(Writer& w, Py_UCS4 ch) {
    char buf[4];
    std::size_t n = 0;
    if (ch < 0x800) {
        buf[0] = static_cast<char>(0xc0 | (ch >> 6));
        buf[1] = static_cast<char>(0x80 | (ch & 0x3f));
        n = 2;
    } else if (ch < 0x10000) {
        buf[0] = static_cast<char>(0xe0 | (ch >> 12));
        buf[1] = static_cast<char>(0x80 | ((ch >> 6) & 0x3f));
        buf[2] = static_cast<char>(0x80 | (ch & 0x3f));
        n = 3;
    } else {
        buf[0] = static_cast<char>(0xf0 | (ch >> 18));
        buf[1] = static_cast<char>(0x80 | ((ch >> 12) & 0x3f));
        buf[2] = static_cast<char>(0x80 | ((ch >> 6) & 0x3f));
        buf[3] = static_cast<char>(0x80 | (ch & 0x3f));
        n = 4;
    }
    w.put(buf, n);
    w.wide += n - 1;
}

// Where the common items are written: the end of the text and of the room
// kept in locals, since every byte stored through a char pointer would
// otherwise make the compiler reload the buffer's fields. `sync` hands the
// text back to the buffer before anything else writes to it.
struct Cursor {
    TextBuffer& out;
    char* p;
    char* lim;

    explicit Cursor(TextBuffer& o) : out(o), p(o.room(0)), lim(o.limit()) {}
    char* ensure(std::size_t n) {
        if (static_cast<std::size_t>(lim - p) < n) {
            out.commit(p);
            p = out.room(n);
            lim = out.limit();
        }
        return p;
    }
    void sync() noexcept { out.commit(p); }
    void resume() noexcept {
        p = out.data() + out.size();
        lim = out.limit();
    }
};

// The items most dicts hold, written in line: an ASCII str that needs no
// escape and an int of one digit. False with nothing written for anything
// else, which then takes the full rules below.
[[gnu::always_inline]] inline bool write_common(Cursor& c, PyObject* v) {
    if (PyUnicode_CheckExact(v)) {
        if (!PyUnicode_IS_COMPACT_ASCII(v)) {
            return false;
        }
        // Copy and check in one pass, a word at a time; the end moves only
        // once the whole text is checked, so bytes past it may be written.
        const auto* const p = static_cast<const unsigned char*>(PyUnicode_DATA(v));
        const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(v));
        char* const q = c.ensure(n + 10);
        q[0] = '\'';
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t x;
            std::memcpy(&x, p + i, 8);
            if (needs_rules(x)) {
                return false;
            }
            std::memcpy(q + 1 + i, &x, 8);
        }
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if (i < n) {
            // The last 1 to 7 bytes, read as the word that ends with them.
            // What lies before them is the text's own or the object's header
            // (a str's characters follow its header in the same block), and
            // is replaced by letters before the check.
            const std::size_t rest = n - i;
            std::uint64_t x;
            std::memcpy(&x, p + n - 8, 8);
            x = (x >> (8 * (8 - rest))) | (kOnes * 'a' << (8 * rest));
            if (needs_rules(x)) {
                return false;
            }
            std::memcpy(q + 1 + i, &x, 8);
        }
#else
        for (; i < n; ++i) {
            if (!kCopied[p[i]]) {
                return false;
            }
            q[i + 1] = static_cast<char>(p[i]);
        }
#endif
        q[n + 1] = '\'';
        c.p = q + n + 2;
        return true;
    }
    // Ints of one digit hold their value in place; no call needed.
    bool negative = false;
    std::uint32_t digit = 0;
    if (PyLong_CheckExact(v) && cpython::long_one_digit(v, negative, digit)) {
        char* p = c.ensure(16);
        if (negative) {
            *p++ = '-';
        }
        c.p = std::to_chars(p, p + 15, digit).ptr;
        return true;
    }
    return false;
}

// repr(s) by unicode_repr's rule: single quotes unless the text holds a
// single quote and no double quote; the chosen quote, backslash, \t \n \r
// escaped; other ASCII controls and DEL as \xNN; non-ASCII characters kept
// when printable, else \xNN, \uNNNN or \UNNNNNNNN by size.
bool write_str(Writer& w, PyObject* s) {
    if (PyUnicode_READY(s) < 0) {
        PyErr_Clear();
        return false;
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* const data = PyUnicode_DATA(s);
    bool squote = false;
    bool dquote = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        squote |= ch == '\'';
        dquote |= ch == '"';
    }
    const Py_UCS4 quote = squote && !dquote ? '"' : '\'';
    w.put(static_cast<char>(quote));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch == quote || ch == '\\') {
            w.put('\\');
            w.put(static_cast<char>(ch));
        } else if (ch == '\t') {
            w.put("\\t");
        } else if (ch == '\n') {
            w.put("\\n");
        } else if (ch == '\r') {
            w.put("\\r");
        } else if (ch < 0x20 || ch == 0x7f) {
            append_escape(w, 'x', ch, 2);
        } else if (ch < 0x7f) {
            w.put(static_cast<char>(ch));
        } else if (Py_UNICODE_ISPRINTABLE(ch)) {
            append_utf8(w, ch);
        } else if (ch <= 0xff) {
            append_escape(w, 'x', ch, 2);
        } else if (ch <= 0xffff) {
            append_escape(w, 'u', ch, 4);
        } else {
            append_escape(w, 'U', ch, 8);
        }
    }
    w.put(static_cast<char>(quote));
    return true;
}

bool write_int(Writer& w, PyObject* v) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow == 0) {
        char* const p = w.room(24);
        w.commit(std::to_chars(p, p + 24, x).ptr);
        return true;
    }
    // An exact int's repr is the interpreter's own decimal writer and runs no
    // Python code. It refuses ints past the digit limit; str() of the dict
    // then raises the same error.
    PyObject* const text = PyObject_Repr(v);
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t size = 0;
    const char* const digits = PyUnicode_AsUTF8AndSize(text, &size);
    if (digits != nullptr) {
        w.put(digits, static_cast<std::size_t>(size));
    } else {
        PyErr_Clear();
    }
    Py_DECREF(text);
    return digits != nullptr;
}

// Writes a scalar key or value that write_common did not; false for anything
// else. Kept out of line so that the loops stay small.
[[gnu::noinline]] bool write_rare_scalar(Writer& w, PyObject* v) {
    if (PyUnicode_CheckExact(v)) {
        return write_str(w, v);
    }
    if (PyLong_CheckExact(v)) {
        return write_int(w, v);
    }
    if (v == Py_None) {
        w.put("None");
        return true;
    }
    if (v == Py_True) {
        w.put("True");
        return true;
    }
    if (v == Py_False) {
        w.put("False");
        return true;
    }
    if (PyFloat_CheckExact(v)) {
        append_float_repr(w.out, PyFloat_AS_DOUBLE(v));
        return true;
    }
    return false;
}

[[gnu::always_inline]] inline bool write_scalar(Writer& w, PyObject* v) {
    Cursor c(w.out);
    if (write_common(c, v)) {
        c.sync();
        return true;
    }
    return write_rare_scalar(w, v);
}

// A scalar through the cursor: the common items in line, the rest through
// the full rules with the text handed back and forth.
[[gnu::always_inline]] inline bool write_scalar(Cursor& c, Writer& w, PyObject* v) {
    if (write_common(c, v)) {
        return true;
    }
    c.sync();
    const bool ok = write_rare_scalar(w, v);
    c.resume();
    return ok;
}

enum class Flat : unsigned char { Written, Nested, Refused };

// The dict most extras are: a combined table of str keys whose values are
// scalars, written in one loop over its entries. Stops, with part of the text
// written, at the first container (Nested: the caller starts over with
// write_dict) or at an object no writer here takes (Refused: write_dict would
// refuse it too, so the caller goes straight to str()).
Flat write_flat_dict(Writer& w, PyObject* d) {
    const cpython::DictEntries t = cpython::dict_entries(d);
    if (t.first == nullptr || !t.str_keys) {
        return Flat::Nested;
    }
    const auto* const e = static_cast<const DictStrEntry*>(t.first);
    const Py_ssize_t n = t.count;
    // A value of a type no writer here takes sends the dict to str() before
    // anything is written: the check reads the types of values that are
    // about to be read anyway, and a dict that falls back costs no more than
    // str() alone.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* const value = e[i].value;
        if (value == nullptr) {
            continue;
        }
        const PyTypeObject* const t = Py_TYPE(value);
        if (t != &PyUnicode_Type && t != &PyLong_Type && t != &PyBool_Type &&
            t != &PyFloat_Type && value != Py_None && t != &PyDict_Type &&
            t != &PyList_Type && t != &PyTuple_Type) {
            return Flat::Refused;
        }
    }
    Cursor c(w.out);
    *c.ensure(1) = '{';
    ++c.p;
    bool first = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* const value = e[i].value;
        if (value == nullptr) {
            continue;
        }
        if (!first) {
            std::memcpy(c.ensure(2), ", ", 2);
            c.p += 2;
        }
        first = false;
        if (!write_scalar(c, w, e[i].key)) {
            c.sync();
            return Flat::Refused;
        }
        std::memcpy(c.ensure(2), ": ", 2);
        c.p += 2;
        if (!write_scalar(c, w, value)) {
            c.sync();
            const bool nested = PyDict_CheckExact(value) || PyList_CheckExact(value) ||
                                PyTuple_CheckExact(value);
            return nested ? Flat::Nested : Flat::Refused;
        }
    }
    *c.ensure(1) = '}';
    ++c.p;
    c.sync();
    return Flat::Written;
}

bool write_dict(Writer& w, PyObject* top) {
    Frame stack[kMaxContainerDepth];
    int depth = 0;
    stack[depth++] = Frame{top, 0, 0, Kind::Dict};
    w.put('{');
    while (depth > 0) {
        Frame& f = stack[depth - 1];
        PyObject* item = nullptr;
        if (f.kind == Kind::Dict) {
            PyObject* key = nullptr;
            if (!dict_next(f.obj, &f.pos, &key, &item)) {
                w.put('}');
                --depth;
                continue;
            }
            if (f.written++ > 0) {
                w.put(", ");
            }
            if (!write_scalar(w, key)) {
                return false;
            }
            w.put(": ");
        } else {
            const bool list = f.kind == Kind::List;
            const Py_ssize_t size =
                list ? PyList_GET_SIZE(f.obj) : PyTuple_GET_SIZE(f.obj);
            if (f.pos >= size) {
                if (!list && size == 1) {
                    w.put(',');
                }
                w.put(list ? ']' : ')');
                --depth;
                continue;
            }
            if (f.pos > 0) {
                w.put(", ");
            }
            item =
                list ? PyList_GET_ITEM(f.obj, f.pos) : PyTuple_GET_ITEM(f.obj, f.pos);
            ++f.pos;
        }
        if (write_scalar(w, item)) {
            continue;
        }
        Kind kind;
        char open;
        if (PyDict_CheckExact(item)) {
            kind = Kind::Dict;
            open = '{';
        } else if (PyList_CheckExact(item)) {
            kind = Kind::List;
            open = '[';
        } else if (PyTuple_CheckExact(item)) {
            kind = Kind::Tuple;
            open = '(';
        } else {
            return false;
        }
        if (depth == kMaxContainerDepth) {
            return false;
        }
        stack[depth++] = Frame{item, 0, 0, kind};
        w.put(open);
    }
    return true;
}

// Digits left in front of the text for its count; a count of another length
// moves the text once it is written.
constexpr std::size_t kCountGuess = 2;

std::size_t decimal_digits(std::size_t v) noexcept {
    if (v < 100) {
        return v < 10 ? 1 : 2;
    }
    std::size_t n = 3;
    for (v /= 1000; v != 0; v /= 10) {
        ++n;
    }
    return n;
}

}  // namespace

bool append_plain_dict_text(TextBuffer& out, PyObject* d) {
    if (!PyDict_CheckExact(d)) {
        return false;
    }
    const std::size_t start = out.size();
    out.commit(out.room(kCountGuess + 1) + kCountGuess + 1);
    const std::size_t text_at = start + kCountGuess + 1;
    Writer w{out};
    const Flat flat = write_flat_dict(w, d);
    if (flat != Flat::Written) {
        out.truncate(text_at);
        w.wide = 0;
        if (flat == Flat::Refused || !write_dict(w, d)) {
            out.truncate(start);
            return false;
        }
    }
    const std::size_t bytes = out.size() - text_at;
    std::size_t count = bytes - w.wide;
    const std::size_t digits = decimal_digits(count);
    if (digits != kCountGuess) {
        out.room(digits);  // may move the buffer: no pointer is held across it
        char* const base = out.data();
        std::memmove(base + start + digits + 1, base + text_at, bytes);
        out.truncate(start + digits + 1 + bytes);
    }
    char* p = out.data() + start + digits;
    *p = '#';
    if (count < 100) {
        p[-1] = static_cast<char>('0' + count % 10);
        if (count >= 10) {
            p[-2] = static_cast<char>('0' + count / 10);
        }
        return true;
    }
    do {
        *--p = static_cast<char>('0' + count % 10);
        count /= 10;
    } while (count != 0);
    return true;
}

bool append_plain_dict_str(std::string& out, PyObject* d) {
    if (!PyDict_CheckExact(d)) {
        return false;
    }
    TextBuffer text(TextBuffer::Backing::Heap);
    Writer w{text};
    if (!write_dict(w, d)) {
        return false;
    }
    out.append(text.data(), text.size());
    return true;
}

}  // namespace orvel
