// The native side of the streaming sinks (ChromeTraceSink, PerfettoSink,
// OtlpJsonSink, CollapsedSink): a subtree handed over is walked straight into
// one buffer, which goes to the Python side's `_write` in blocks of 256 KiB.
// CollapsedSink folds the subtree into per-path totals instead and writes
// them when it is closed.
//
// Tracks are the Python side's business (`_track(tree)`, called the first time
// a tree object is seen); the answers are kept here by tree, so that a span
// closing on a known thread calls no Python at all. The sink holds no Python
// reference: everything it calls is looked up on the sink object.
#include "util/pybind.hpp"

#include "util/python.hpp"

#include "package/export/formats.hpp"
#include "package/export/sink.hpp"
#include "package/export/text.hpp"
#include "package/registry.hpp"

#include "core/tree.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvel::package {

namespace {

// Blocks handed to `_write`: large enough that the call and the file system's
// cost per write are noise per span, small enough that the buffer and the
// bytes object made of it stay in the cache (1 MiB blocks measured slower).
constexpr std::size_t kSinkBlock = 1 << 18;
// Trees remembered by identity; older entries are reused round-robin (a run
// that makes a tree per batch would otherwise grow the table without end).
constexpr std::size_t kSinkSeen = 64;

// A block that fails to go out stays in the buffer and is written again once
// a further block has come in, and at close; past this much held back the
// sink stops writing, so that a long disk-full spell cannot take the
// process's memory. The file then keeps what was written before.
constexpr std::size_t kSinkHold = std::size_t{1} << 24;

constexpr std::string_view kOtlpSuffix = "]}]}]}\n";

constexpr std::size_t kNoLine = static_cast<std::size_t>(-1);

}  // namespace

// The sink's own parts, named (not file-local) because StreamSink holds them.
enum class SinkFormat { chrome, perfetto, otlp, collapsed };

// An open call whose begin event is written, and how many of its children
// (those it keeps: handed-over ones leave it) went out after it.
struct SinkOpen {
    NodePtr node;
    std::size_t held = 0;
    // Collapsed: the call's path, and the time its handed-over children
    // took from its self time (up to the latest end among them).
    std::uint32_t path = 0;
    std::int64_t covered = 0;
    std::int64_t covered_to = 0;
    // OTLP: the span ids given out to the call, which its children were
    // written with.
    exporting::OtlpIds ids{};
};

struct SinkTrack {
    std::uint64_t uuid = 0;
    long long pid = 0;
    std::int64_t shift = 0;   // ns from the tree's time base to the output's
    std::string pidtid;       // Chrome: ,"pid":P,"tid":T
    std::string prefix;       // OTLP: a line up to its spans (resource and scope)
    std::string attrs;        // OTLP: the attributes every span of the track carries
    std::string traceparent;  // OTLP: the remote parent of the tree's spans, or empty
    std::uint32_t root = 0;   // collapsed: the path the track's stacks start under
    // The open calls whose begin event is written (OTLP: whose span ids are
    // given out), outermost first, for a sink that takes calls closing under
    // open ones.
    std::vector<SinkOpen> begun;
    // OTLP: the ids given out to the begun calls, as in `begun`; and begun
    // calls left in their parents, whose ids they keep.
    std::vector<exporting::OtlpIds> ids;
    exporting::OtlpGivenMap given;
};

// The track of a lane whose spans are handed over one by one (a task or a
// wrapped call at the top level of its thread): the lane's node is not written
// itself, and each span under it goes on the lane's track.
struct SinkLane {
    std::string pidtid;      // Chrome: ,"pid":P,"tid":T of the lane's tid
    std::uint64_t uuid = 0;  // Perfetto: the lane's track
};

// Folded stacks: each distinct path is a node of a trie, keyed by its parent
// and its last frame, so that a span costs one hash lookup of its own name
// however deep it is, and no path text is made before the file is written.
struct FoldPath {
    std::uint32_t parent = 0;
    std::string frame;
    std::int64_t total = 0;  // self time in ns
    bool listed = false;     // in `order` already
    // A name that had to be rewritten into `frame`, so that spans of that
    // name find the path among the recent ones as plain names do.
    std::string rewritten;
};

struct FoldKey {
    std::uint32_t parent;
    std::string_view frame;  // into the FoldPath's own string
    bool operator==(const FoldKey& o) const noexcept {
        return parent == o.parent && frame == o.frame;
    }
};

struct FoldKeyHash {
    std::size_t operator()(const FoldKey& k) const noexcept {
        return std::hash<std::string_view>()(k.frame) ^
               (static_cast<std::size_t>(k.parent) * 0x9E3779B97F4A7C15ull);
    }
};

struct Folded {
    // Path 0 is the empty path every stack without a track prefix starts from.
    std::deque<FoldPath> paths = std::deque<FoldPath>(1);
    std::unordered_map<FoldKey, std::uint32_t, FoldKeyHash> index;
    std::vector<std::uint32_t> order;  // paths as their first total came in
    // One walk's results, applied when the walk has succeeded, so that a
    // refused subtree adds nothing.
    std::vector<std::pair<std::uint32_t, std::int64_t>> pending;
    struct Open {
        std::uint32_t path;
        std::int64_t self;
        std::int64_t covered_to;  // the latest end of a child so far
    };
    std::vector<Open> stack;
    std::string frame;  // scratch for a name that needs rewriting
    // Recent lookups by where the name's text lives: the nodes of a recording
    // share their names' text, so a span finds its path without rewriting
    // or hashing its name. The text is compared all the same
    // (the block may have been freed and its memory reused for another name).
    struct Recent {
        const char* text = nullptr;
        std::uint32_t parent = 0;
        std::uint32_t path = 0;
    };
    std::array<Recent, 256> recent{};

    std::uint32_t path_of_name(std::uint32_t parent, std::string_view name) {
        const std::size_t slot =
            ((reinterpret_cast<std::uintptr_t>(name.data()) >> 4) ^ parent) & 255;
        Recent& r = recent[slot];
        if (r.text == name.data() && r.parent == parent) {
            const FoldPath& p = paths[r.path];
            if (exporting::same_text(p.frame, name) ||
                (!p.rewritten.empty() && p.rewritten == name)) {
                return r.path;
            }
        }
        const std::string_view text = exporting::collapsed_frame(name, frame);
        const std::uint32_t id = path(parent, text);
        if (text.data() == name.data()) {
            r = Recent{name.data(), parent, id};
            return id;
        }
        FoldPath& p = paths[id];
        if (p.rewritten.empty()) {
            p.rewritten = std::string(name);
        }
        if (p.rewritten == name) {
            r = Recent{name.data(), parent, id};
        }
        return id;
    }

