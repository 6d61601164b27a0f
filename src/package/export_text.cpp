/*
 * Turns UTF-8 bytes, numbers and Python objects into raw text or JSON by appending to a caller's
 * string. A Python value goes through append_value, which recurses into containers and sends
 * strings to append_text_of and values with no JSON form to append_repr_of; both end in the string
 * writers, which check non-ASCII bytes with utf8_seq. When a Python call fails, its error is
 * cleared and a placeholder appended, so callers get text rather than an error to handle. The
 * pyjson functions follow the same path with slightly different escapes and float text. Functions
 * taking a PyObject need the GIL, and a repr may run arbitrary Python code.
 */
#include "package/export_json.hpp"
#include "package/export_walk.hpp"

#include <cstdio>
#include <cstring>

namespace orvel::package::exporting {

namespace {

// Containers at depths 0 to 31 are expanded; one at depth 32 is written as its repr in a string.
// This also ends the recursion for a list that contains itself.
constexpr int kMaxNesting = 32;

// Length of the well-formed UTF-8 sequence at p (n bytes left), or 0.
std::size_t utf8_seq(const unsigned char* p, std::size_t n) {
    const unsigned char c = p[0];
    if (c < 0x80) {
        return 1;
    }
    std::size_t len = 0;
    // Bounds for the second byte only. Some lead bytes narrow them below to shut out overlong
    // forms, surrogates and code points above U+10FFFF: E0 80 80 fails because 0x80 is under the
    // 0xA0 that E0 demands.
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
        // Stray continuation bytes (80 to BF), the always overlong C0 and C1, and F5 upwards
        // cannot start a sequence.
        return 0;
    }
    // The length test must come first: it keeps p[1] from being read when the text ends in the
    // middle of a sequence.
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

void append_text_of(std::string& out, PyObject* s, bool json);

}  // namespace

// Valid stretches are copied in one append; each byte that starts no valid sequence becomes one
// U+FFFD and scanning resumes at the next byte. So E2 82 41 gives two replacements and then "A".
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

// Same run-copying scheme as append_utf8, stopping also at characters JSON must escape. Valid
// non-ASCII text is copied unescaped.
void append_json_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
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
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += "\\ufffd";
                }
        }
        ++i;
        run = i;
    }
    out.append(s.data() + run, n - run);
    out += '"';
}

namespace {

// The UTF-8 of a str; lone surrogates become backslash escapes. Written as a
// JSON literal when `json`, as raw valid UTF-8 otherwise.
void append_text_of(std::string& out, PyObject* s, bool json) {
    Py_ssize_t len = 0;
    // The UTF-8 buffer belongs to the str object, so it is not freed here and stays valid while s
    // lives. The call fails for a str holding lone surrogates.
    const char* data = PyUnicode_AsUTF8AndSize(s, &len);
    if (data != nullptr) {
        const std::string_view v(data, static_cast<std::size_t>(len));
        if (json) {
            append_json_string(out, v);
        } else {
            out.append(v);
        }
        return;
    }
    PyErr_Clear();
    PyObject* b = PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace");
    if (b == nullptr) {
        PyErr_Clear();
        json ? append_json_string(out, "\xEF\xBF\xBD") : void(out += kReplacement);
        return;
    }
    const std::string_view v(PyBytes_AS_STRING(b),
                             static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
    json ? append_json_string(out, v) : append_utf8(out, v);
    Py_DECREF(b);
}

void append_repr_of(std::string& out, PyObject* obj, bool json) {
    PyObject* r = PyObject_Repr(obj);
    if (r == nullptr) {
        PyErr_Clear();
        std::string shown = "<unrepresentable ";
        shown += Py_TYPE(obj)->tp_name;
        shown += '>';
        json ? append_json_string(out, shown) : append_utf8(out, shown);
        return;
    }
    append_text_of(out, r, json);
    Py_DECREF(r);
}

void append_value(std::string& out, PyObject* v, int depth);

void append_members(std::string& out, PyObject* dict, int depth, std::size_t& count) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        // The count lives with the caller, so commas are placed by members already written,
        // whatever the dict's own position is.
        if (count++ != 0) {
            out += ',';
        }
        if (PyUnicode_Check(key)) {
            append_text_of(out, key, true);
        } else {
            // JSON keys must be strings, so a key such as 1 is written as its quoted repr, "1".
            append_repr_of(out, key, true);
        }
        out += ':';
        append_value(out, value, depth + 1);
    }
}

