// OTLP/JSON spans: each node a span of the trace its top-level node starts,
// its parent's span as parent. Written as Python's json module writes the same
// document (compact separators, non-ASCII kept), so that a line is the same
// bytes whichever writer made it.
#include "package/export/formats.hpp"

#include "package/export/text.hpp"
#include "util/python.hpp"

#include <pthread.h>

#include <cstring>
#include <random>

namespace orvel::package::exporting {

namespace {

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

IdSource ids;  // used with the GIL held

void IdSource::seed() {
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
char* put_hex(char* p, std::uint64_t v) noexcept {
    const std::uint64_t hi = hex8(static_cast<std::uint32_t>(v >> 32));
    const std::uint64_t lo = hex8(static_cast<std::uint32_t>(v));
    std::memcpy(p, &hi, 8);  // little-endian, as text.hpp requires
    std::memcpy(p + 8, &lo, 8);
    return p + 16;
}

constexpr int kOtlpNesting = 16;

void base64(std::string& out, const unsigned char* p, std::size_t n) {
    static const char* table =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto at = [p](std::size_t i) { return static_cast<std::uint32_t>(p[i]); };
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (n - i == 1) {
        const std::uint32_t v = at(i) << 16;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
}

void any_value(std::string& out, PyObject* v, int depth);

// `{"key":K,"value":V}` for a key that is a str, or else its repr.
void key_value(std::string& out, PyObject* key, PyObject* value, int depth) {
    out += "{\"key\":";
    append_json_key(out, key, Json::python);
    out += ",\"value\":";
    any_value(out, value, depth);
    out += '}';
}

// The members of `dict` as KeyValues, comma separated; whether there were any.
// Each key and value is held while it is written: a repr may change the dict.
bool key_values(std::string& out, PyObject* dict, int depth) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool any = false;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (any) {
            out += ',';
        }
        any = true;
        const auto held_key = py::reinterpret_borrow<py::object>(key);
        const auto held_value = py::reinterpret_borrow<py::object>(value);
        key_value(out, key, value, depth);
    }
    return any;
}

// An AnyValue: bool, int64, double, string, bytes, array and key-value list
// typed as themselves, None as an empty value, anything else as its repr.
void any_value(std::string& out, PyObject* v, int depth) {
    if (PyBool_Check(v)) {
        out += v == Py_True ? "{\"boolValue\":true}" : "{\"boolValue\":false}";
    } else if (PyLong_Check(v)) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow == 0 && !(x == -1 && PyErr_Occurred())) {
            out += "{\"intValue\":\"";
            if (PyLong_CheckExact(v)) {
                append_int(out, x);
            } else {
                PyObject* s = PyObject_Str(v);
                if (s == nullptr) {
                    throw py::error_already_set();
                }
                std::string text;
                append_py_text(text, s);
                Py_DECREF(s);
                // Written inside the quotes already opened: escape, drop quotes.
                std::string lit;
                append_json_string(lit, text, Json::python);
                out.append(lit, 1, lit.size() - 2);
            }
            out += "\"}";
        } else {
            PyErr_Clear();
            out += "{\"stringValue\":";
            append_json_repr(out, v, Json::python);
            out += '}';
        }
    } else if (PyFloat_Check(v)) {
        const double d = PyFloat_AsDouble(v);
        out += "{\"doubleValue\":";
        if (std::isfinite(d)) {
            append_py_float(out, d);
        } else {
            out +=
                std::isnan(d) ? "\"NaN\"" : (d > 0 ? "\"Infinity\"" : "\"-Infinity\"");
        }
        out += '}';
    } else if (PyUnicode_Check(v)) {
        out += "{\"stringValue\":";
        append_json_text(out, v, Json::python);
        out += '}';
    } else if (PyBytes_Check(v) || PyByteArray_Check(v)) {
        const bool b = PyBytes_Check(v);
        const auto* p = reinterpret_cast<const unsigned char*>(
            b ? PyBytes_AS_STRING(v) : PyByteArray_AS_STRING(v));
        const auto n =
            static_cast<std::size_t>(b ? PyBytes_GET_SIZE(v) : PyByteArray_GET_SIZE(v));
        out += "{\"bytesValue\":\"";
        base64(out, p, n);
        out += "\"}";
    } else if (v == Py_None) {
        out += "{}";
    } else if (depth < kOtlpNesting && (PyList_Check(v) || PyTuple_Check(v))) {
        // A list may change while its items' reprs run; a fast sequence holds it.
        const auto seq = steal_or_throw(PySequence_Fast(v, ""));
        out += "{\"arrayValue\":{\"values\":[";
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
            if (i != 0) {
                out += ',';
            }
            const auto item = py::reinterpret_borrow<py::object>(
                PySequence_Fast_GET_ITEM(seq.ptr(), i));
            any_value(out, item.ptr(), depth + 1);
        }
        out += "]}}";
    } else if (depth < kOtlpNesting && PyDict_Check(v)) {
        out += "{\"kvlistValue\":{\"values\":[";
        key_values(out, v, depth + 1);
        out += "]}}";
    } else {
        out += "{\"stringValue\":";
        append_json_repr(out, v, Json::python);
        out += '}';
    }
}