    std::uint32_t path(std::uint32_t parent, std::string_view frame_text) {
        const auto it = index.find(FoldKey{parent, frame_text});
        if (it != index.end()) {
            return it->second;
        }
        if (paths.size() >= 0xFFFFFFFFu) {
            throw std::length_error("too many distinct paths to fold");
        }
        const auto id = static_cast<std::uint32_t>(paths.size());
        paths.push_back(FoldPath{parent, std::string(frame_text), 0, false, {}});
        index.emplace(FoldKey{parent, paths.back().frame}, id);
        return id;
    }
};

// A tree seen before, recognised by its object, its extra dict and its tid.
struct SinkSeen {
    PyObject* tree = nullptr;  // identity only, never dereferenced
    PyObject* extra = nullptr;
    std::string tid;
    std::size_t track = 0;
};

struct StreamSink {
    SinkFormat format = SinkFormat::chrome;
    std::string buf;
    // One flag for the path every span takes: false once the sink is closed,
    // has stopped writing or belongs to another process (the three below).
    bool taking = true;
    bool first = true;  // Chrome: nothing written into the event array yet
    bool closed = false;
    bool failed = false;     // gave up writing: held back more than kSinkHold
    bool elsewhere = false;  // a forked child's copy: never writes
    bool flushing = false;   // a block is being written (the GIL may be released)
    std::size_t flush_at = kSinkBlock;  // buffer size that sends a block out
    std::uint64_t spans = 0;            // in the output, or held back for it
    std::uint64_t written = 0;          // of those, in blocks that went out
    std::uint64_t lost = 0;             // taken but never written
    std::uint64_t dropped = 0;          // handed over after close or elsewhere
    std::vector<SinkTrack> tracks;
    std::vector<SinkSeen> seen;
    std::size_t last = 0;       // index into `seen` of the last tree fed
    std::size_t next_seen = 0;  // entry of `seen` to reuse when full
    exporting::PerfettoWriter perfetto{1};
    exporting::WalkScratch scratch;
    exporting::Source src;  // no open nodes: each subtree handed over is closed
    exporting::EpochDigits digits;
    exporting::Lanes lanes;  // Chrome, Perfetto: tracks of the lanes
    // Lanes met as the parent of spans handed over, by their node; an entry
    // goes when its lane does (stream_sink_forget_lane).
    std::unordered_map<const Node*, SinkLane> lane_tracks;
    std::vector<exporting::OtlpIds> parents;  // OTLP: scratch for the walk
    std::size_t line_track = kNoLine;         // OTLP: track of the line left open
    exporting::OtlpLine line;                 // OTLP: the line left open, and limits
    std::vector<exporting::OtlpBegun> otlp_begun;  // OTLP: scratch
    std::vector<const Node*> used;                 // OTLP: scratch
    Folded folded;                                 // collapsed
    // A childless stand-in through which one begin or end event of an open
    // call is written by the same writer as whole subtrees.
    NodePtr shell;
    std::vector<std::size_t> held;  // scratch for a nested hand-over

    explicit StreamSink(SinkFormat f) : format(f) {
        buf.reserve(kSinkBlock + 65536);
        line.suffix = kOtlpSuffix;
    }
};

namespace {

// Ends the OTLP line left open, if any.
void sink_close_line(StreamSink& s) {
    if (s.line_track != kNoLine) {
        exporting::otlp_end_line(s.buf, s.line);
        s.line_track = kNoLine;
    }
}

PyTypeObject* tree_type() {
    static PyTypeObject* type =
        reinterpret_cast<PyTypeObject*>(py::type::of<Tree>().ptr());
    return type;
}

const Tree& tree_of(PyObject* obj) {
    if (const Tree* t = fast::instance_value<Tree>(obj, tree_type())) {
        return *t;
    }
    return *py::cast<Tree*>(py::handle(obj));
}

void sink_sep(StreamSink& s) {
    if (!s.first) {
        s.buf += ",\n";
    }
    s.first = false;
}

// The track of `tree_obj` (whose tree is `tree`) if it was seen, else kNoLine.
std::size_t sink_seen(const StreamSink& s, PyObject* tree_obj, const Tree& tree) {
    for (const SinkSeen& e : s.seen) {
        if (e.tree == tree_obj && e.extra == tree.extra.ptr() && e.tid == tree.tid) {
            return e.track;
        }
    }
    return kNoLine;
}

// The track of `tree`: from the trees seen, or asked of `self._track(tree)`,
// which answers (head, uuid, pid, tid, shift_ns): `head` is what introduces a new track
// (Chrome: a list of metadata events; Perfetto: descriptor packets; OTLP: the
// track's span attributes as JSON members), empty for a track already known.
std::size_t sink_track(PyObject* self, StreamSink& s, PyObject* tree_obj) {
    const Tree& tree = tree_of(tree_obj);
    PyObject* extra = tree.extra.ptr();
    if (s.last < s.seen.size()) {
        const SinkSeen& e = s.seen[s.last];
        if (e.tree == tree_obj && e.extra == extra &&
            exporting::same_text(e.tid, tree.tid)) {
            return e.track;
        }
    }
    for (std::size_t i = 0; i < s.seen.size(); ++i) {
        const SinkSeen& e = s.seen[i];
        if (e.tree == tree_obj && e.extra == extra && e.tid == tree.tid) {
            s.last = i;
            return e.track;
        }
    }
    py::tuple answer = py::reinterpret_steal<py::object>(
        PyObject_CallMethod(self, "_track", "O", tree_obj));
    if (!answer) {
        throw py::error_already_set();
    }
    if (answer.size() != 5) {
        throw std::runtime_error("_track must return (head, uuid, pid, tid, shift_ns)");
    }
    const py::handle head = answer[0];
    const auto uuid = answer[1].cast<std::uint64_t>();
    std::size_t track = s.tracks.size();
    for (std::size_t i = 0; i < s.tracks.size(); ++i) {
        if (s.tracks[i].uuid == uuid) {
            track = i;
        }
    }
    if (track == s.tracks.size()) {
        SinkTrack t;
        t.uuid = uuid;
        t.pid = answer[2].cast<long long>();
        t.shift = answer[4].cast<std::int64_t>();
        exporting::chrome_pidtid(t.pidtid, t.pid, answer[3].cast<long long>());
        s.tracks.push_back(std::move(t));
    }
    if (s.format == SinkFormat::chrome) {
        for (py::handle event : head) {
            sink_sep(s);
            s.buf += event.cast<std::string_view>();
        }
    } else if (s.format == SinkFormat::perfetto) {
        s.buf += head.cast<std::string_view>();
    } else if (s.format == SinkFormat::collapsed) {
        // The frame every stack of the track starts with, or None.
        s.tracks[track].root =
            head.is_none() ? 0 : s.folded.path(0, head.cast<std::string_view>());
    } else if (!head.is_none()) {
        // OTLP: (line prefix, track attributes) for a new track, else None.
        // (line prefix, track attributes[, traceparent]) for a new track.
        auto pair = head.cast<py::tuple>();
        if (pair.size() != 2 && pair.size() != 3) {
            throw std::runtime_error(
                "_track must return (prefix, attributes[, traceparent]) heads");
        }
        s.tracks[track].prefix = pair[0].cast<std::string>();
        s.tracks[track].attrs = pair[1].cast<std::string>();
        if (pair.size() == 3) {
            s.tracks[track].traceparent = pair[2].cast<std::string>();
        }
    }
    SinkSeen e{tree_obj, extra, tree.tid, track};
    if (s.seen.size() < kSinkSeen) {
        s.last = s.seen.size();
        s.seen.push_back(std::move(e));
    } else {
        s.last = s.next_seen;
        s.seen[s.next_seen] = std::move(e);
        s.next_seen = (s.next_seen + 1) % kSinkSeen;
    }
    return track;
}

// Stops writing for good: what is held is counted lost, and so is every span
// handed over from now on. The file keeps the blocks written before, which
// end on whole subtrees, so it still closes into a valid one.
void sink_give_up(StreamSink& s) noexcept {
    s.lost += s.spans - s.written;
    s.spans = s.written;
    std::string().swap(s.buf);
    s.failed = true;
    s.taking = false;
}

// Hands the buffer to `self._write` until it is empty. A thread that finds a
// flush under way (its write released the GIL) leaves its spans in the buffer
// for that flush, which keeps the blocks in order. A block leaves the buffer
// only once written: a failed one is tried again with what follows it.
int sink_flush(PyObject* self, StreamSink& s) noexcept {
    if (s.flushing) {
        return 0;
    }
    s.flushing = true;
    int rc = 0;
    while (!s.buf.empty() && !s.elsewhere) {
        // A line other threads opened while the last block went out.
        sink_close_line(s);
        const std::size_t size = s.buf.size();
        const std::uint64_t spans = s.spans;  // those in this block
        PyObject* block =
            PyBytes_FromStringAndSize(s.buf.data(), static_cast<Py_ssize_t>(size));
        if (block == nullptr) {
            rc = -1;
            break;
        }
        PyObject* r = PyObject_CallMethod(self, "_write", "O", block);
        Py_DECREF(block);
        if (r == nullptr) {
            rc = -1;
            break;
        }
        Py_DECREF(r);
        s.buf.erase(0, size);
        s.written = spans;
    }
    if (rc == 0) {
        s.flush_at = kSinkBlock;
    } else if (s.buf.size() >= kSinkHold) {
        sink_give_up(s);
    } else {
        s.flush_at = s.buf.size() + kSinkBlock;
    }
    s.flushing = false;
    return rc;
}

struct NodeCounter {
    std::size_t count = 0;
    void enter(const exporting::Span&) { ++count; }
    void leave(const exporting::Span&) {}
};

// A subtree the sink does not write: counted as dropped (after close, or in
// another process) or lost (the sink stopped writing). Only a direct call on
// a closed sink is an error; a recording hands spans over whenever they end.
// Kept out of line: inlined, its walk would widen every span's hand-over.
[[gnu::cold, gnu::noinline]] int sink_refuse(StreamSink& s, const Node& node,
                                             bool direct) noexcept {
    if (s.closed && !s.elsewhere && direct) {
        PyErr_SetString(PyExc_ValueError, "the sink is closed");
        return -1;
    }
    try {
        NodeCounter c;
        exporting::walk(&node, exporting::OpenSet(), 0, c, s.scratch);
        (s.failed && !s.closed ? s.lost : s.dropped) += c.count;
    } catch (...) {
        set_error_from_exception();
        return -1;
    }
    return 0;
}

struct FoldWriter {
    Folded& f;
    std::uint32_t root;
    std::size_t count = 0;
    // The time children handed over before it took from the walk's root.
    std::int64_t root_covered = 0;

