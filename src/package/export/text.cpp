#include "package/export/text.hpp"
#include "package/export/nested_spans.hpp"

#include <cstdio>
#include <cstring>

namespace orvel::package::exporting {

namespace {

constexpr int kMaxNesting = 32;

// Length of the well-formed UTF-8 sequence at p (n bytes left), or 0.
std::size_t utf8_seq(const unsigned char* p, std::size_t n) {
    const unsigned char c = p[0];
    if (c < 0x80) {
        return 1;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;  // no encoded surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (n < len || p[1] < lo || p[1] > hi) {
        return 0;
    }
    for (std::size_t i = 2; i < len; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) {
            return 0;
        }
    }
    return len;
}

constexpr const char* kReplacement = "\xEF\xBF\xBD";

}  // namespace

void append_utf8(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    std::size_t run = 0;  // start of the pending valid run
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = utf8_seq(p + i, n - i);
        if (len != 0) {
            i += len;
            continue;
        }
        out.append(s.data() + run, i - run);
        out += kReplacement;
        ++i;
        run = i;
    }
    out.append(s.data() + run, n - run);
}

void append_json_string(std::string& out, std::string_view s, Json form) {
    static const char* hex = "0123456789abcdef";
    const bool python = form == Json::python;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    out += '"';
    std::size_t i = 0;
    std::size_t run = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t len = utf8_seq(p + i, n - i);
            if (len != 0) {
                i += len;
                continue;
            }
        }
        out.append(s.data() + run, i - run);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (python && (c == '\b' || c == '\f')) {
                    out += c == '\b' ? "\\b" : "\\f";
                } else if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += python ? kReplacement : "\\ufffd";
                }
        }
        ++i;
        run = i;
    }
    out.append(s.data() + run, n - run);
    out += '"';
}

namespace {

// How a text goes out: as valid UTF-8, or as a JSON literal of either form.
enum class As { raw, json, pyjson };

void put_text(std::string& out, std::string_view v, As as, bool valid) {
    if (as != As::raw) {
        append_json_string(out, v, as == As::pyjson ? Json::python : Json::orvel);
    } else if (valid) {
        out.append(v);
    } else {
        append_utf8(out, v);
    }
}

// The UTF-8 of a str; lone surrogates become backslash escapes.
void append_text_of(std::string& out, PyObject* s, As as) {
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s, &len);
    if (data != nullptr) {
        put_text(out, std::string_view(data, static_cast<std::size_t>(len)), as, true);
        return;
    }
    PyErr_Clear();
    PyObject* b = PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace");
    if (b == nullptr) {
        PyErr_Clear();
        put_text(out, kReplacement, as, true);
        return;
    }
    put_text(out,
             std::string_view(PyBytes_AS_STRING(b),
                              static_cast<std::size_t>(PyBytes_GET_SIZE(b))),
             as, false);
    Py_DECREF(b);
}

// repr(obj); one that raises is shown by its type's name: the full tp_name,
// or the bare __name__ where the text must match Python's writer.
void append_repr_of(std::string& out, PyObject* obj, As as) {
    PyObject* r = PyObject_Repr(obj);
    if (r != nullptr) {
        append_text_of(out, r, as);
        Py_DECREF(r);
        return;
    }
    PyErr_Clear();
    std::string shown = "<unrepresentable ";
    PyObject* name = as == As::pyjson ? PyType_GetName(Py_TYPE(obj)) : nullptr;
    if (name != nullptr) {
        append_text_of(shown, name, As::raw);
        Py_DECREF(name);
    } else {
        PyErr_Clear();
        shown += Py_TYPE(obj)->tp_name;
    }
    shown += '>';
    put_text(out, shown, as, false);
}

void append_value(std::string& out, PyObject* v, int depth);

void append_members(std::string& out, PyObject* dict, int depth, std::size_t& count) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (count++ != 0) {
            out += ',';
        }
        if (PyUnicode_Check(key)) {
            append_text_of(out, key, As::json);
        } else {
            append_repr_of(out, key, As::json);
        }
        out += ':';
        append_value(out, value, depth + 1);
    }
}

void append_value(std::string& out, PyObject* v, int depth) {
    if (v == Py_None) {
        out += "null";
    } else if (v == Py_True) {
        out += "true";
    } else if (v == Py_False) {
        out += "false";
    } else if (PyUnicode_Check(v)) {
        append_text_of(out, v, As::json);
    } else if (PyLong_CheckExact(v)) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow == 0) {
            append_int(out, x);
        } else {
            append_repr_of(out, v, As::raw);  // digits are valid JSON
        }
    } else if (PyFloat_CheckExact(v) && std::isfinite(PyFloat_AS_DOUBLE(v))) {
        char* s = PyOS_double_to_string(PyFloat_AS_DOUBLE(v), 'r', 0, 0, nullptr);
        if (s == nullptr) {
            PyErr_Clear();
            out += "null";
        } else {
            out += s;
            PyMem_Free(s);
        }
    } else if (depth < kMaxNesting && (PyList_CheckExact(v) || PyTuple_CheckExact(v))) {
        // A list may change while its items' reprs run; a fast sequence holds it.
        PyObject* seq = PySequence_Fast(v, "");
        if (seq == nullptr) {
            PyErr_Clear();
            append_repr_of(out, v, As::json);
            return;
        }
        out += '[';
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        for (Py_ssize_t i = 0; i < n && i < PySequence_Fast_GET_SIZE(seq); ++i) {
            if (i != 0) {
                out += ',';
            }
            PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
            Py_INCREF(item);
            append_value(out, item, depth + 1);
            Py_DECREF(item);
        }
        out += ']';
        Py_DECREF(seq);
    } else if (depth < kMaxNesting && PyDict_CheckExact(v)) {
        out += '{';
        std::size_t count = 0;
        append_members(out, v, depth, count);
        out += '}';
    } else {
        append_repr_of(out, v, As::json);
    }
}

}  // namespace

