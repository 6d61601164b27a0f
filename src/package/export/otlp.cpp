// OTLP/JSON spans: each node a span of the trace its top-level node starts,
// its parent's span as parent, at its own times in ns since the Unix epoch
// (lanes are no tracks here: the parent ids say what ran under what). Written as
// Python's json module writes the same document (compact separators, non-ASCII kept),
// so that a line is the same bytes whichever writer made it.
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

// The attribute rule both OpenTelemetry exports share (python/orvel/export/
// otlp.py writes it for the SDK): bool, int64, float and str as OTLP's typed
// values (their subclasses by value), a non-empty exact list or tuple of one
// of those kinds as an array, an int beyond int64 as its digits, and anything
// else as its repr. One rule, so that a value reads the same in a file as in
// a backend fed through the SDK, whose spans hold only such kinds portably.

enum class AttrKind : unsigned char { other, boolean, integer, real, string };

AttrKind kind_of(PyObject* v, long long& x) noexcept {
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

void typed_value(std::string& out, PyObject* v, AttrKind kind, long long x) {
    switch (kind) {
        case AttrKind::boolean:
            out += v == Py_True ? "{\"boolValue\":true}" : "{\"boolValue\":false}";
            return;
        case AttrKind::integer: {
            char buf[48];
            char* p = put(buf, "{\"intValue\":\"");
            p = put_int(p, x);
            p = put(p, "\"}");
            out.append(buf, static_cast<std::size_t>(p - buf));
            return;
        }
        case AttrKind::real: {
            const double d = PyFloat_AS_DOUBLE(v);
            out += "{\"doubleValue\":";
            if (std::isfinite(d)) {
                append_py_float(out, d);
            } else {
                out += std::isnan(d) ? "\"NaN\""
                                     : (d > 0 ? "\"Infinity\"" : "\"-Infinity\"");
            }
            out += '}';
            return;
        }
        case AttrKind::string:
            out += "{\"stringValue\":";
            append_json_text(out, v, Json::python);
            out += '}';
            return;
        case AttrKind::other:
            break;
    }
}

// The kind every item of a non-empty exact list or tuple shares, or other.
AttrKind items_kind(PyObject* v) noexcept {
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

void any_value(std::string& out, PyObject* v) {
    long long x = 0;
    const AttrKind kind = kind_of(v, x);
    if (kind != AttrKind::other) {
        typed_value(out, v, kind, x);
        return;
    }
    const AttrKind items = items_kind(v);
    if (items != AttrKind::other) {
        // Writing items of these kinds runs no Python code: the list stays
        // as it was when checked.
        out += "{\"arrayValue\":{\"values\":[";
        PyObject* const* p = PySequence_Fast_ITEMS(v);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v); ++i) {
            if (i != 0) {
                out += ',';
            }
            kind_of(p[i], x);
            typed_value(out, p[i], items, x);
        }
        out += "]}}";
        return;
    }
    out += "{\"stringValue\":";
    if (PyLong_Check(v)) {
        // Beyond int64: the digits of the value itself, as a subclass's repr
        // may say anything.
        const auto exact = steal_or_throw(PyNumber_Index(v));
        append_json_repr(out, exact.ptr(), Json::python);
    } else {
        append_json_repr(out, v, Json::python);
    }
    out += '}';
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

// The members of `dict` as KeyValues, comma separated; whether there were any.
// Each key and value is held while it is written: a repr may change the dict.
bool key_values(std::string& out, PyObject* dict, Failure& failure) {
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
        failure.see(key, value);
        out += "{\"key\":";
        append_json_key(out, key, Json::python);
        out += ",\"value\":";
        any_value(out, value);
        out += '}';
    }
    return any;
}

void string_attribute(std::string& out, std::string_view key, PyObject* s) {
    out += "{\"key\":\"";
    out += key;
    out += "\",\"value\":{\"stringValue\":";
    append_json_text(out, s, Json::python);
    out += "}}";
}