    void enter(const exporting::Span& s) {
        const std::uint32_t parent = f.stack.empty() ? root : f.stack.back().path;
        const std::int64_t dur = s.end - s.start;
        if (!f.stack.empty()) {
            // Self time is what no child covers: children that ran at the
            // same time (lanes) take each instant once.
            Folded::Open& up = f.stack.back();
            const std::int64_t from = s.start > up.covered_to ? s.start : up.covered_to;
            if (s.end > from) {
                up.self -= s.end - from;
                up.covered_to = s.end;
            }
        }
        f.stack.push_back(
            Folded::Open{f.path_of_name(parent, exporting::node_name(*s.node)),
                         f.stack.empty() ? dur - root_covered : dur, s.start});
        ++count;
    }

    void leave(const exporting::Span&) {
        const Folded::Open o = f.stack.back();
        f.stack.pop_back();
        f.pending.emplace_back(o.path, o.self > 0 ? o.self : 0);
    }
};

std::size_t fold(StreamSink& s, const exporting::Source& src, std::uint32_t root,
                 std::int64_t root_covered = 0) {
    Folded& f = s.folded;
    f.stack.clear();
    f.pending.clear();
    FoldWriter w{f, root, 0, root_covered};
    exporting::walk(src.root, src.open, src.now_ns, w, s.scratch, src.shift_ns);
    for (const auto& [id, self] : f.pending) {
        FoldPath& p = f.paths[id];
        p.total += self;
        if (!p.listed) {
            p.listed = true;
            f.order.push_back(id);
        }
    }
    return w.count;
}

// Appends `path total\n` for every path folded, in the order their first
// totals came in; hands the buffer over whenever a block is full.
int fold_lines(PyObject* self, StreamSink& s) {
    Folded& f = s.folded;
    std::vector<std::uint32_t> chain;
    for (const std::uint32_t id : f.order) {
        chain.clear();
        for (std::uint32_t p = id; p != 0; p = f.paths[p].parent) {
            chain.push_back(p);
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (it != chain.rbegin()) {
                s.buf += ';';
            }
            s.buf += f.paths[*it].frame;
        }
        s.buf += ' ';
        exporting::append_int(s.buf, f.paths[id].total);
        s.buf += '\n';
        if (s.buf.size() >= s.flush_at && sink_flush(self, s) < 0) {
            if (s.failed) {
                return -1;
            }
            PyErr_Clear();  // held and written again with the rest
        }
    }
    return 0;
}

// OTLP: the subtree `s.src.root` on the lines of `track`. Subtrees of one
// track in a row share a line (one TracesData) within its limits; the line
// is ended when the track changes and before each block goes out, so that
// no line grows past a block. The subtree hangs under the open calls whose
// ids are `parents` (left as they were); the nodes it meets first at the
// depths below take the ids `begun[0, nbegun)` gave out.
std::size_t otlp_write(StreamSink& s, std::size_t track,
                       std::vector<exporting::OtlpIds>& parents,
                       const exporting::OtlpBegun* begun, std::size_t nbegun) {
    SinkTrack& t = s.tracks[track];
    const std::size_t was_open = s.line_track;
    const exporting::OtlpLine was = s.line;
    if (was_open != track) {
        sink_close_line(s);
    }
    s.line.prefix = t.prefix;
    s.src.shift_ns = t.shift;
    std::size_t n = 0;
    s.used.clear();
    try {
        n = exporting::otlp_spans(s.buf, s.src, t.attrs, s.scratch, parents, s.line,
                                  nullptr, t.traceparent, begun, nbegun, &t.given,
                                  &s.used);
    } catch (...) {
        // The caller cuts the buffer back to what it was.
        s.line_track = was_open;
        s.line = was;
        throw;
    }
    if (s.line.open) {
        s.line_track = track;
    }
    for (const Node* done : s.used) {
        t.given.erase(done);
    }
    return n;
}

std::size_t sink_write(StreamSink& s, const Node& node, std::size_t track,
                       const SinkLane* lane) {
    const exporting::Source& src = s.src;
    s.src.root = &node;
    s.src.shift_ns = s.tracks[track].shift;
    switch (s.format) {
        case SinkFormat::chrome: {
            const SinkTrack& t = s.tracks[track];
            const std::size_t n = exporting::chrome_events(
                s.buf, src, lane != nullptr ? lane->pidtid : t.pidtid, t.pid, s.first,
                s.scratch, s.lanes, nullptr, &s.digits);
            if (n != 0) {
                s.first = false;
            }
            return n;
        }
        case SinkFormat::perfetto:
            return s.perfetto.slices(
                s.buf, src, lane != nullptr ? lane->uuid : s.tracks[track].uuid,
                s.scratch, s.lanes);
        case SinkFormat::otlp:
            s.parents.clear();
            return otlp_write(s, track, s.parents, nullptr, 0);
        case SinkFormat::collapsed:
            return fold(s, src, s.tracks[track].root);
    }
    throw std::logic_error("unknown sink format");
}

// Protobuf varints, for taking apart what the Perfetto writer wrote.
std::uint64_t pb_varint(const std::string& b, std::size_t& at) {
    std::uint64_t v = 0;
    for (unsigned shift = 0; at < b.size() && shift < 64; shift += 7) {
        const auto byte = static_cast<unsigned char>(b[at++]);
        v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) {
            return v;
        }
    }
    throw std::logic_error("a packet was cut short");
}

