// OTLP/protobuf: ExportTraceServiceRequest messages of the spans the OTLP/JSON
// export writes (the same ids, attributes, status, events and resource),
// written as protobuf's wire format without a protobuf library: varints,
// length-delimited fields, fixed64 times. Requests are cut at a number of
// spans and of bytes, so that each stays within what a collector takes.
#include "util/pybind.hpp"

#include "package/export/formats.hpp"
#include "package/export/otlp_common.hpp"
#include "package/export/text.hpp"
#include "package/registry.hpp"
#include "util/python.hpp"

#include "core/tree.hpp"

#include <memory>

namespace orvel::package {

// Named, as the unity build puts the writers in one translation unit.
namespace otlp_pb {

using exporting::AttrKind;
using exporting::Failure;
using exporting::Source;
using exporting::Span;

// Wire types.
constexpr unsigned kVarint = 0;
constexpr unsigned kFixed64 = 1;
constexpr unsigned kBytes = 2;

inline std::size_t varint_size(std::uint64_t v) noexcept {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

inline void put_varint(std::string& out, std::uint64_t v) {
    char buf[10];
    std::size_t n = 0;
    while (v >= 0x80) {
        buf[n++] = static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    buf[n++] = static_cast<char>(v);
    out.append(buf, n);
}

inline void put_tag(std::string& out, unsigned field, unsigned wire) {
    put_varint(out, (static_cast<std::uint64_t>(field) << 3) | wire);
}

inline void put_bytes(std::string& out, unsigned field, std::string_view v) {
    put_tag(out, field, kBytes);
    put_varint(out, v.size());
    out.append(v.data(), v.size());
}

inline void put_fixed64(std::string& out, unsigned field, std::uint64_t v) {
    put_tag(out, field, kFixed64);
    char buf[8];
    std::memcpy(buf, &v, 8);  // little-endian, as text.hpp requires
    out.append(buf, 8);
}

// An id as the big-endian bytes OTLP carries.
inline void put_id(std::string& out, unsigned field, std::uint64_t hi, std::uint64_t lo,
                   bool wide) {
    char buf[16];
    const std::uint64_t h = __builtin_bswap64(hi);
    const std::uint64_t l = __builtin_bswap64(lo);
    std::size_t n = 0;
    if (wide) {
        std::memcpy(buf, &h, 8);
        n = 8;
    }
    std::memcpy(buf + n, &l, 8);
    put_bytes(out, field, std::string_view(buf, n + 8));
}

// Scratch strings of one writer, reused from span to span.
struct Scratch {
    std::string text;   // a str's or a repr's UTF-8
    std::string value;  // an AnyValue
    std::string kv;     // a KeyValue
    std::string array;  // an ArrayValue
    std::string event;  // an Event
};

// AnyValue fields of the typed kinds (the rule of otlp_common.hpp).
void typed_value(std::string& out, PyObject* v, AttrKind kind, long long x,
                 std::string& text) {
    switch (kind) {
        case AttrKind::boolean:
            put_tag(out, 2, kVarint);
            out += v == Py_True ? '\1' : '\0';
            return;
        case AttrKind::integer:
            put_tag(out, 3, kVarint);
            put_varint(out, static_cast<std::uint64_t>(x));
            return;
        case AttrKind::real: {
            const double d = PyFloat_AS_DOUBLE(v);
            std::uint64_t bits = 0;
            std::memcpy(&bits, &d, 8);
            put_fixed64(out, 4, bits);
            return;
        }
        case AttrKind::string:
            text.clear();
            exporting::append_py_text(text, v);
            put_bytes(out, 1, text);
            return;
        case AttrKind::other:
            break;
    }
}

// An AnyValue's fields for any Python value, into s.value.
void any_value(PyObject* v, Scratch& s) {
    s.value.clear();
    long long x = 0;
    const AttrKind kind = exporting::kind_of(v, x);
    if (kind != AttrKind::other) {
        typed_value(s.value, v, kind, x, s.text);
        return;
    }
    const AttrKind items = exporting::items_kind(v);
    if (items != AttrKind::other) {
        // Writing items of these kinds runs no Python code: the list stays
        // as it was when checked.
        s.array.clear();
        PyObject* const* p = PySequence_Fast_ITEMS(v);
        std::string one;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v); ++i) {
            one.clear();
            exporting::kind_of(p[i], x);
            typed_value(one, p[i], items, x, s.text);
            put_bytes(s.array, 1, one);
        }
        put_bytes(s.value, 5, s.array);
        return;
    }
    s.text.clear();
    if (PyLong_Check(v)) {
        // Beyond int64: the digits of the value itself.
        const auto exact = steal_or_throw(PyNumber_Index(v));
        exporting::append_repr(s.text, exact.ptr());
    } else {
        exporting::append_repr(s.text, v);
    }
    put_bytes(s.value, 1, s.text);
}

// A KeyValue as field `field` of `out`; the value's fields are in s.value.
void key_value(std::string& out, unsigned field, std::string_view key, Scratch& s) {
    s.kv.clear();
    put_bytes(s.kv, 1, key);
    put_bytes(s.kv, 2, s.value);
    put_bytes(out, field, s.kv);
}

void string_attribute(std::string& out, unsigned field, std::string_view key,
                      PyObject* v, Scratch& s) {
    s.text.clear();
    exporting::append_py_text(s.text, v);
    s.value.clear();
    put_bytes(s.value, 1, s.text);
    key_value(out, field, key, s);
}

// The members of `dict` as KeyValues in field `field`. Each key and value is
// held while it is written: a repr may change the dict.
void key_values(std::string& out, unsigned field, PyObject* dict, Failure* failure,
                Scratch& s) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    std::string k;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        const auto held_key = py::reinterpret_borrow<py::object>(key);
        const auto held_value = py::reinterpret_borrow<py::object>(value);
        if (failure != nullptr) {
            failure->see(key, value);
        }
        k.clear();
        if (PyUnicode_Check(key)) {
            exporting::append_py_text(k, key);
        } else {
            exporting::append_repr(k, key);
        }
        any_value(value, s);
        key_value(out, field, k, s);
    }
}

