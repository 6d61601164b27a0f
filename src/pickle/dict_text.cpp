#include "pickle/dict_text.hpp"

#include "pickle/record_text.hpp"

#include <cstddef>
#include <cstring>

namespace orvel {

namespace {

// Containers nested deeper than this go through str(). It also ends the walk
// of a container that holds itself, whose str() writes "[...]" or "{...}".
constexpr int kMaxDepth = 16;

constexpr char kHex[] = "0123456789abcdef";

enum class Kind : unsigned char { Dict, List, Tuple };

struct Frame {
    PyObject* obj;  // borrowed: no Python code runs while the text is written
    Py_ssize_t pos;
    Py_ssize_t written;
    Kind kind;
};

// The text and the code-point count grow together: every byte written is a
// code point of its own except the continuation bytes of the non-ASCII
// characters that repr keeps as they are, counted in `wide`.
struct Writer {
    std::string& out;
    std::size_t wide = 0;
};

void append_escape(std::string& out, char tag, Py_UCS4 ch, int digits) {
    char buf[10];
    buf[0] = '\\';
    buf[1] = tag;
    for (int i = digits - 1; i >= 0; --i) {
        buf[2 + i] = kHex[ch & 0xf];
        ch >>= 4;
    }
    out.append(buf, static_cast<std::size_t>(2 + digits));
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
    w.out.append(buf, n);
    w.wide += n - 1;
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
    if (PyUnicode_IS_ASCII(s)) {
        const char* const p = static_cast<const char*>(PyUnicode_DATA(s));
        bool plain = true;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(p[i]);
            if (c < 0x20 || c == 0x7f || c == '\'' || c == '\\') {
                plain = false;
                break;
            }
        }
        if (plain) {
            w.out += '\'';
            w.out.append(p, static_cast<std::size_t>(n));
            w.out += '\'';
            return true;
        }
    }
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
    std::string& out = w.out;
    out += static_cast<char>(quote);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch == quote || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch == '\t') {
            out += "\\t";
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch < 0x20 || ch == 0x7f) {
            append_escape(out, 'x', ch, 2);
        } else if (ch < 0x7f) {
            out += static_cast<char>(ch);
        } else if (Py_UNICODE_ISPRINTABLE(ch)) {
            append_utf8(w, ch);
        } else if (ch <= 0xff) {
            append_escape(out, 'x', ch, 2);
        } else if (ch <= 0xffff) {
            append_escape(out, 'u', ch, 4);
        } else {
            append_escape(out, 'U', ch, 8);
        }
    }
    out += static_cast<char>(quote);
    return true;
}

bool write_int(Writer& w, PyObject* v) {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow == 0) {
        append_signed(w.out, x);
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
        w.out.append(digits, static_cast<std::size_t>(size));
    } else {
        PyErr_Clear();
    }
    Py_DECREF(text);
    return digits != nullptr;
}

// Writes a scalar key or value; false for anything else.
bool write_scalar(Writer& w, PyObject* v) {
    if (PyUnicode_CheckExact(v)) {
        return write_str(w, v);
    }
    if (PyLong_CheckExact(v)) {
        return write_int(w, v);
    }
    if (v == Py_None) {
        w.out += "None";
        return true;
    }
    if (v == Py_True) {
        w.out += "True";
        return true;
    }
    if (v == Py_False) {
        w.out += "False";
        return true;
    }
    if (PyFloat_CheckExact(v)) {
        append_float_repr(w.out, PyFloat_AS_DOUBLE(v));
        return true;
    }
    return false;
}

bool write_dict(Writer& w, PyObject* top) {
    Frame stack[kMaxDepth];
    int depth = 0;
    stack[depth++] = Frame{top, 0, 0, Kind::Dict};
    w.out += '{';
    while (depth > 0) {
        Frame& f = stack[depth - 1];
        PyObject* item = nullptr;
        if (f.kind == Kind::Dict) {
            PyObject* key = nullptr;
            if (!PyDict_Next(f.obj, &f.pos, &key, &item)) {
                w.out += '}';
                --depth;
                continue;
            }
            if (f.written++ > 0) {
                w.out += ", ";
            }
            if (!write_scalar(w, key)) {
                return false;
            }
            w.out += ": ";
        } else {
            const bool list = f.kind == Kind::List;
            const Py_ssize_t size = list ? PyList_GET_SIZE(f.obj) : PyTuple_GET_SIZE(f.obj);
            if (f.pos >= size) {
                if (!list && size == 1) {
                    w.out += ',';
                }
                w.out += list ? ']' : ')';
                --depth;
                continue;
            }
            if (f.pos > 0) {
                w.out += ", ";
            }
            item = list ? PyList_GET_ITEM(f.obj, f.pos) : PyTuple_GET_ITEM(f.obj, f.pos);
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
        if (depth == kMaxDepth) {
            return false;
        }
        stack[depth++] = Frame{item, 0, 0, kind};
        w.out += open;
    }
    return true;
}

}  // namespace

bool append_plain_dict_text(std::string& out, PyObject* d) {
    if (!PyDict_CheckExact(d)) {
        return false;
    }
    const std::size_t mark = out.size();
    Writer w{out};
    if (!write_dict(w, d)) {
        out.resize(mark);
        return false;
    }
    // The count goes before the text; it is known only once the text is.
    char buf[24];
    const std::size_t count = out.size() - mark - w.wide;
    char* p = buf + sizeof buf;
    *--p = '#';
    std::size_t c = count;
    do {
        *--p = static_cast<char>('0' + c % 10);
        c /= 10;
    } while (c != 0);
    out.insert(mark, p, static_cast<std::size_t>(buf + sizeof buf - p));
    return true;
}

}  // namespace orvel