void pb_put_varint(std::string& o, std::uint64_t v) {
    while (v >= 0x80) {
        o += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    o += static_cast<char>(v);
}

// Where the last of the Perfetto packets written from `mark` on starts.
std::size_t pb_last_packet(const std::string& b, std::size_t mark) {
    std::size_t at = mark;
    std::size_t last = std::string::npos;
    while (at < b.size()) {
        last = at;
        ++at;  // the tag of Trace.packet
        at += static_cast<std::size_t>(pb_varint(b, at));
    }
    if (at != b.size()) {
        throw std::logic_error("a packet was cut short");
    }
    return last;
}

// The end packet at `at` (the last in `b`) with an orvel.unfinished
// annotation added to its track event: the trace processor merges an end
// event's annotations into its slice's.
void pb_mark_unfinished(std::string& b, std::size_t at) {
    constexpr unsigned kTrackEvent = 11;
    constexpr std::string_view kName = "orvel.unfinished";
    std::size_t p = at + 1;
    const auto len = static_cast<std::size_t>(pb_varint(b, p));
    const std::size_t end = p + len;
    std::string payload;
    while (p < end) {
        const std::size_t field_at = p;
        const std::uint64_t tag = pb_varint(b, p);
        const auto wire = static_cast<unsigned>(tag & 7);
        if (wire == 0) {
            pb_varint(b, p);
        } else if (wire == 1) {
            p += 8;
        } else if (wire == 5) {
            p += 4;
        } else if (wire == 2) {
            const auto n = static_cast<std::size_t>(pb_varint(b, p));
            if ((tag >> 3) == kTrackEvent) {
                std::string ev = b.substr(p, n);
                std::string note;
                note += static_cast<char>((10u << 3) | 2);  // DebugAnnotation.name
                pb_put_varint(note, kName.size());
                note += kName;
                note += static_cast<char>(2u << 3);  // bool_value
                note += '\1';
                ev += static_cast<char>((4u << 3) | 2);  // debug_annotations
                pb_put_varint(ev, note.size());
                ev += note;
                payload += static_cast<char>((kTrackEvent << 3) | 2);
                pb_put_varint(payload, ev.size());
                payload += ev;
                p += n;
                continue;
            }
            p += n;
        } else {
            throw std::logic_error("an unknown field in a packet");
        }
        payload.append(b, field_at, p - field_at);
    }
    b.resize(at + 1);
    pb_put_varint(b, payload.size());
    b += payload;
}

// One begin (`begin`) or end event of `n` on `track`, at `at_us` in the tree's
// own time: the stand-in node is written whole and the other event cut off,
// so that the text is exactly what the walk writes for `n`. An `unfinished`
// end says that the call was still open.
std::size_t sink_edge(StreamSink& s, const Node& n, std::size_t track, bool begin,
                      double at_us, bool unfinished = false) {
    if (!s.shell) {
        s.shell = make_node(n.name, at_us, at_us, py::object());
    }
    Node& sh = *s.shell;
    sh.name = n.name;
    sh.start = at_us;
    sh.end = at_us;
    sh.extra = begin ? n.extra : py::object();
    const std::size_t mark = s.buf.size();
    const bool first = s.first;
    try {
        const std::size_t written = sink_write(s, sh, track, nullptr);
        sh.extra = py::object();
        const std::size_t cut = s.format == SinkFormat::chrome
                                    ? s.buf.rfind(",\n")
                                    : pb_last_packet(s.buf, mark);
        if (written == 0 || cut == std::string::npos || cut < mark) {
            throw std::logic_error("a span was written without its end");
        }
        if (begin) {
            s.buf.resize(cut);
            return 1;
        }
        s.buf.erase(mark, cut - mark);
        s.first = first;
        if (unfinished && s.format == SinkFormat::chrome) {
            // Viewers merge an end event's args into its slice's.
            s.buf.pop_back();
            s.buf += ",\"args\":{\"orvel.unfinished\":true}}";
        } else if (unfinished) {
            pb_mark_unfinished(s.buf, mark);
        }
        return 0;
    } catch (...) {
        sh.extra = py::object();
        throw;
    }
}

// Collapsed: the part of [start, end) that no earlier child of `up` took,
// taken from its self time now (as the walk does for the children it sees).
void fold_cover(SinkOpen& up, std::int64_t start, std::int64_t end) noexcept {
    const std::int64_t from = start > up.covered_to ? start : up.covered_to;
    if (end > from) {
        up.covered += end - from;
        up.covered_to = end;
    }
}

std::int64_t sink_ns(const StreamSink& s, std::size_t track, double us) noexcept {
    return exporting::us_to_ns(us) + s.tracks[track].shift;
}

// Collapsed: `node` closed under the open calls on `tree`'s stack is folded
// under their path; its time comes off its parent's self time when that is
// folded in turn. A begun call handed over itself is folded with the
// children it still holds, less what those handed over before took.
std::size_t fold_nested(StreamSink& s, const Node& node, const Tree& tree,
                        std::size_t track) {
    std::vector<SinkOpen>& begun = s.tracks[track].begun;
    const auto& stk = tree.stk;
    const std::uint32_t root = s.tracks[track].root;
    std::size_t keep = 0;
    while (keep < begun.size() && keep + 1 < stk.size() &&
           begun[keep].node.get() == stk[keep + 1].get()) {
        ++keep;
    }
    if (keep + 1 == begun.size() && begun.back().node.get() == &node) {
        const std::uint32_t under = keep > 0 ? begun[keep - 1].path : root;
        s.src.root = &node;
        s.src.shift_ns = s.tracks[track].shift;
        const std::size_t n = fold(s, s.src, under, begun.back().covered);
        begun.pop_back();
        if (!begun.empty()) {
            fold_cover(begun.back(), sink_ns(s, track, node.start),
                       sink_ns(s, track, node.end));
        }
        return n;
    }
    // Calls begun that left the stack without being handed over: their
    // time is never folded, as the tree never had them whole.
    begun.resize(keep);
    for (std::size_t i = keep + 1; i < stk.size(); ++i) {
        const std::uint32_t under = begun.empty() ? root : begun.back().path;
        SinkOpen open{stk[i], 0, s.folded.path_of_name(under, stk[i]->name), 0,
                      sink_ns(s, track, stk[i]->start)};
        begun.push_back(std::move(open));
    }
    s.src.root = &node;
    s.src.shift_ns = s.tracks[track].shift;
    const std::size_t n = fold(s, s.src, begun.empty() ? root : begun.back().path);
    if (!begun.empty()) {
        fold_cover(begun.back(), sink_ns(s, track, node.start),
                   sink_ns(s, track, node.end));
    }
    return n;
}

// Collapsed, for a recording that ends: the begun call `begun[at]`, still
// open, is folded with its children `held` (but the open one begun after
// it, which was folded first) as if it closed at the sink's `now_ns`.
void fold_open(StreamSink& s, std::vector<SinkOpen>& begun, std::size_t at,
               const std::vector<NodePtr>& held, std::size_t track) {
    SinkOpen& up = begun[at];
    const Node* const next = at + 1 < begun.size() ? begun[at + 1].node.get() : nullptr;
    const std::int64_t now = s.src.now_ns + s.tracks[track].shift;
    s.src.shift_ns = s.tracks[track].shift;
    for (const NodePtr& c : held) {
        if (c.get() == next) {
            continue;
        }
        s.src.root = c.get();
        s.spans += fold(s, s.src, up.path);
        const bool open = s.src.open.count(c.get()) != 0;
        fold_cover(up, sink_ns(s, track, c->start),
                   open ? now : sink_ns(s, track, c->end));
    }
    if (next != nullptr) {
        fold_cover(up, sink_ns(s, track, next->start), now);
    }
    const std::int64_t self = now - sink_ns(s, track, up.node->start) - up.covered;
    FoldPath& p = s.folded.paths[up.path];
    p.total += self > 0 ? self : 0;
    if (!p.listed) {
        p.listed = true;
        s.folded.order.push_back(up.path);
    }
    ++s.spans;
}

// Writes the children of `up` from `from` on (those before were written),
// up to its open child `stop` if it holds it; returns where it stopped.
std::size_t sink_held(StreamSink& s, const Node& up, std::size_t from, const Node* stop,
                      std::size_t track, std::size_t& n) {
    std::size_t i = from;
    for (; i < up.nodes.size() && up.nodes[i].get() != stop; ++i) {
        n += sink_write(s, *up.nodes[i], track, nullptr);
    }
    return i;
}

constexpr std::size_t kNoCarry = static_cast<std::size_t>(-1);

// Chrome, Perfetto: `node` closed under the open calls on `tree`'s stack. The open
// ones not begun yet get their begin events first, so that the output nests
// as the whole tree's would; a begun call handed over itself gets the
// children it still holds and its end event only. Children a call keeps
// (spans that closed under it) go out before anything that began after
// them, so that times never go back. The begun stack changes only once
// everything is written: a refused node leaves it as it was.
std::size_t sink_write_nested(StreamSink& s, const Node& node, const Tree& tree,
                              std::size_t track) {
    std::vector<SinkOpen>& begun = s.tracks[track].begun;
    const auto& stk = tree.stk;
    std::size_t keep = 0;
    while (keep < begun.size() && keep + 1 < stk.size() &&
           begun[keep].node.get() == stk[keep + 1].get()) {
        ++keep;
    }
    const bool self = keep < begun.size() && begun[keep].node.get() == &node;
    std::size_t n = 0;
    // Begun calls no longer on the stack where they were end where they
    // ended, deepest first. One that closed without being handed over (a
    // span under a traced call stays in its parent) is still among its
    // parent's children: what it holds goes out before its end, and its
    // parent's writing goes on after it, so that it is written once.
    // `carry`: the children written of the call above the last one ended.
    std::size_t carry = kNoCarry;
    for (std::size_t i = begun.size(); i > keep + (self ? 1 : 0); --i) {
        const SinkOpen& gone = begun[i - 1];
        const Node& up = i == 1 ? *stk[0] : *begun[i - 2].node;
        const auto at = std::find(up.nodes.begin(), up.nodes.end(), gone.node);
        const std::size_t from = carry == kNoCarry ? gone.held : carry;
        carry = kNoCarry;
        if (at != up.nodes.end()) {
            sink_held(s, *gone.node, from, nullptr, track, n);
            carry = static_cast<std::size_t>(at - up.nodes.begin()) + 1;
        }
        sink_edge(s, *gone.node, track, false, gone.node->end);
    }
    if (self) {
        sink_held(s, node, carry == kNoCarry ? begun[keep].held : carry, nullptr, track,
                  n);
        sink_edge(s, node, track, false, node.end);
        begun.resize(keep);
        return n;
    }
    // held[j]: children written of stk[keep + j] (of the deepest begun call
    // kept, then of each call begun now).
    std::vector<std::size_t>& held = s.held;
    held.clear();
    held.push_back(keep == 0 ? 0 : carry == kNoCarry ? begun[keep - 1].held : carry);
    for (std::size_t i = keep + 1; i < stk.size(); ++i) {
        if (i > 1) {
            held.back() =
                sink_held(s, *stk[i - 1], held.back(), stk[i].get(), track, n);
        }
        n += sink_edge(s, *stk[i], track, true, stk[i]->start);
        held.push_back(0);
    }
    if (stk.size() > 1) {
        held.back() = sink_held(s, *stk.back(), held.back(), nullptr, track, n);
    }
    n += sink_write(s, node, track, nullptr);
    begun.resize(keep);
    if (keep > 0) {
        begun.back().held = held.front();
    }
    for (std::size_t i = keep + 1; i < stk.size(); ++i) {
        begun.push_back(SinkOpen{stk[i], held[i - keep]});
    }
    return n;
}

// OTLP: the ids given out to the calls begun on `track`, made again from
// them (after a path that left the track's copy short).
void otlp_ids_of_begun(SinkTrack& t) {
    t.ids.clear();
    for (const SinkOpen& o : t.begun) {
        t.ids.push_back(o.ids);
    }
}

// OTLP: `node` closed under the open calls on `tree`'s stack. The open calls
// not begun yet are given their span ids first, and `node` is written under
// them with those as its ancestors' ids; a begun call handed over itself is
// written with the ids it was given, and with the children it still holds.
// Spans go out as they close, children before their parents: OTLP links
// them by id, not by order. The begun stack changes only once everything is
// written: a refused node leaves it as it was. `t.ids` holds the ids of the
// begun calls, so that a call closing costs no copy of its ancestors' ids.
std::size_t otlp_write_nested(StreamSink& s, const Node& node, const Tree& tree,
                              std::size_t track) {
    SinkTrack& t = s.tracks[track];
    std::vector<SinkOpen>& begun = t.begun;
    const auto& stk = tree.stk;
    std::size_t keep = 0;
    while (keep < begun.size() && keep + 1 < stk.size() &&
           begun[keep].node.get() == stk[keep + 1].get()) {
        ++keep;
    }
    const bool self = keep < begun.size() && begun[keep].node.get() == &node;
    std::size_t n = 0;
    // Begun calls no longer on the stack where they were. Those still in
    // their parents (closed without being handed over) go out with them
    // under the ids given out; those dropped from the tree are written alone
    // at their own times, so that what went out under them keeps its parent.
    bool held = true;
    for (std::size_t i = keep + (self ? 1 : 0); i < begun.size(); ++i) {
        const NodePtr& gone = begun[i].node;
        const auto& siblings = (i == 0 ? stk[0] : begun[i - 1].node)->nodes;
        held =
            held && std::find(siblings.begin(), siblings.end(), gone) != siblings.end();
        if (held) {
            t.given[gone.get()] = exporting::OtlpGiven{gone, begun[i].ids};
            continue;
        }
        if (!s.shell) {
            s.shell = make_node(gone->name, gone->start, gone->end, py::object());
        }
        Node& sh = *s.shell;
        sh.name = gone->name;
        sh.start = gone->start;
        sh.end = gone->end;
        sh.extra = gone->extra;
        const exporting::OtlpBegun alone{&sh, begun[i].ids};
        s.src.root = &sh;
        s.parents.assign(t.ids.begin(), t.ids.begin() + static_cast<std::ptrdiff_t>(i));
        try {
            n += otlp_write(s, track, s.parents, &alone, 1);
        } catch (...) {
            sh.extra = py::object();
            throw;
        }
        sh.extra = py::object();
    }
    try {
        t.ids.resize(keep);
        if (self) {
            const exporting::OtlpBegun own{&node, begun[keep].ids};
            s.src.root = &node;
            n += otlp_write(s, track, t.ids, &own, 1);
            begun.resize(keep);
            return n;
        }
        for (std::size_t i = keep + 1; i < stk.size(); ++i) {
            const Node& c = *stk[i];
            t.ids.push_back(exporting::otlp_ids(
                exporting::node_extra(c), static_cast<std::uint32_t>(i - 1),
                t.ids.empty() ? nullptr : &t.ids.back(), t.traceparent));
        }
        s.src.root = &node;
        n += otlp_write(s, track, t.ids, nullptr, 0);
    } catch (...) {
        otlp_ids_of_begun(t);
        throw;
    }
    begun.resize(keep);
    for (std::size_t i = keep + 1; i < stk.size(); ++i) {
        SinkOpen o{stk[i]};
        o.ids = t.ids[i - 1];
        begun.push_back(std::move(o));
    }
    return n;
}

// OTLP, for a recording that ends: the begun calls, still open, and all
// they hold, written from the outermost with the ids given out to them.
int otlp_feed_begun(PyObject* self, StreamSink& s, const Node& top,
                    std::size_t track) noexcept {
    try {
        std::vector<exporting::OtlpBegun>& chain = s.otlp_begun;
        chain.clear();
        for (const SinkOpen& o : s.tracks[track].begun) {
            chain.push_back(exporting::OtlpBegun{o.node.get(), o.ids});
        }
        const std::size_t head = s.buf.size();
        s.src.root = &top;
        s.parents.clear();
        try {
            s.spans += otlp_write(s, track, s.parents, chain.data(), chain.size());
        } catch (...) {
            s.buf.resize(head);
            throw;
        }
    } catch (...) {
        set_error_from_exception();
        return -1;
    }
    if (s.buf.size() < s.flush_at) {
        return 0;
    }
    sink_close_line(s);
    return sink_flush(self, s);
}

}  // namespace

