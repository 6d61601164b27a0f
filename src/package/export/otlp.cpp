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

// The remote parent of a tree's top-level spans, from its traceparent
// (version-traceid-parentid-flags, as trace context keeps it); zeros for none.
struct Remote {
    std::uint64_t hi = 0, lo = 0, parent = 0;
};

Remote remote_of(std::string_view traceparent) noexcept {
    Remote r;
    if (traceparent.size() >= 55 && traceparent[2] == '-' && traceparent[35] == '-' &&
        parse_hex(traceparent.substr(3, 32), 32, &r.hi, &r.lo) &&
        !parse_hex(traceparent.substr(36, 16), 16, nullptr, &r.parent)) {
        r.parent = 0;
    }
    return r;
}

OtlpIds ids_of(PyObject* extra, std::uint32_t depth, const OtlpIds* up,
               const Remote& remote) {
    OtlpIds r;
    if (up == nullptr) {
        r.hi = ids.next();
        r.lo = ids.next();
        if ((r.hi | r.lo) == 0) {
            r.lo = 1;
        }
        if (remote.parent != 0) {
            r.hi = remote.hi;
            r.lo = remote.lo;
        }
        r.parent = remote.parent;
    } else {
        r.hi = up->hi;
        r.lo = up->lo;
        r.parent = up->id;
    }
    if (extra != nullptr) {
        static PyObject* const k_trace = otlp_key("trace_id");
        static PyObject* const k_span = otlp_key("span_id");
        static PyObject* const k_parent = otlp_key("parent_span_id");
        std::uint64_t th = 0, tl = 0, remote_id = 0;
        if (hex_value(extra, k_trace, 32, &th, &tl)) {
            r.hi = th;
            r.lo = tl;
            r.parent =
                hex_value(extra, k_parent, 16, nullptr, &remote_id) ? remote_id : 0;
        } else if (depth == 0 && hex_value(extra, k_parent, 16, nullptr, &remote_id)) {
            r.parent = remote_id;
        }
        hex_value(extra, k_span, 16, nullptr, &r.id);
    }
    if (r.id == 0) {
        r.id = ids.nonzero();
    }
    return r;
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
    OtlpLine& line;
    std::size_t count = 0;
    // The ids of the open ancestors: those the walk continues under, then
    // the walk's own.
    std::vector<OtlpIds>& parents;
    std::size_t base = 0;              // depth of the walk's root
    const OtlpBegun* begun = nullptr;  // ids given out before, from depth `base`
    std::size_t nbegun = 0;
    Remote remote;
    const OtlpGivenMap* given = nullptr;
    std::vector<const Node*>* used = nullptr;
    std::int64_t shift_ns = 0;  // the walk's, for the times of instant events
    std::string events;         // the span's instant events, as they are written

    void enter(const Span& s) {
        if (s.instant && s.depth != 0) {
            return;  // an event of its parent's span
        }
        const std::size_t depth = base + s.depth;
        parents.resize(depth);
        OtlpIds own;
        OtlpGivenMap::const_iterator found;
        if (s.depth < nbegun && begun[s.depth].node == s.node) {
            own = begun[s.depth].ids;
        } else if (given != nullptr && (found = given->find(s.node)) != given->end()) {
            own = found->second.ids;
            used->push_back(s.node);
        } else {
            own = ids_of(s.extra, static_cast<std::uint32_t>(depth),
                         depth != 0 ? &parents.back() : nullptr, remote);
        }
        parents.push_back(own);
        const std::uint64_t hi = own.hi, lo = own.lo, id = own.id;
        const std::uint64_t parent = own.parent;
        if (line.open && line.spans >= line.max_spans) {
            otlp_end_line(out, line);
        }
        if (!line.open) {
            out += line.prefix;
            line.open = true;
            line.spans = 0;
            line.bytes = line.prefix.size();
        }
        const std::size_t mark = out.size();
        // The span is put together on the stack when its name needs no
        // escaping (nearly always): up to its attributes, and with no
        // attributes of its own also the track's and the rest, then appended
        // whole.
        const std::string_view name = node_name(*s.node);
        char head[448 + kShortAttrs];  // the span up to its attributes, the tail
        char* p = head;
        if (line.spans != 0) {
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
            written(mark);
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
        written(mark);
    }

    // The span written from `mark` on is counted in its line, or begins a
    // line of its own when it would take its line past the size allowed.
    void written(std::size_t mark) {
        const std::size_t size = out.size() - mark;
        if (line.spans != 0 &&
            line.bytes + size + line.suffix.size() > line.max_bytes) {
            // Rare (once a line): the span is moved, without its comma.
            const std::string moved(out, mark + 1);
            out.resize(mark);
            otlp_end_line(out, line);
            out += line.prefix;
            out += moved;
            line.open = true;
            line.spans = 1;
            line.bytes = line.prefix.size() + moved.size();
        } else {
            line.bytes += size;
            ++line.spans;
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

void otlp_end_line(std::string& out, OtlpLine& line) {
    if (line.open) {
        out += line.suffix;
        line.open = false;
        line.spans = 0;
        line.bytes = 0;
    }
}

void otlp_keep_ids(PyObject* extra, const OtlpIds& given, bool trace) {
    static PyObject* const k_trace = otlp_key("trace_id");
    static PyObject* const k_span = otlp_key("span_id");
    const auto keep = [extra](PyObject* key, const char* digits, std::size_t n) {
        const auto value = steal_or_throw(
            PyUnicode_FromStringAndSize(digits, static_cast<Py_ssize_t>(n)));
        PyObject* const was = PyDict_SetDefault(extra, key, value.ptr());
        if (was == nullptr) {
            throw py::error_already_set();
        }
    };
    char text[32];
    put_hex(text, given.id);
    keep(k_span, text, 16);
    if (trace) {
        put_hex(put_hex(text, given.hi), given.lo);
        keep(k_trace, text, 32);
    }
}

OtlpIds otlp_ids(PyObject* extra, std::uint32_t depth, const OtlpIds* up,
                 std::string_view traceparent) {
    if (!ids.seeded) {
        ids.seed();
    }
    return ids_of(extra, depth, up, remote_of(traceparent));
}

std::size_t otlp_spans(std::string& out, const Source& src,
                       std::string_view track_attrs, WalkScratch& scratch,
                       std::vector<OtlpIds>& parents, OtlpLine& line, BytesOut* spill,
                       std::string_view traceparent, const OtlpBegun* begun,
                       std::size_t nbegun, const OtlpGivenMap* given,
                       std::vector<const Node*>* used) {
    if (track_attrs.empty()) {
        throw std::invalid_argument("the track's attributes must not be empty");
    }
    if (line.max_spans < 1 || line.max_bytes < 1) {
        throw std::invalid_argument("a line must hold at least one span and byte");
    }
    if (!ids.seeded) {
        ids.seed();
    }
    const std::size_t base = parents.size();
    if (given != nullptr && (given->empty() || used == nullptr)) {
        given = nullptr;
    }
    OtlpWriter w{out,     track_attrs, spill, line,   0,
                 parents, base,        begun, nbegun, remote_of(traceparent),
                 given,   used};
    w.shift_ns = src.shift_ns;
    try {
        walk(src.root, src.open, src.now_ns, w, scratch, src.shift_ns);
    } catch (...) {
        parents.resize(base);
        throw;
    }
    parents.resize(base);
    return w.count;
}

}  // namespace orvel::package::exporting