// Track attributes up to this long are written with the span in one buffer.
constexpr std::size_t kShortAttrs = 512;

struct OtlpWriter {
    std::string& out;
    std::string_view track_attrs;  // ,{"key":"thread.id",...},{...thread.name}
    BytesOut* spill;
    std::size_t count = 0;
    std::uint64_t trace_hi = 0;
    std::uint64_t trace_lo = 0;
    std::vector<std::uint64_t>& parents;  // span ids of the open ancestors

    void enter(const Span& s) {
        if (s.depth == 0) {
            trace_hi = ids.next();
            trace_lo = ids.next();
            if ((trace_hi | trace_lo) == 0) {
                trace_lo = 1;
            }
        }
        parents.resize(s.depth);
        const std::uint64_t parent = s.depth != 0 ? parents.back() : 0;
        const std::uint64_t id = ids.nonzero();
        parents.push_back(id);
        // The span is put together on the stack when its name needs no
        // escaping (nearly always): up to its attributes, and with no
        // attributes of its own also the track's and the rest, then appended
        // whole.
        const std::string_view name = node_name(*s.node);
        char head[448 + kShortAttrs];  // the span up to its attributes, the tail
        char* p = head;
        if (count != 0) {
            *p++ = ',';
        }
        p = put(p, "{\"traceId\":\"");
        p = put_hex(p, trace_hi);
        p = put_hex(p, trace_lo);
        p = put(p, "\",\"spanId\":\"");
        p = put_hex(p, id);
        p = put(p, "\",\"name\":");
        if (plain_name(name)) {
            *p++ = '"';
            p = put(p, name);
            *p++ = '"';
        } else {
            out.append(head, static_cast<std::size_t>(p - head));
            append_json_string(out, name, Json::python);
            p = head;
        }
        p = put(p, ",\"kind\":1,\"startTimeUnixNano\":\"");
        p = put_int(p, s.start);
        p = put(p, "\",\"endTimeUnixNano\":\"");
        p = put_int(p, s.end);
        p = put(p, "\",\"attributes\":[");
        PyObject* const extra = node_extra(*s.node);
        if (extra == nullptr && track_attrs.size() <= kShortAttrs) {
            // No attributes of its own, which is most spans: the track's and
            // the rest go on in the same buffer, and out in one append.
            p = put(p, track_attrs.substr(1));
            p = put_tail(p, s, parent);
            out.append(head, static_cast<std::size_t>(p - head));
            ++count;
            spill_if_full();
            return;
        }
        out.append(head, static_cast<std::size_t>(p - head));
        const bool any = extra != nullptr && key_values(out, extra, 0);
        out += any ? track_attrs : track_attrs.substr(1);
        p = put_tail(head, s, parent);
        out.append(head, static_cast<std::size_t>(p - head));
        ++count;
        spill_if_full();
    }

    // What follows the attributes of their own and the track's.
    static char* put_tail(char* p, const Span& s, std::uint64_t parent) noexcept {
        if (s.open) {
            p = put(p,
                    ",{\"key\":\"orvel.unfinished\",\"value\":{\"boolValue\":true}}");
        }
        p = put(p, "],\"status\":{}");
        if (parent != 0) {
            p = put(p, ",\"parentSpanId\":\"");
            p = put_hex(p, parent);
            *p++ = '"';
        }
        *p++ = '}';
        return p;
    }

    void spill_if_full() {
        if (spill != nullptr && out.size() >= kSpillAt) {
            spill->append(out);
            out.clear();
        }
    }

    void leave(const Span&) {}
};

}  // namespace

std::size_t otlp_spans(std::string& out, const Source& src,
                       std::string_view track_attrs, WalkScratch& scratch,
                       std::vector<std::uint64_t>& parents, BytesOut* spill) {
    if (track_attrs.empty()) {
        throw std::invalid_argument("the track's attributes must not be empty");
    }
    if (!ids.seeded) {
        ids.seed();
    }
    parents.clear();
    OtlpWriter w{out, track_attrs, spill, 0, 0, 0, parents};
    walk(src.root, src.open, src.now_ns, w, scratch);
    return w.count;
}

}  // namespace orvel::package::exporting