StreamSink* stream_sink_of(PyObject* obj) noexcept {
    if (obj == nullptr || !py::isinstance<StreamSink>(obj)) {
        return nullptr;
    }
    try {
        return py::cast<StreamSink*>(py::handle(obj));
    } catch (...) {
        PyErr_Clear();
        return nullptr;
    }
}

// The track of the lane `lane` on the tree's track `track`: made, and
// introduced in the output (a thread_name event, a track descriptor), the
// first time. Null for formats without tracks, or without a lane.
const SinkLane* sink_lane(StreamSink& s, const Node* lane, std::size_t track) {
    if (lane == nullptr ||
        (s.format != SinkFormat::chrome && s.format != SinkFormat::perfetto)) {
        return nullptr;
    }
    const auto found = s.lane_tracks.find(lane);
    if (found != s.lane_tracks.end()) {
        return &found->second;
    }
    const SinkTrack& t = s.tracks[track];
    SinkLane made;
    if (s.format == SinkFormat::chrome) {
        const long long tid =
            exporting::kLaneTid + static_cast<long long>(s.lanes.next++);
        std::string head = "{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":";
        exporting::append_int(head, t.pid);
        head += ",\"tid\":";
        exporting::append_int(head, tid);
        head += ",\"args\":{\"name\":";
        exporting::append_json_string(head, exporting::node_name(*lane),
                                      exporting::Json::orvel);
        head += "}}";
        exporting::chrome_pidtid(made.pidtid, t.pid, tid);
        sink_sep(s);
        s.buf += head;
    } else {
        made.uuid = exporting::kLaneUuid + s.lanes.next++;
        s.perfetto.named_track(s.buf, made.uuid, t.uuid, exporting::node_name(*lane));
    }
    return &s.lane_tracks.emplace(lane, std::move(made)).first->second;
}