void append_py_text(std::string& out, PyObject* s) { append_text_of(out, s, As::raw); }

void append_repr(std::string& out, PyObject* obj) { append_repr_of(out, obj, As::raw); }

void append_json_text(std::string& out, PyObject* s, Json form) {
    append_text_of(out, s, form == Json::python ? As::pyjson : As::json);
}

void append_json_repr(std::string& out, PyObject* obj, Json form) {
    append_repr_of(out, obj, form == Json::python ? As::pyjson : As::json);
}

void append_json_key(std::string& out, PyObject* key, Json form) {
    const As as = form == Json::python ? As::pyjson : As::json;
    if (PyUnicode_Check(key)) {
        append_text_of(out, key, as);
    } else {
        append_repr_of(out, key, as);
    }
}

void append_json_value(std::string& out, PyObject* value) {
    append_value(out, value, 0);
}

std::size_t append_json_members(std::string& out, PyObject* dict) {
    std::size_t count = 0;
    if (PyDict_Check(dict)) {
        append_members(out, dict, 0, count);
    }
    return count;
}

namespace {

// The length of the whitespace character that ends s[0, end) (Python's
// str.isspace, less the line breaks collapsed_frame has already replaced),
// or 0.
std::size_t whitespace_before(std::string_view s, std::size_t end) noexcept {
    const auto at = [&](std::size_t back) {
        return static_cast<unsigned char>(s[end - back]);
    };
    if (end >= 1 && (at(1) == ' ' || at(1) == '\t' || at(1) == 0x1F)) {
        return 1;
    }
    if (end >= 2 && at(2) == 0xC2 && at(1) == 0xA0) {
        return 2;  // U+00A0
    }
    if (end < 3) {
        return 0;
    }
    const unsigned a = at(3);
    const unsigned b = at(2);
    const unsigned c = at(1);
    const bool space =
        (a == 0xE1 && b == 0x9A && c == 0x80) ||               // U+1680
        (a == 0xE2 && b == 0x80 && c >= 0x80 && c <= 0x8A) ||  // U+2000-200A
        (a == 0xE2 && b == 0x80 && c == 0xAF) ||               // U+202F
        (a == 0xE2 && b == 0x81 && c == 0x9F) ||               // U+205F
        (a == 0xE3 && b == 0x80 && c == 0x80);                 // U+3000
    return space ? 3 : 0;
}

}  // namespace

std::string_view rewrite_frame(std::string_view name, std::string& scratch) {
    std::size_t end = name.size();
    while (end > 0 &&
           ((name[end - 1] >= '0' && name[end - 1] <= '9') || name[end - 1] == '.')) {
        --end;
    }
    if (end > 0 && name[end - 1] == ' ' && plain_frame(name.substr(0, end))) {
        // Printable ASCII whose only fault is the gap before its number (the
        // common case: "retry 3"), put together without the general pass.
        scratch.assign(name.data(), end - 1);
        scratch += "\xC2\xB7";
        scratch.append(name.data() + end, name.size() - end);
        return scratch;
    }
    scratch.clear();
    append_utf8(scratch, name);
    // Every replacement is no longer than what it replaces, so the text is
    // rewritten in place.
    std::size_t w = 0;
    const std::size_t n = scratch.size();
    for (std::size_t r = 0; r < n;) {
        const auto c = static_cast<unsigned char>(scratch[r]);
        std::size_t len = 1;
        char out = scratch[r];
        if (c == ';') {
            out = ':';
        } else if (c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
                   (c >= 0x1C && c <= 0x1E)) {
            out = ' ';
        } else if (c == 0xC2 && r + 1 < n &&
                   static_cast<unsigned char>(scratch[r + 1]) == 0x85) {
            out = ' ';  // U+0085
            len = 2;
        } else if (c == 0xE2 && r + 2 < n &&
                   static_cast<unsigned char>(scratch[r + 1]) == 0x80 &&
                   (static_cast<unsigned char>(scratch[r + 2]) == 0xA8 ||
                    static_cast<unsigned char>(scratch[r + 2]) == 0xA9)) {
            out = ' ';  // U+2028, U+2029
            len = 3;
        }
        if (len == 1 && out == scratch[r]) {
            scratch[w++] = scratch[r++];
            continue;
        }
        scratch[w++] = out;
        r += len;
    }
    scratch.resize(w);
    std::size_t i = w;
    bool digit = false;
    while (i > 0 && ((scratch[i - 1] >= '0' && scratch[i - 1] <= '9') ||
                     scratch[i - 1] == '.')) {
        digit = digit || scratch[i - 1] != '.';
        --i;
    }
    if (digit) {
        if (const std::size_t len = whitespace_before(scratch, i)) {
            scratch.replace(i - len, len, "\xC2\xB7");
        }
    }
    return scratch;
}

void append_int(std::string& out, long long v) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(put_int(buf, v) - buf));
}

void append_py_float(std::string& out, double v) {
    char* s = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (s == nullptr) {
        PyErr_Clear();
        out += "0.0";
        return;
    }
    out += s;
    PyMem_Free(s);
}

}  // namespace orvel::package::exporting