// True and False are matched by identity ahead of the integer test. The exact type checks send
// subclasses of int, float, list, tuple and dict to the quoted repr at the end, as happens to NaN
// and infinities, which JSON numbers cannot express.
void append_value(std::string& out, PyObject* v, int depth) {
    if (v == Py_None) {
        out += "null";
    } else if (v == Py_True) {
        out += "true";
    } else if (v == Py_False) {
        out += "false";
    } else if (PyUnicode_Check(v)) {
        append_text_of(out, v, true);
    } else if (PyLong_CheckExact(v)) {
        int overflow = 0;
        // An integer beyond long long is reported through overflow without raising, so there is no
        // error to clear. 2**64 then goes out as its bare digits.
        const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow == 0) {
            append_int(out, x);
        } else {
            append_repr_of(out, v, false);  // digits are valid JSON
        }
    } else if (PyFloat_CheckExact(v) && std::isfinite(PyFloat_AS_DOUBLE(v))) {
        // Format 'r' gives the shortest digits that read back as the same double; with no flags
        // 1.0 is written as 1.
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
            append_repr_of(out, v, true);
            return;
        }
        out += '[';
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        // For a list, PySequence_Fast returns the list itself, so an item's repr can shrink it.
        // Reading the size again on each pass keeps the index inside it.
        for (Py_ssize_t i = 0; i < n && i < PySequence_Fast_GET_SIZE(seq); ++i) {
            if (i != 0) {
                out += ',';
            }
            PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
            // The item is borrowed from the sequence; this reference keeps it alive if its own
            // repr removes it from the list.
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
        append_repr_of(out, v, true);
    }
}

}  // namespace

void append_py_text(std::string& out, PyObject* s) { append_text_of(out, s, false); }

void append_repr(std::string& out, PyObject* obj) { append_repr_of(out, obj, false); }

void append_json_value(std::string& out, PyObject* value) {
    append_value(out, value, 0);
}

// Writes the members without braces, so the caller can put them in an object of its own. Returns
// how many were written; anything but a dict writes nothing and gives 0.
std::size_t append_json_members(std::string& out, PyObject* dict) {
    std::size_t count = 0;
    if (PyDict_Check(dict)) {
        append_members(out, dict, 0, count);
    }
    return count;
}

void append_int(std::string& out, long long v) {
    // The longest long long takes 20 characters, 19 digits and a sign.
    char buf[24];
    out.append(buf, static_cast<std::size_t>(put_int(buf, v) - buf));
}

// Writes nanoseconds as microseconds with exactly three decimals, using integers only so that no
// digit is rounded. The buffer is filled from its end: 1234567 gives 1234.567 and -5 gives -0.005.
void append_us(std::string& out, std::int64_t ns) {
    char buf[32];
    char* end = buf + sizeof buf;
    char* p = end;
    const bool neg = ns < 0;
    // Work on the magnitude as unsigned so that INT64_MIN stays representable.
    std::uint64_t m =
        neg ? (~static_cast<std::uint64_t>(ns) + 1) : static_cast<std::uint64_t>(ns);
    for (int i = 0; i < 3; ++i) {
        *--p = static_cast<char>('0' + m % 10);
        m /= 10;
    }
    *--p = '.';
    // Runs at least once, so values below 1000 ns still get a zero before the point.
    do {
        *--p = static_cast<char>('0' + m % 10);
        m /= 10;
    } while (m != 0);
    if (neg) {
        *--p = '-';
    }
    out.append(p, static_cast<std::size_t>(end - p));
}

// ------------------------------------------------ JSON as Python's json writes it

void append_pyjson_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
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
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += kReplacement;
                }
        }
        ++i;
        run = i;
    }
    out.append(s.data() + run, n - run);
    out += '"';
}

void append_pyjson_text(std::string& out, PyObject* s) {
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s, &len);
    if (data != nullptr) {
        append_pyjson_string(out,
                             std::string_view(data, static_cast<std::size_t>(len)));
        return;
    }
    PyErr_Clear();
    // As in append_text_of, lone surrogates survive as visible backslash text, and a second
    // failure leaves a single U+FFFD.
    PyObject* b = PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace");
    if (b == nullptr) {
        PyErr_Clear();
        append_pyjson_string(out, kReplacement);
        return;
    }
    append_pyjson_string(
        out, std::string_view(PyBytes_AS_STRING(b),
                              static_cast<std::size_t>(PyBytes_GET_SIZE(b))));
    Py_DECREF(b);
}

void append_pyjson_repr(std::string& out, PyObject* obj) {
    PyObject* r = PyObject_Repr(obj);
    if (r == nullptr) {
        PyErr_Clear();
        std::string shown = "<unrepresentable ";
        // Gives the type's bare name, while tp_name, the fallback, may carry a module prefix.
        PyObject* name = PyType_GetName(Py_TYPE(obj));
        if (name != nullptr) {
            append_py_text(shown, name);
            Py_DECREF(name);
        } else {
            PyErr_Clear();
            shown += Py_TYPE(obj)->tp_name;
        }
        shown += '>';
        append_pyjson_string(out, shown);
        return;
    }
    append_pyjson_text(out, r);
    Py_DECREF(r);
}

void append_py_float(std::string& out, double v) {
    // The flag keeps whole floats recognisable as floats: 1.0 stays 1.0, where append_value writes
    // 1.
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