int stream_sink_feed(PyObject* self, StreamSink& s, const Node& node, PyObject* tree,
                     bool direct, const Node* lane, bool nested) noexcept {
    if (!s.taking) {
        return sink_refuse(s, node, direct);
    }
    try {
        const std::size_t track = sink_track(self, s, tree);
        const SinkLane* on = sink_lane(s, lane, track);
        const std::size_t head = s.buf.size();
        const bool first = s.first;
        try {
            if (nested && on == nullptr &&
                (tree_of(tree).stk.size() > 1 || !s.tracks[track].begun.empty())) {
                const Tree& t = tree_of(tree);
                s.spans += s.format == SinkFormat::collapsed
                               ? fold_nested(s, node, t, track)
                           : s.format == SinkFormat::otlp
                               ? otlp_write_nested(s, node, t, track)
                               : sink_write_nested(s, node, t, track);
            } else {
                s.spans += sink_write(s, node, track, on);
            }
        } catch (...) {
            // A refused subtree leaves nothing behind but its track's head.
            s.buf.resize(head);
            s.first = first;
            throw;
        }
    } catch (...) {
        set_error_from_exception();
        return -1;
    }
    if (s.buf.size() < s.flush_at) {
        return 0;
    }
    sink_close_line(s);
    return sink_flush(self, s);
}

