// OTLP/JSON spans: each node a span of the trace its top-level node starts,
// its parent's span as parent, at its own times in ns since the Unix epoch
// (lanes are no tracks here: the parent ids say what ran under what). Written as
// Python's json module writes the same document (compact separators, non-ASCII kept),
// so that a line is the same bytes whichever writer made it.
#include "package/export/formats.hpp"
#include "package/export/otlp_common.hpp"

#include "package/export/text.hpp"
#include "util/python.hpp"

#include <cstring>

namespace orvel::package::exporting {

namespace {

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
void failure_tail(std::string& out, const Failure& f, std::int64_t end) {
    PyObject* const message = f.message && PyUnicode_Check(f.message.ptr()) &&
                                      PyUnicode_GET_LENGTH(f.message.ptr()) != 0
                                  ? f.message.ptr()
                                  : nullptr;
    char buf[96];  // the two texts and at most 20 digits
    char* p = put(buf, "],\"events\":[{\"timeUnixNano\":\"");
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

    void enter(const Span& s) {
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
        Failure failure;
        const bool any = extra != nullptr && key_values(out, extra, failure);
        if (!failure.failed()) {
            out += any ? track_attrs : track_attrs.substr(1);
            p = put_tail(head, s, parent);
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
            failure_tail(out, failure, s.end);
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