// Encoded `Span` messages (each with its ScopeSpans tag) of one track, cut
// into requests by the Requests below.
struct Requests {
    struct Segment {
        std::string_view resource;  // a Resource message
        std::string spans;          // ScopeSpans.spans fields
    };
    struct Request {
        std::vector<Segment> segments;
        std::size_t spans = 0;
        std::size_t size = 0;  // estimated: spans and each segment's frames
    };
    std::string_view scope;  // an InstrumentationScope message
    std::size_t max_spans;
    std::size_t max_bytes;
    Request current;
    py::list done;

    // Room for the frames around a segment's spans.
    std::size_t frame_size(std::string_view resource) const noexcept {
        return resource.size() + scope.size() + 6 * 10;
    }

    void add(std::string_view resource, std::string_view span) {
        const std::size_t field = 1 + varint_size(span.size()) + span.size();
        const bool same = !current.segments.empty() &&
                          current.segments.back().resource.data() == resource.data();
        const std::size_t grow = field + (same ? 0 : frame_size(resource));
        if (current.spans != 0 &&
            (current.spans >= max_spans || current.size + grow > max_bytes)) {
            flush();
        }
        if (current.segments.empty() ||
            current.segments.back().resource.data() != resource.data()) {
            current.segments.push_back({resource, {}});
            current.size += frame_size(resource);
        }
        std::string& out = current.segments.back().spans;
        put_bytes(out, 2, span);
        current.size += field;
        ++current.spans;
    }

    // The current request as (bytes, spans) at the end of `done`.
    void flush() {
        if (current.spans == 0) {
            return;
        }
        std::string out;
        out.reserve(current.size);
        for (const Segment& seg : current.segments) {
            const std::size_t scope_field =
                1 + varint_size(scope.size()) + scope.size();
            const std::size_t ss = scope_field + seg.spans.size();
            const std::size_t rs = 1 + varint_size(seg.resource.size()) +
                                   seg.resource.size() + 1 + varint_size(ss) + ss;
            put_tag(out, 1, kBytes);  // ExportTraceServiceRequest.resource_spans
            put_varint(out, rs);
            put_bytes(out, 1, seg.resource);  // ResourceSpans.resource
            put_tag(out, 2, kBytes);          // ResourceSpans.scope_spans
            put_varint(out, ss);
            put_bytes(out, 1, scope);  // ScopeSpans.scope
            out += seg.spans;
        }
        done.append(py::make_tuple(py::bytes(out.data(), out.size()), current.spans));
        current = Request{};
    }
};

PyObject* key_object(const char* text) { return exporting::otlp_key(text); }

// Walks one track's tree: each node a Span message handed to `requests`.
// Ids are chosen as the JSON writer chooses them.
struct ProtoWriter {
    Requests& requests;
    std::string_view resource;
    std::string_view track_attrs;  // Span.attributes fields
    std::vector<std::uint64_t>& parents;
    Scratch& s;
    std::string body;
    std::size_t count = 0;
    std::uint64_t trace_hi = 0;
    std::uint64_t trace_lo = 0;
    struct TraceAt {
        std::uint32_t depth;
        std::uint64_t hi, lo;
    };
    std::vector<TraceAt> started;
    std::uint64_t remote_hi = 0, remote_lo = 0, remote_parent = 0;