void stream_sink_forget_lane(StreamSink& s, const Node* lane) noexcept {
    s.lane_tracks.erase(lane);
}

namespace {

bool nested_under_stack(const Node& parent, const Node& node, PyObject* tree) {
    const auto& stk = tree_of(tree).stk;
    if (stk.empty() || stk.back().get() != &parent) {
        return false;
    }
    PyObject* const extra = exporting::node_extra(node);
    return extra == nullptr || !exporting::extra_has_lane(extra);
}

}  // namespace

int sink_hand_over(PyObject* sink, StreamSink* stream, Node& parent, NodePtr node,
                   PyObject* tree) noexcept {
    try {
        parent.nodes.remove(node);
        if (stream != nullptr) {
            // A span at the top of a lane goes on the lane's track.
            PyObject* const extra = exporting::node_extra(parent);
            const bool lane = extra != nullptr && exporting::extra_has_lane(extra);
            // Only a call closing on top of the tree's stack nests under the
            // open calls there; a lane's base is handed over from wherever its
            // lane hangs, and stays where it is written today.
            const bool nested = !lane && nested_under_stack(parent, *node, tree);
            return stream_sink_feed(sink, *stream, *node, tree, false,
                                    lane ? &parent : nullptr, nested);
        }
        const py::object nobj = py::cast(node);
        PyObject* r = PyObject_CallFunctionObjArgs(sink, nobj.ptr(), tree, nullptr);
        if (r == nullptr) {
            return -1;
        }
        Py_DECREF(r);
        return 0;
    } catch (...) {
        set_error_from_exception();
        return -1;
    }
}

