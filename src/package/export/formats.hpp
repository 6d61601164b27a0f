// The native writers of orvel.export, each fed by the shared walk.
#pragma once

#include "package/export/nested_spans.hpp"
#include "util/cpython.hpp"

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvel::package::exporting {

// A bytes object built in place from blocks of a writer's output. It grows by
// realloc, which moves a large block by remapping its pages rather than copying
// them, and the writer's buffer stays small and in the cache: a big export
// touches its output's memory once instead of building a string and copying it.
class BytesOut {
public:
    explicit BytesOut(std::size_t reserve) : cap_(reserve < 64 ? 64 : reserve) {
        obj_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cap_));
        if (obj_ == nullptr) {
            throw py::error_already_set();
        }
    }
    BytesOut(const BytesOut&) = delete;
    BytesOut& operator=(const BytesOut&) = delete;
    ~BytesOut() { Py_XDECREF(obj_); }

    void append(std::string_view v) {
        if (size_ + v.size() > cap_) {
            std::size_t cap = cap_ * 2;
            while (cap < size_ + v.size()) {
                cap *= 2;
            }
            resize(cap);
        }
        std::memcpy(PyBytes_AS_STRING(obj_) + size_, v.data(), v.size());
        size_ += v.size();
    }

    // The bytes written, as an exact-size bytes object; the builder is empty
    // afterwards.
    py::bytes finish() {
        resize(size_);
        return py::reinterpret_steal<py::bytes>(std::exchange(obj_, nullptr));
    }

private:
    void resize(std::size_t cap) {
        if (cpython::bytes_resize(&obj_, static_cast<Py_ssize_t>(cap)) != 0) {
            throw py::error_already_set();  // obj_ is null and the error set
        }
        cap_ = cap;
    }

    PyObject* obj_ = nullptr;
    std::size_t cap_ = 0;
    std::size_t size_ = 0;
};

// Writers hand their buffer to a BytesOut when it grows past this.
constexpr std::size_t kSpillAt = 1 << 20;

// The leading digits of an epoch time in µs (all but the last eight, which
// change every 100 s), kept by a writer of timestamps from one call to the
// next.
struct EpochDigits {
    std::uint64_t hi = 0;
    char text[16] = {};
    std::size_t len = 0;
};

// What one export walks: a subtree, the nodes of it still open, and the time
// at which those count as closed.
struct Source {
    const Node* root = nullptr;
    OpenSet open;
    std::int64_t now_ns = 0;    // in the tree's own time base
    std::int64_t shift_ns = 0;  // from the tree's time base to the export's
};

// Appends the begin/end events of every node as Chrome Trace Event JSON
// objects separated by ",\n"; `first` says whether nothing precedes them in
// the array. Returns the number of nodes written.
std::size_t chrome_events(std::string& out, const Source& src, long long pid,
                          long long tid, bool first);
// The same with the `,"pid":P,"tid":T,"ts":` text made once by
// `chrome_pidtid`, for a caller that writes the same track again and again.
// Lanes get tids of their own, numbered on in `lanes`, each introduced by a
// thread_name event. With `spill`, `out` is moved into it whenever it grows
// past kSpillAt.
std::size_t chrome_events(std::string& out, const Source& src,
                          std::string_view pidtid_ts, long long pid, bool first,
                          WalkScratch& scratch, Lanes& lanes, BytesOut* spill = nullptr,
                          EpochDigits* digits = nullptr);
void chrome_pidtid(std::string& out, long long pid, long long tid);

// The ids a span is written with: its trace (two words), its own, and its
// parent's (0 for none).
struct OtlpIds {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
};

// A call whose span ids were given out before it is written (a sink writes
// the calls that close under it first, with its id as their parent).
struct OtlpBegun {
    const Node* node = nullptr;
    OtlpIds ids;
};

// Calls given ids before they were written that were left in their parents
// (closed without being handed over), by node: they take those ids when a
// walk meets them. Each holds its node, so that its address is not reused.
struct OtlpGiven {
    NodePtr node;
    OtlpIds ids;
};
using OtlpGivenMap = std::unordered_map<const Node*, OtlpGiven>;

// The ids of a span at `depth` (0: top level) whose extra is `extra` (or
// null), under the span whose ids are `up` (null at the top level), as every
// OTLP writer gives them: the ids trace context put on the node, else its
// parent's trace (a new one at the top level, or the remote parent's of
// `traceparent`) and a new span id.
OtlpIds otlp_ids(PyObject* extra, std::uint32_t depth, const OtlpIds* up,
                 std::string_view traceparent);

