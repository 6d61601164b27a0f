// The one-shot exporters' native entries: a whole tree or node walked into
// one bytes object (Chrome, OTLP, Perfetto), and the flattened node list the
// Python writers read.
#include "util/pybind.hpp"

#include "package/export/formats.hpp"
#include "package/export/sink.hpp"
#include "package/export/text.hpp"
#include "package/registry.hpp"

#include "core/tree.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

namespace orvel::package {

namespace {

using exporting::Source;

// The subtree to walk: a whole Tree (its open nodes closed at `now_us`), one
// Node, or None for nothing. Holds the root alive while the walk runs.
struct Walked {
    NodePtr keep;
    Source src;
};

Walked source_of(py::handle obj, double now_us, std::int64_t shift_ns = 0,
                 py::handle also_open = py::none()) {
    Walked w;
    // Nodes open beyond the tree's own stack: the stacks of a recorder's
    // lanes still running, which hang in the tree.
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
    } else if (!obj.is_none()) {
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

py::bytes to_bytes(const std::string& s) { return py::bytes(s.data(), s.size()); }

// `prefix` and `suffix` are written around the events, so that a whole file
// comes out as one bytes object without a further copy to join the pieces.
py::tuple chrome_events(py::handle obj, long long pid, long long tid, double now_us,
                        bool first, const py::bytes& prefix, const py::bytes& suffix,
                        std::int64_t shift_ns, std::uint64_t lane,
                        py::handle also_open) {
    Walked w = source_of(obj, now_us, shift_ns, also_open);
    const std::string_view head(
        PyBytes_AS_STRING(prefix.ptr()),
        static_cast<std::size_t>(PyBytes_GET_SIZE(prefix.ptr())));
    const std::string_view tail(
        PyBytes_AS_STRING(suffix.ptr()),
        static_cast<std::size_t>(PyBytes_GET_SIZE(suffix.ptr())));
    std::size_t estimate = head.size() + tail.size() + 4096;
    if (py::isinstance<Tree>(obj)) {
        // About 120 bytes per node: one growth at most.
        estimate += static_cast<std::size_t>(obj.cast<const Tree&>().count) * 128;
    }
    exporting::BytesOut result(estimate);
    std::string out;
    out.reserve(std::min(estimate, exporting::kSpillAt + 65536));
    out.append(head.data(), head.size());
    std::string pidtid_ts;
    exporting::chrome_pidtid(pidtid_ts, pid, tid);
    exporting::WalkScratch scratch;
    exporting::Lanes lanes;
    lanes.next = lane;
    const std::size_t n = exporting::chrome_events(out, w.src, pidtid_ts, pid, first,
                                                   scratch, lanes, &result);
    out.append(tail.data(), tail.size());
    result.append(out);
    return py::make_tuple(result.finish(), n, lanes.next);
}

// The OTLP/JSON lines of a tree or node, each `prefix`, its spans, `suffix`,
// within `max_spans` spans and `max_bytes` bytes; empty when there are no
// spans.
py::tuple otlp_spans(py::handle obj, double now_us, const py::bytes& prefix,
                     const py::bytes& track_attrs, const py::bytes& suffix,
                     std::int64_t shift_ns, const std::string& traceparent,
                     py::handle also_open, std::size_t max_spans,
                     std::size_t max_bytes) {
    if (max_spans < 1 || max_bytes < 1) {
        throw py::value_error("max_spans and max_bytes must be at least 1");
    }
    Walked w = source_of(obj, now_us, shift_ns, also_open);
    std::size_t estimate = 4096;
    if (py::isinstance<Tree>(obj)) {
        estimate += static_cast<std::size_t>(obj.cast<const Tree&>().count) * 360;
    }
    exporting::BytesOut result(estimate);
    std::string out;
    out.reserve(std::min(estimate, exporting::kSpillAt + 65536));
    exporting::WalkScratch scratch;
    std::vector<exporting::OtlpIds> parents;
    exporting::OtlpLine line;
    line.prefix = std::string_view(prefix);
    line.suffix = std::string_view(suffix);
    line.max_spans = max_spans;
    line.max_bytes = max_bytes;
    const std::size_t n =
        exporting::otlp_spans(out, w.src, std::string_view(track_attrs), scratch,
                              parents, line, &result, traceparent);
    if (n == 0) {
        return py::make_tuple(py::bytes(), 0);
    }
    exporting::otlp_end_line(out, line);
    result.append(out);
    return py::make_tuple(result.finish(), n);
}

// (depth, name, start_ns, end_ns, extra, open) per node, in tree order; the
// indices of the nodes that start lanes are appended to `lanes` when given.
// Nodes shorter than `min_ns` are left out before any Python object is made
// for them: a picture asks only for what it can draw, and a run of millions
// of calls would otherwise cost a tuple, a str and a dict per call. Their
// children are still walked (natively), since a lane may outlast the node
// that started it.
py::list flatten(py::handle obj, double now_us, std::int64_t shift_ns, py::object lanes,
                 py::handle also_open, std::int64_t min_ns) {
    Walked w = source_of(obj, now_us, shift_ns, also_open);
    if (!lanes.is_none() && !PyList_Check(lanes.ptr())) {
        throw py::type_error("lanes must be a list or None");
    }
    py::list out;
    struct Flat {
        py::list& out;
        PyObject* lanes;
        std::int64_t min_ns;
        void enter(const exporting::Span& s) {
            if (min_ns > 0 && s.end - s.start < min_ns) {
                return;
            }
            std::string name;
            exporting::append_utf8(name, exporting::node_name(*s.node));
            PyObject* own = s.extra;
            py::object extra =
                own != nullptr ? py::reinterpret_borrow<py::object>(own) : py::dict();
            if (s.lane && lanes != nullptr) {
                const py::int_ at(PyList_GET_SIZE(out.ptr()));
                if (PyList_Append(lanes, at.ptr()) != 0) {
                    throw py::error_already_set();
                }
            }
            out.append(
                py::make_tuple(s.depth, py::str(name), s.start, s.end, extra, s.open));
        }
        void leave(const exporting::Span&) {}
    } f{out, lanes.is_none() ? nullptr : lanes.ptr(), min_ns};
    exporting::WalkScratch scratch;
    exporting::walk(w.src.root, w.src.open, w.src.now_ns, f, scratch, w.src.shift_ns);
    return out;
}

// The times `flatten` would give the nodes, without a Python object per node:
// (earliest start, latest end, nodes), or None when there is no node.
py::object flat_extent(py::handle obj, double now_us, std::int64_t shift_ns,
                       py::handle also_open) {
    Walked w = source_of(obj, now_us, shift_ns, also_open);
    struct Extent {
        std::int64_t lo = std::numeric_limits<std::int64_t>::max();
        std::int64_t hi = std::numeric_limits<std::int64_t>::min();
        std::size_t count = 0;
        void enter(const exporting::Span& s) noexcept {
            lo = std::min(lo, s.start);
            hi = std::max(hi, s.end);
            ++count;
        }
        void leave(const exporting::Span&) noexcept {}
    } e;
    exporting::WalkScratch scratch;
    exporting::walk(w.src.root, w.src.open, w.src.now_ns, e, scratch, w.src.shift_ns);
    if (e.count == 0) {
        return py::none();
    }
    return py::make_tuple(e.lo, e.hi, e.count);
}

}  // namespace

void register_export(py::module_& m) {
    m.def("_chrome_events", &chrome_events, py::arg("source"), py::arg("pid"),
          py::arg("tid"), py::arg("now_us"), py::arg("first"),
          py::arg("prefix") = py::bytes(), py::arg("suffix") = py::bytes(),
          py::arg("shift_ns") = 0, py::arg("lane") = 0,
          py::arg("also_open") = py::none(),
          "Chrome Trace Event JSON of a tree or node, its times moved by "
          "`shift_ns` and its lanes numbered from `lane`: (bytes, number of "
          "nodes, the next lane's number). `also_open`: nodes open beyond the "
          "tree's stack (a recorder's running lanes).");
    m.def("_otlp_spans", &otlp_spans, py::arg("source"), py::arg("now_us"),
          py::arg("prefix"), py::arg("track_attrs"), py::arg("suffix"),
          py::arg("shift_ns") = 0, py::arg("traceparent") = "",
          py::arg("also_open") = py::none(), py::arg("max_spans") = 8000,
          py::arg("max_bytes") = 4 * 1024 * 1024,
          "The OTLP/JSON lines of a tree or node, its times moved by `shift_ns`, "
          "each within `max_spans` spans and `max_bytes` bytes unless one span "
          "alone is larger: (bytes, number of spans); empty bytes when it has no "
          "spans. Top-level spans join the trace of `traceparent` when it is "
          "given.");
    m.def("_flatten", &flatten, py::arg("source"), py::arg("now_us"),
          py::arg("shift_ns") = 0, py::arg("lanes") = py::none(),
          py::arg("also_open") = py::none(), py::arg("min_ns") = 0,
          "Nodes in tree order as (depth, name, start_ns, end_ns, extra, open), "
          "times moved by `shift_ns`; the indices of the nodes that start lanes "
          "are appended to the list `lanes`. Nodes shorter than `min_ns` are "
          "left out.");
    m.def("_flat_extent", &flat_extent, py::arg("source"), py::arg("now_us"),
          py::arg("shift_ns") = 0, py::arg("also_open") = py::none(),
          "(earliest start_ns, latest end_ns, nodes) of what `_flatten` gives, "
          "or None when there is no node.");

    using exporting::PerfettoWriter;
    py::class_<PerfettoWriter>(m, "_PerfettoWriter",
                               "Perfetto TrackEvent packets on one packet sequence.")
        .def(py::init<std::uint32_t>(), py::arg("sequence_id"))
        .def("start",
             [](PerfettoWriter& w) {
                 std::string out;
                 w.start(out);
                 return to_bytes(out);
             })
        .def("process_track",
             [](PerfettoWriter& w, std::uint64_t uuid, long long pid,
                const std::string& name) {
                 std::string out;
                 w.process_track(out, uuid, pid, name);
                 return to_bytes(out);
             })
        .def("thread_track",
             [](PerfettoWriter& w, std::uint64_t uuid, std::uint64_t parent,
                long long pid, long long tid, const std::string& name) {
                 std::string out;
                 w.thread_track(out, uuid, parent, pid, tid, name);
                 return to_bytes(out);
             })
        .def(
            "clock_snapshot",
            [](PerfettoWriter& w, std::int64_t ns) {
                std::string out;
                w.clock_snapshot(out, ns);
                return to_bytes(out);
            },
            py::arg("ns"),
            "A ClockSnapshot packet: the trace's clock reads real time, `ns` on "
            "both.")
        .def("named_track",
             [](PerfettoWriter& w, std::uint64_t uuid, std::uint64_t parent,
                const std::string& name) {
                 std::string out;
                 w.named_track(out, uuid, parent, name);
                 return to_bytes(out);
             })
        .def(
            "slices",
            [](PerfettoWriter& w, py::handle obj, std::uint64_t track, double now_us,
               const py::bytes& prefix, std::int64_t shift_ns, std::uint64_t lane,
               py::handle also_open) {
                Walked src = source_of(obj, now_us, shift_ns, also_open);
                std::string out;
                if (py::isinstance<Tree>(obj)) {
                    // About 50 bytes per node: one growth of the buffer at most.
                    out.reserve(
                        static_cast<std::size_t>(obj.cast<const Tree&>().count) * 56 +
                        4096);
                }
                out.append(PyBytes_AS_STRING(prefix.ptr()),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(prefix.ptr())));
                exporting::Lanes lanes;
                lanes.next = lane;
                const std::size_t n = w.slices(out, src.src, track, lanes);
                return py::make_tuple(to_bytes(out), n, lanes.next);
            },
            py::arg("source"), py::arg("track"), py::arg("now_us"),
            py::arg("prefix") = py::bytes(), py::arg("shift_ns") = 0,
            py::arg("lane") = 0, py::arg("also_open") = py::none(),
            "Slice packets of a tree or node, after `prefix`, its times moved by "
            "`shift_ns` and its lanes numbered from `lane`: (bytes, number of "
            "nodes, the next lane's number).");
    register_sinks(m);
}

}  // namespace orvel::package