void register_sinks(py::module_& m) {
    py::class_<StreamSink>(m, "_StreamSink",
                           "The native side of a streaming sink: subtrees written "
                           "into a buffer flushed to self._write in large blocks.")
        .def(py::init([](const std::string& format) {
                 if (format == "chrome") {
                     return new StreamSink(SinkFormat::chrome);
                 }
                 if (format == "perfetto") {
                     return new StreamSink(SinkFormat::perfetto);
                 }
                 if (format == "otlp") {
                     return new StreamSink(SinkFormat::otlp);
                 }
                 if (format == "collapsed") {
                     return new StreamSink(SinkFormat::collapsed);
                 }
                 throw py::value_error("unknown sink format: " + format);
             }),
             py::arg("format"))
        .def(
            "__call__",
            [](py::object self, const NodePtr& node, py::handle tree) {
                if (!node) {
                    throw py::type_error("the node must be an _orvel.Node");
                }
                StreamSink& s = self.cast<StreamSink&>();
                // A sink that takes calls closing under open ones takes them
                // by hand too, with their open ancestors on the tree's stack.
                const bool nested =
                    py::bool_(py::getattr(self, "_takes_nested", py::bool_(false)));
                if (stream_sink_feed(self.ptr(), s, *node, tree.ptr(), true, nullptr,
                                     nested) < 0) {
                    throw py::error_already_set();
                }
            },
            py::arg("node"), py::arg("tree"),
            "Writes a finished top-level subtree `node` of `tree` (for a sink "
            "that takes nested calls: a finished call under the open calls on "
            "`tree`'s stack, taken out of its parent's children).")
        .def(
            "_start",
            [](py::object self, const py::bytes& head) {
                StreamSink& s = self.cast<StreamSink&>();
                if (s.format == SinkFormat::perfetto) {
                    s.perfetto.start(s.buf);
                }
                s.buf += std::string_view(head);
                if (sink_flush(self.ptr(), s) < 0) {
                    throw py::error_already_set();
                }
            },
            py::arg("head") = py::bytes(),
            "Writes what opens the file (and, for Perfetto, the sequence's start).")
        .def(
            "_feed_open",
            [](py::object self, py::handle tree_obj, double now_us,
               const py::list& lanes) {
                // The spans of `tree` still open, closed at `now_us` and marked
                // unfinished, with whatever finished below them: what a
                // recording that ends now still holds. The stacks of `lanes`
                // (the recording's tasks and wrapped threads, whose nodes hang
                // in `tree`) are open too.
                StreamSink& s = self.cast<StreamSink&>();
                const Tree& tree = tree_of(tree_obj.ptr());
                if (!s.taking || tree.stk.empty() || !std::isfinite(now_us)) {
                    return;
                }
                // Taken first: writing a block may let other threads change it.
                const std::vector<NodePtr> tops(tree.stk.front()->nodes.begin(),
                                                tree.stk.front()->nodes.end());
                s.src.open.clear();
                for (const NodePtr& n : tree.stk) {
                    s.src.open.insert(n.get());
                }
                for (const py::handle lane : lanes) {
                    for (const NodePtr& n : tree_of(lane.ptr()).stk) {
                        s.src.open.insert(n.get());
                    }
                }
                s.src.now_ns = exporting::us_to_ns(now_us);
                // Each subtree is tried: a failed block is kept for close, and a
                // refused subtree takes nothing from the others. The first
                // error is raised once all have been tried.
                PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
                const auto feed = [&](const Node& n, const Node* lane) {
                    if (stream_sink_feed(self.ptr(), s, n, tree_obj.ptr(), true, lane) <
                        0) {
                        if (type == nullptr) {
                            PyErr_Fetch(&type, &value, &tb);
                        } else {
                            PyErr_Clear();
                        }
                    }
                };
                // Chrome, Perfetto: the open calls whose begin events went out as calls
                // closed under them end now, innermost first, after what
                // they still hold. OTLP: they are written now, with all
                // they hold, under the ids given out to them.
                std::vector<SinkOpen> begun;
                std::size_t track = 0;
                // Only a track met before can have begun calls: asking for
                // one here would introduce an empty track.
                const bool seen = sink_seen(s, tree_obj.ptr(), tree) != kNoLine;
                if (seen) {
                    track = sink_track(self.ptr(), s, tree_obj.ptr());
                    if (s.format == SinkFormat::otlp) {
                        begun = s.tracks[track].begun;  // written from the track's
                    } else {
                        begun.swap(s.tracks[track].begun);
                    }
                }
                for (const NodePtr& n : tops) {
                    if (!begun.empty() && n == begun.front().node) {
                        if (s.format == SinkFormat::otlp &&
                            otlp_feed_begun(self.ptr(), s, *n, track) < 0) {
                            if (type == nullptr) {
                                PyErr_Fetch(&type, &value, &tb);
                            } else {
                                PyErr_Clear();
                            }
                        }
                        continue;
                    }
                    // A lane at the top level has had its spans handed over
                    // one by one, onto its own track: what it still holds
                    // goes there too.
                    PyObject* const extra = exporting::node_extra(*n);
                    if (extra != nullptr && exporting::extra_has_lane(extra)) {
                        const std::vector<NodePtr> held(n->nodes.begin(),
                                                        n->nodes.end());
                        for (const NodePtr& c : held) {
                            feed(*c, n.get());
                        }
                    } else {
                        feed(*n, nullptr);
                    }
                }
                if (s.format == SinkFormat::otlp && seen) {
                    s.tracks[track].begun.clear();
                    s.tracks[track].ids.clear();
                    s.tracks[track].given.clear();
                    begun.clear();
                }

                for (std::size_t i = begun.size(); i > 0; --i) {
                    const Node& up = *begun[i - 1].node;
                    const Node* const next =
                        i < begun.size() ? begun[i].node.get() : nullptr;
                    // Copied, as the tops are.
                    const std::vector<NodePtr> held(
                        up.nodes.begin() + static_cast<std::ptrdiff_t>(std::min(
                                               begun[i - 1].held, up.nodes.size())),
                        up.nodes.end());
                    try {
                        if (s.format == SinkFormat::collapsed) {
                            fold_open(s, begun, i - 1, held, track);
                            continue;
                        }
                        for (const NodePtr& c : held) {
                            if (c.get() != next) {
                                feed(*c, nullptr);
                            }
                        }
                        sink_edge(s, up, track, false, now_us, true);
                    } catch (...) {
                        s.src.open.clear();
                        throw;
                    }
                }
                s.src.open.clear();
                s.src.now_ns = 0;
                if (type != nullptr) {
                    PyErr_Restore(type, value, tb);
                    throw py::error_already_set();
                }
            },
            py::arg("tree"), py::arg("now_us"), py::arg("lanes") = py::list(),
            "Writes the top-level subtrees left in `tree`, its open spans (and "
            "those of `lanes`) marked unfinished.")
        .def(
            "_finish",
            [](py::object self, const py::bytes& tail) {
                StreamSink& s = self.cast<StreamSink&>();
                if (s.flushing) {
                    throw std::runtime_error(
                        "cannot close the sink while another thread writes to it");
                }
                s.closed = true;
                s.taking = false;
                if (s.elsewhere) {
                    return;
                }
                if (!s.failed) {
                    sink_close_line(s);
                    if (s.format == SinkFormat::collapsed &&
                        fold_lines(self.ptr(), s) < 0) {
                        throw py::error_already_set();
                    }
                }
                s.buf += std::string_view(tail);
                if (sink_flush(self.ptr(), s) < 0) {
                    // Nothing more comes to write it: what is held is lost.
                    s.lost += s.spans - s.written;
                    s.spans = s.written;
                    std::string().swap(s.buf);
                    throw py::error_already_set();
                }
                std::string().swap(s.buf);
            },
            py::arg("tail") = py::bytes(),
            "Refuses further subtrees and writes what is buffered, then `tail`.")
        .def(
            "_disown",
            [](StreamSink& s) {
                // In a forked child: the buffer and the file are the parent's.
                s.elsewhere = true;
                s.taking = false;
                std::string().swap(s.buf);
                s.spans = s.written;
            },
            "Makes this copy of the sink (in a forked child) write nothing.")
        .def(
            "_keep_ids",
            [](StreamSink& s) {
                // OTLP: the open calls given span ids before they are written
                // (calls closed under them went out with those as parents)
                // keep them in their extra, for trace context to hand on.
                for (SinkTrack& t : s.tracks) {
                    for (std::size_t i = 0; i < t.begun.size(); ++i) {
                        Node& n = *t.begun[i].node;
                        if (!n.extra) {
                            n.extra = py::dict();
                        }
                        if (!PyDict_Check(n.extra.ptr())) {
                            continue;
                        }
                        // A top-level span with a remote parent has that
                        // parent's trace, which trace context gives it too.
                        exporting::otlp_keep_ids(n.extra.ptr(), t.begun[i].ids,
                                                 i == 0 && t.begun[i].ids.parent == 0);
                    }
                }
            },
            "OTLP: stores the span ids given out to open calls in their extra, "
            "where trace context looks for them.")
        .def(
            "_line_limits",
            [](StreamSink& s, long long max_spans, long long max_bytes) {
                if (max_spans < 1 || max_bytes < 1) {
                    throw py::value_error("max_spans and max_bytes must be at least 1");
                }
                s.line.max_spans = static_cast<std::size_t>(max_spans);
                s.line.max_bytes = static_cast<std::size_t>(max_bytes);
            },
            py::arg("max_spans"), py::arg("max_bytes"),
            "OTLP: the most spans and bytes a line holds (unless one span alone "
            "is larger).")
        .def_property_readonly(
            "_closed", [](const StreamSink& s) { return s.closed; },
            "Whether _finish ran.")
        .def_property_readonly(
            "_flushing", [](const StreamSink& s) { return s.flushing; },
            "Whether a block is being written (by a thread that let go of the "
            "GIL).")
        .def_property_readonly(
            "spans", [](const StreamSink& s) { return s.spans; },
            "The number of spans written so far (or held back to be written).")
        .def_property_readonly(
            "lost", [](const StreamSink& s) { return s.lost; },
            "Spans taken but never written, because writing failed for good.")
        .def_property_readonly(
            "dropped", [](const StreamSink& s) { return s.dropped; },
            "Spans handed over by a recording after close(), or in a process "
            "other than the one that made the sink; none of them is written.");
    m.def(
        "_unraisable",
        [](py::object exc, py::object obj) {
            // Python has no public way to reach sys.unraisablehook the way the
            // interpreter does for errors nobody can catch.
            if (!PyExceptionInstance_Check(exc.ptr())) {
                throw py::type_error("exc must be an exception");
            }
            PyObject* value = exc.release().ptr();
            PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
            Py_INCREF(type);
            PyErr_Restore(type, value, PyException_GetTraceback(value));
            PyErr_WriteUnraisable(obj.ptr());
        },
        py::arg("exc"), py::arg("obj"),
        "Reports `exc` through sys.unraisablehook, as raised about `obj`.");
}

}  // namespace orvel::package