    void enter(const Span& sp) {
        auto& ids = exporting::ids;
        if (sp.depth == 0) {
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
        while (!started.empty() && started.back().depth >= sp.depth) {
            started.pop_back();
        }
        parents.resize(sp.depth);
        std::uint64_t parent = sp.depth != 0 ? parents.back() : remote_parent;
        std::uint64_t id = 0;
        std::uint64_t hi = started.empty() ? trace_hi : started.back().hi;
        std::uint64_t lo = started.empty() ? trace_lo : started.back().lo;
        if (sp.extra != nullptr) {
            static PyObject* const k_trace = key_object("trace_id");
            static PyObject* const k_span = key_object("span_id");
            static PyObject* const k_parent = key_object("parent_span_id");
            std::uint64_t th = 0, tl = 0, remote = 0;
            if (exporting::hex_value(sp.extra, k_trace, 32, &th, &tl)) {
                hi = th;
                lo = tl;
                if (sp.depth == 0) {
                    trace_hi = th;
                    trace_lo = tl;
                } else {
                    started.push_back({sp.depth, th, tl});
                }
                parent = exporting::hex_value(sp.extra, k_parent, 16, nullptr, &remote)
                             ? remote
                             : 0;
            } else if (sp.depth == 0 &&
                       exporting::hex_value(sp.extra, k_parent, 16, nullptr, &remote)) {
                parent = remote;
            }
            exporting::hex_value(sp.extra, k_span, 16, nullptr, &id);
        }
        if (id == 0) {
            id = ids.nonzero();
        }
        parents.push_back(id);

        body.clear();
        put_id(body, 1, hi, lo, true);
        put_id(body, 2, 0, id, false);
        if (parent != 0) {
            put_id(body, 4, 0, parent, false);
        }
        s.text.clear();
        exporting::append_utf8(s.text, exporting::node_name(*sp.node));
        put_bytes(body, 5, s.text);
        put_tag(body, 6, kVarint);
        body += '\1';  // SPAN_KIND_INTERNAL
        put_fixed64(body, 7, static_cast<std::uint64_t>(sp.start));
        put_fixed64(body, 8, static_cast<std::uint64_t>(sp.end));
        Failure failure;
        if (sp.extra != nullptr) {
            key_values(body, 9, sp.extra, &failure, s);
        }
        const bool failed = failure.failed();
        if (failed && !failure.own_type) {
            string_attribute(body, 9, "error.type", failure.kind.ptr(), s);
        }
        body += track_attrs;
        if (sp.open) {
            s.value.clear();
            put_tag(s.value, 2, kVarint);
            s.value += '\1';
            key_value(body, 9, "orvel.unfinished", s);
        }
        if (failed) {
            PyObject* const message =
                failure.message && PyUnicode_Check(failure.message.ptr()) &&
                        PyUnicode_GET_LENGTH(failure.message.ptr()) != 0
                    ? failure.message.ptr()
                    : nullptr;
            // The exception as an "exception" event at the span's end, and
            // status ERROR with its message, as OpenTelemetry names them.
            s.event.clear();
            put_fixed64(s.event, 1, static_cast<std::uint64_t>(sp.end));
            put_bytes(s.event, 2, "exception");
            string_attribute(s.event, 3, "exception.type", failure.kind.ptr(), s);
            if (message != nullptr) {
                string_attribute(s.event, 3, "exception.message", message, s);
            }
            put_bytes(body, 11, s.event);
            s.event.clear();
            if (message != nullptr) {
                s.text.clear();
                exporting::append_py_text(s.text, message);
                put_bytes(s.event, 2, s.text);
            }
            put_tag(s.event, 3, kVarint);
            s.event += '\2';  // STATUS_CODE_ERROR
            put_bytes(body, 15, s.event);
        }
        requests.add(resource, body);
        ++count;
    }

    void leave(const Span&) {}
};

py::bytes as_bytes(py::handle b, const char* what) {
    if (!PyBytes_Check(b.ptr())) {
        throw py::type_error(std::string(what) + " must be bytes");
    }
    return py::reinterpret_borrow<py::bytes>(b);
}

std::string_view view_of(const py::bytes& b) {
    return {PyBytes_AS_STRING(b.ptr()),
            static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

// The subtree of one track entry: a Tree (its open nodes closed at `now_us`,
// with `also_open`) or a Node.
struct Walked {
    NodePtr keep;
    Source src;
};

Walked walked_of(py::handle obj, double now_us, std::int64_t shift_ns,
                 py::handle also_open) {
    Walked w;
    if (!also_open.is_none()) {
        for (const py::handle n : also_open) {
            w.src.open.insert(&n.cast<const Node&>());
        }
    }
    if (py::isinstance<Tree>(obj)) {
        const Tree& t = obj.cast<const Tree&>();
        w.keep = t.root;
        for (const NodePtr& n : t.stk) {
            w.src.open.insert(n.get());
        }
    } else if (py::isinstance<Node>(obj)) {
        w.keep = obj.cast<NodePtr>();
    } else {
        throw py::type_error(
            "expected an _orvel.Tree or _orvel.Node, got " +
            std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
    }
    w.src.root = w.keep.get();
    if (!std::isfinite(now_us) || std::fabs(now_us) >= 9.2e15) {
        throw py::value_error(
            "the export time must be a finite time in µs, within ±9.2e15");
    }
    w.src.now_ns = exporting::us_to_ns(now_us);
    w.src.shift_ns = shift_ns;
    return w;
}

// ExportTraceServiceRequests of the tracks: each entry (source, now_us,
// shift_ns, traceparent, also_open, resource, track_attrs). Returns a list of
// (request bytes, spans in it).
py::list otlp_requests(const py::list& tracks, const py::bytes& scope,
                       std::size_t max_spans, std::size_t max_bytes) {
    if (max_spans < 1) {
        throw py::value_error("max_spans must be at least 1");
    }
    if (max_bytes < 1024) {
        throw py::value_error("max_bytes must be at least 1024");
    }
    if (!exporting::ids.seeded) {
        exporting::ids.seed();
    }
    Requests requests{view_of(scope), max_spans, max_bytes, {}, py::list()};
    // The byte strings the segments point into stay alive until the end.
    std::vector<py::bytes> held;
    held.reserve(2 * tracks.size());
    Scratch scratch;
    std::vector<std::uint64_t> parents;
    exporting::WalkScratch walk_scratch;
    for (const py::handle entry : tracks) {
        const auto t = py::reinterpret_borrow<py::tuple>(entry);
        if (!PyTuple_Check(t.ptr()) || t.size() != 7) {
            throw py::type_error(
                "each track must be (source, now_us, shift_ns, traceparent, "
                "also_open, resource, track_attrs)");
        }
        Walked w =
            walked_of(t[0], t[1].cast<double>(), t[2].cast<std::int64_t>(), t[4]);
        const std::string traceparent = t[3].cast<std::string>();
        held.push_back(as_bytes(t[5], "resource"));
        const std::string_view resource = view_of(held.back());
        held.push_back(as_bytes(t[6], "track_attrs"));
        const std::string_view attrs = view_of(held.back());
        // Segments tell resources apart by address: equal ones share it.
        std::string_view shared = resource;
        for (std::size_t i = 0; i + 2 < held.size(); i += 2) {
            if (view_of(held[i]) == resource) {
                shared = view_of(held[i]);
                break;
            }
        }
        parents.clear();
        ProtoWriter pw{requests, shared, attrs, parents, scratch, {}, 0, 0, 0, {}};
        // version-traceid-parentid-flags, as trace context keeps it.
        const std::string_view tp(traceparent);
        if (tp.size() >= 55 && tp[2] == '-' && tp[35] == '-' &&
            exporting::parse_hex(tp.substr(3, 32), 32, &pw.remote_hi, &pw.remote_lo) &&
            !exporting::parse_hex(tp.substr(36, 16), 16, nullptr, &pw.remote_parent)) {
            pw.remote_parent = 0;
        }
        exporting::walk(w.src.root, w.src.open, w.src.now_ns, pw, walk_scratch,
                        w.src.shift_ns);
    }
    requests.flush();
    return requests.done;
}

// KeyValues of a dict by the one typing rule, each as field `field`: the
// resource's and a track's attributes.
py::bytes otlp_attributes(const py::dict& attrs, unsigned field) {
    if (field < 1 || field > 15) {
        throw py::value_error("field must be within 1..15");
    }
    std::string out;
    Scratch s;
    key_values(out, field, attrs.ptr(), nullptr, s);
    return {out.data(), out.size()};
}

}  // namespace otlp_pb

void register_otlp_proto(py::module_& m) {
    m.def("_otlp_requests", &otlp_pb::otlp_requests, py::arg("tracks"),
          py::arg("scope"), py::arg("max_spans"), py::arg("max_bytes"),
          "OTLP/protobuf ExportTraceServiceRequests of the tracks, each "
          "(source, now_us, shift_ns, traceparent, also_open, resource, "
          "track_attrs), cut at `max_spans` spans and about `max_bytes` bytes: "
          "a list of (bytes, number of spans).");
    m.def("_otlp_attributes", &otlp_pb::otlp_attributes, py::arg("attrs"),
          py::arg("field"),
          "The members of a dict as protobuf KeyValue fields numbered `field`, "
          "typed as the OTLP exports type attribute values.");
}

}  // namespace orvel::package