// Stores the ids given out to a span in its extra dict as trace context keeps
// them ("span_id"; with `trace`, also "trace_id"), where no ids are there yet,
// so that propagating its context later hands on the ids it is written with.
void otlp_keep_ids(PyObject* extra, const OtlpIds& given, bool trace);

// The lines a writer of OTLP/JSON spans fills: each `prefix`, at most
// `max_spans` spans and `suffix` (which ends the line), no longer than
// `max_bytes` unless one span alone is. The state of the line left open is
// kept here from one call to the next.
struct OtlpLine {
    std::string_view prefix;
    std::string_view suffix;
    std::size_t max_spans = 8000;
    std::size_t max_bytes = std::size_t{4} << 20;
    bool open = false;      // a line is begun and not ended
    std::size_t spans = 0;  // in the open line
    std::size_t bytes = 0;  // of the open line so far, its prefix included
};

// OTLP/JSON Span objects of every node, in tree order, in lines of `line`
// (begun as needed; the last one is left open): each top-level node starts a
// trace (random trace and span ids). `track_attrs` is the JSON of the
// attributes every span of the track ends with, each preceded by a comma.
// `parents` holds the ids of the open calls the subtree continues under
// (empty for a whole tree), and is scratch below them; `begun`, when given,
// the ids already given out to the nodes at depths `parents.size()` on that
// the walk meets first; `given`, when given, ids for nodes met anywhere, and
// `used` gets those it used. Returns the number of spans.
// `traceparent`, when not empty, is the W3C traceparent of the remote parent
// of the tree's top-level spans (its extra["traceparent"]): they join its
// trace under it, unless a span carries ids of its own.
std::size_t otlp_spans(std::string& out, const Source& src,
                       std::string_view track_attrs, WalkScratch& scratch,
                       std::vector<OtlpIds>& parents, OtlpLine& line,
                       BytesOut* spill = nullptr, std::string_view traceparent = {},
                       const OtlpBegun* begun = nullptr, std::size_t nbegun = 0,
                       const OtlpGivenMap* given = nullptr,
                       std::vector<const Node*>* used = nullptr);

// Ends the line `line` left open, if any.
void otlp_end_line(std::string& out, OtlpLine& line);

// Perfetto TrackEvent packets on one packet sequence, with names and argument
// keys interned once per sequence.
class PerfettoWriter {
public:
    explicit PerfettoWriter(std::uint32_t sequence_id) : seq_(sequence_id) {}

    // The first packet of the sequence: clears the incremental state.
    void start(std::string& out);
    void process_track(std::string& out, std::uint64_t uuid, long long pid,
                       std::string_view name);
    void thread_track(std::string& out, std::uint64_t uuid, std::uint64_t parent,
                      long long pid, long long tid, std::string_view name);
    void named_track(std::string& out, std::uint64_t uuid, std::uint64_t parent,
                     std::string_view name);
    // A ClockSnapshot tying the trace's clock to the real-time clock: the
    // slices' timestamps are ns since the Unix epoch, so both read `ns`.
    void clock_snapshot(std::string& out, std::int64_t ns);
    // Slice begin/end packets for every node; returns the number of nodes. A
    // lane's slices go on a track of its own under `track`, numbered on in
    // `lanes` and described just before its first slice.
    std::size_t slices(std::string& out, const Source& src, std::uint64_t track,
                       Lanes& lanes);
    std::size_t slices(std::string& out, const Source& src, std::uint64_t track,
                       WalkScratch& scratch, Lanes& lanes);

private:
    friend struct PerfettoSlices;
    std::uint32_t seq_;
    bool stale_ = false;  // a walk failed after interning: clear state first
    // Interned strings by content; the views point into `strings_`, whose
    // elements never move.
    using Table = std::unordered_map<std::string_view, std::uint64_t>;
    Table names_;
    Table keys_;
    std::deque<std::string> strings_;
    std::string_view last_name_;  // the last event name interned, and its iid
    std::uint64_t last_iid_ = 0;
    std::uint64_t prepared_track_ = 0;  // the track the fixed parts were made for
    bool prepared_ = false;
    std::string scratch_[9];
};

}  // namespace orvel::package::exporting