// Status ERROR with the exception's message, and the exception as an
// "exception" event at the span's end, as OpenTelemetry's conventions name
// them: what backends show as the span's error.
// `logs`: the span's instant events (see instant_events), which come first.
void failure_tail(std::string& out, const Failure& f, std::int64_t end,
                  std::string_view logs) {
    PyObject* const message = f.message && PyUnicode_Check(f.message.ptr()) &&
                                      PyUnicode_GET_LENGTH(f.message.ptr()) != 0
                                  ? f.message.ptr()
                                  : nullptr;
    out += "],\"events\":[";
    if (!logs.empty()) {
        out += logs;
        out += ',';
    }
    char buf[96];  // the two texts and at most 20 digits
    char* p = put(buf, "{\"timeUnixNano\":\"");
    p = put_int(p, end);
    p = put(p, "\",\"name\":\"exception\",\"attributes\":[");
    out.append(buf, static_cast<std::size_t>(p - buf));
    string_attribute(out, "exception.type", f.kind.ptr());
    if (message != nullptr) {
        out += ',';
        string_attribute(out, "exception.message", message);
    }
    out += "]}],\"status\":{\"code\":2";
    if (message != nullptr) {
        out += ",\"message\":";
        append_json_text(out, message, Json::python);
    }
    out += '}';
}

constexpr std::string_view kOtlpUnfinished =
    ",{\"key\":\"orvel.unfinished\",\"value\":{\"boolValue\":true}}";

// Track attributes up to this long are written with the span in one buffer.
constexpr std::size_t kShortAttrs = 512;

// `n` lower-case hex digits as a number (two words for 32), or false; all
// zeros is no id.
bool parse_hex(std::string_view text, std::size_t n, std::uint64_t* hi,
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
bool hex_value(PyObject* extra, PyObject* key, std::size_t n, std::uint64_t* hi,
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

PyObject* otlp_key(const char* text) {
    PyObject* const s = PyUnicode_InternFromString(text);
    if (s == nullptr) {
        throw py::error_already_set();
    }
    return s;
}

// Whether any child of `node` is an instant (a log record): a zero-length
// leaf whose extra has "orvel.instant".
bool has_instants(const Node& node) {
    for (std::size_t i = 0; i < node.nodes.size(); ++i) {
        const Node& c = *node.nodes[i];
        PyObject* const extra = node_extra(c);
        if (extra != nullptr && c.start == c.end && c.nodes.empty() &&
            extra_has_instant(extra)) {
            return true;
        }
    }
    return false;
}

// The instants among the children of the span `s` as OTLP span events, comma
// separated: each at its own time (moved by `shift` into the export's base,
// kept inside the span), named after its node, its extra as attributes.
void instant_events(std::string& out, const Span& s, std::int64_t shift) {
    const Node& node = *s.node;
    bool any = false;
    for (std::size_t i = 0; i < node.nodes.size(); ++i) {
        const Node& c = *node.nodes[i];
        PyObject* const extra = node_extra(c);
        if (extra == nullptr || c.start != c.end || !c.nodes.empty() ||
            !extra_has_instant(extra)) {
            continue;
        }
        const auto held = py::reinterpret_borrow<py::object>(extra);
        std::int64_t t = to_ns(c.start, c, "start");
        t = shift != 0 ? shifted(t, shift, c) : t;
        t = t < s.start ? s.start : (t > s.end ? s.end : t);
        if (any) {
            out += ',';
        }
        any = true;
        char buf[48];
        char* p = put(buf, "{\"timeUnixNano\":\"");
        p = put_int(p, t);
        p = put(p, "\",\"name\":");
        out.append(buf, static_cast<std::size_t>(p - buf));
        append_json_string(out, node_name(c), Json::python);
        out += ",\"attributes\":[";
        Failure ignored;
        key_values(out, extra, ignored);
        out += "]}";
    }
}

struct OtlpWriter {
    std::string& out;
    std::string_view track_attrs;  // ,{"key":"thread.id",...},{...thread.name}
    BytesOut* spill;
    std::size_t count = 0;
    std::uint64_t trace_hi = 0;
    std::uint64_t trace_lo = 0;
    std::vector<std::uint64_t>& parents;  // span ids of the open ancestors
    // Traces that nodes below the top level start (a span continuing a
    // remote trace): the depth of the node, and the trace. Empty but for them.
    struct TraceAt {
        std::uint32_t depth;
        std::uint64_t hi, lo;
    };
    std::vector<TraceAt> started;
    // The remote parent of the top-level spans, from the tree's traceparent.
    std::uint64_t remote_hi = 0, remote_lo = 0, remote_parent = 0;
    std::int64_t shift_ns = 0;  // the walk's, for the times of instant events
    std::string events;         // the span's instant events, as they are written

    void enter(const Span& s) {
        if (s.instant && s.depth != 0) {
            return;  // an event of its parent's span
        }
        if (s.depth == 0) {
            trace_hi = ids.next();
            trace_lo = ids.next();
            if ((trace_hi | trace_lo) == 0) {
                trace_lo = 1;
            }
            if (remote_parent != 0) {
                trace_hi = remote_hi;
                trace_lo = remote_lo;
            }
        }
        while (!started.empty() && started.back().depth >= s.depth) {
            started.pop_back();
        }
        parents.resize(s.depth);
        std::uint64_t parent = s.depth != 0 ? parents.back() : remote_parent;
        std::uint64_t id = 0;
        std::uint64_t hi = started.empty() ? trace_hi : started.back().hi;
        std::uint64_t lo = started.empty() ? trace_lo : started.back().lo;
        if (s.extra != nullptr) {
            static PyObject* const k_trace = otlp_key("trace_id");
            static PyObject* const k_span = otlp_key("span_id");
            static PyObject* const k_parent = otlp_key("parent_span_id");
            std::uint64_t th = 0, tl = 0, remote = 0;
            if (hex_value(s.extra, k_trace, 32, &th, &tl)) {
                hi = th;
                lo = tl;
                if (s.depth == 0) {
                    trace_hi = th;
                    trace_lo = tl;
                } else {
                    started.push_back({s.depth, th, tl});
                }
                parent =
                    hex_value(s.extra, k_parent, 16, nullptr, &remote) ? remote : 0;
            } else if (s.depth == 0 &&
                       hex_value(s.extra, k_parent, 16, nullptr, &remote)) {
                parent = remote;
            }
            hex_value(s.extra, k_span, 16, nullptr, &id);
        }
        if (id == 0) {
            id = ids.nonzero();
        }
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
        p = put_hex(p, hi);
        p = put_hex(p, lo);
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
        PyObject* const extra = s.extra;
        std::string& logs = events;
        logs.clear();
        if (!s.node->nodes.empty() && has_instants(*s.node)) {
            instant_events(logs, s, shift_ns);
        }
        if (extra == nullptr && track_attrs.size() <= kShortAttrs && logs.empty()) {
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
        Failure failure;
        const bool any = extra != nullptr && key_values(out, extra, failure);
        if (!failure.failed() && logs.empty()) {
            out += any ? track_attrs : track_attrs.substr(1);
            p = put_tail(head, s, parent);
            out.append(head, static_cast<std::size_t>(p - head));
        } else if (!failure.failed()) {
            out += any ? track_attrs : track_attrs.substr(1);
            if (s.open) {
                out += kOtlpUnfinished;
            }
            out += "],\"events\":[";
            out += logs;
            out += "],\"status\":{}";
            p = put_parent(head, parent);
            out.append(head, static_cast<std::size_t>(p - head));
        } else {
            if (!failure.own_type) {
                out += ',';
                string_attribute(out, "error.type", failure.kind.ptr());
            }
            out += track_attrs;
            if (s.open) {
                out += kOtlpUnfinished;
            }
            failure_tail(out, failure, s.end, logs);
            p = put_parent(head, parent);
            out.append(head, static_cast<std::size_t>(p - head));
        }
        ++count;
        spill_if_full();
    }

    // What follows the attributes of their own and the track's.
    static char* put_tail(char* p, const Span& s, std::uint64_t parent) noexcept {
        if (s.open) {
            p = put(p, kOtlpUnfinished);
        }
        p = put(p, "],\"status\":{}");
        return put_parent(p, parent);
    }

    // The parent's id, if any, and the span's closing brace.
    static char* put_parent(char* p, std::uint64_t parent) noexcept {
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
                       std::vector<std::uint64_t>& parents, BytesOut* spill,
                       std::string_view traceparent) {
    if (track_attrs.empty()) {
        throw std::invalid_argument("the track's attributes must not be empty");
    }
    if (!ids.seeded) {
        ids.seed();
    }
    parents.clear();
    OtlpWriter w{out, track_attrs, spill, 0, 0, 0, parents, {}};
    w.shift_ns = src.shift_ns;
    // version-traceid-parentid-flags, as trace context keeps it.
    if (traceparent.size() >= 55 && traceparent[2] == '-' && traceparent[35] == '-' &&
        parse_hex(traceparent.substr(3, 32), 32, &w.remote_hi, &w.remote_lo) &&
        !parse_hex(traceparent.substr(36, 16), 16, nullptr, &w.remote_parent)) {
        w.remote_parent = 0;
    }
    walk(src.root, src.open, src.now_ns, w, scratch, src.shift_ns);
    return w.count;
}

}  // namespace orvel::package::exporting
