// Chrome Trace Event JSON: a begin and an end event per node, in tree order.
#include "package/export/formats.hpp"

#include "package/export/text.hpp"

#include <cstring>

namespace orvel::package::exporting {

namespace {

constexpr std::string_view kBegin = ",\n{\"ph\":\"B\",\"name\":\"";
constexpr std::string_view kInstant = ",\n{\"ph\":\"i\",\"s\":\"t\",\"name\":\"";
constexpr std::string_view kEnd = ",\n{\"ph\":\"E\"";
constexpr std::string_view kArgs = "\"args\":{";
constexpr std::string_view kUnfinished = "\"orvel.unfinished\":true";

// Events are put together in a buffer of the writer's own and appended to
// `out` a few at a time (a plain name, which is nearly every name); only names
// that need escaping and the args go through the general JSON writers.
struct ChromeWriter {
    std::string& out;
    std::string_view pidtid_ts;           // ,"pid":P,"tid":T,"ts": of the track written
    const std::string_view track_pidtid;  // the tree's own track
    long long pid;
    Lanes& lanes;
    bool first;
    BytesOut* spill;
    // The digits of an epoch time above its last eight whole µs change every
    // 100 s: kept from one timestamp to the next, and by a caller that writes
    // again and again from one call to the next.
    EpochDigits& hi;
    std::size_t count = 0;
    // Events not yet appended: the largest event with a plain name and a
    // short pid/tid text is under 256 bytes.
    static constexpr std::size_t kEvent = 256;
    char ev[4 * kEvent];  // left uninitialised: written before it is read
    char* p = ev;

    ChromeWriter(std::string& o, std::string_view pidtid, long long pid_, Lanes& l,
                 bool at_first, BytesOut* sp, EpochDigits& digits)
        : out(o),
          pidtid_ts(pidtid),
          track_pidtid(pidtid),
          pid(pid_),
          lanes(l),
          first(at_first),
          spill(sp),
          hi(digits) {}

    // A lane starts: its events go on a tid of their own, named by a
    // thread_name event, until it ends. Kept out of line, as the per-node
    // path is tight.
    [[gnu::noinline, gnu::cold]] void enter_lane(const Span& s) {
        flush();
        const long long tid = kLaneTid + static_cast<long long>(lanes.next++);
        out += first ? "{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":"
                     : ",\n{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":";
        first = false;
        append_int(out, pid);
        out += ",\"tid\":";
        append_int(out, tid);
        out += ",\"args\":{\"name\":";
        append_json_string(out, node_name(*s.node), Json::orvel);
        out += "}}";
        if (lanes.chrome_open == lanes.chrome.size()) {
            lanes.chrome.emplace_back();
        }
        std::string& own = lanes.chrome[lanes.chrome_open++];
        own.clear();
        chrome_pidtid(own, pid, tid);
        pidtid_ts = own;
    }

    // One end of the flow from the span a lane was started in to the lane's
    // slice, on the track written now; `bind` places the end on the slice
    // that encloses it ("e") rather than on the next slice to begin.
    void flow_event(std::string_view ph, const Node* lane, std::int64_t ts,
                    std::string_view bind) {
        flush();
        out += first ? "{\"ph\":\"" : ",\n{\"ph\":\"";
        first = false;
        out += ph;
        out += "\",\"name\":\"lane\",\"cat\":\"orvel.flow\",\"id\":";
        append_int(out, static_cast<long long>(flow_id(lane)));
        out += bind;
        p = put_time(put_track(p), ts);
        *p++ = '}';
        flush();
    }

    [[gnu::noinline, gnu::cold]] void leave_lane() {
        --lanes.chrome_open;
        pidtid_ts = lanes.chrome_open != 0
                        ? std::string_view(lanes.chrome[lanes.chrome_open - 1])
                        : track_pidtid;
    }

    void flush() {
        out.append(ev, static_cast<std::size_t>(p - ev));
        p = ev;
    }
    // Room for one more event in `ev`.
    char* room() {
        if (static_cast<std::size_t>(p - ev) > sizeof ev - kEvent) {
            flush();
        }
        return p;
    }

    // The track's `,"pid":P,"tid":T,"ts":` after `q`: in place when short,
    // else appended after the events pending; returns where to go on.
    char* put_track(char* q) {
        if (pidtid_ts.size() <= 96) {
            return put(q, pidtid_ts);
        }
        p = q;
        flush();
        out += pidtid_ts;
        return p;
    }

    // put_us, with the high digits of a positive epoch time reused.
    char* put_time(char* q, std::int64_t ns) noexcept {
        constexpr std::uint64_t k8 = 100000000;
        if (ns < static_cast<std::int64_t>(k8 * 1000)) {
            return put_us(q, ns);
        }
        const auto u = static_cast<std::uint64_t>(ns);
        const std::uint64_t m = u / 1000;
        const auto frac = static_cast<unsigned>(u % 1000);
        const std::uint64_t h = m / k8;
        if (h != hi.hi || hi.len == 0) {
            hi.hi = h;
            char tmp[24];
            hi.len = static_cast<std::size_t>(put_uint(tmp, h) - tmp);
            std::memcpy(hi.text, tmp, hi.len);  // ns < 2^63: h has at most 8 digits
        }
        // A fixed-size copy (the event buffer leaves room): cheaper than one
        // of the exact length.
        std::memcpy(q, hi.text, sizeof hi.text);
        q += hi.len;
        put_8digits(q + 8, static_cast<std::uint32_t>(m % k8));
        return put_frac3(q + 8, frac);
    }

    void enter(const Span& s) {
        if (s.lane) {
            enter_lane(s);
        }
        const std::string_view name = node_name(*s.node);
        const std::string_view ph = s.instant ? kInstant : kBegin;
        const std::string_view begin = first ? ph.substr(2) : ph;
        first = false;
        char* q = room();
        if (plain_name(name)) {
            q = put(q, begin);
            q = put(q, name);
            *q++ = '"';
        } else {
            flush();
            out += begin.substr(0, begin.size() - 1);
            append_json_string(out, name, Json::orvel);
            q = p;
        }
        q = put_time(put_track(q), s.start);
        PyObject* extra = s.extra;
        if (extra == nullptr && !s.open) {
            *q++ = '}';
            p = q;
        } else {
            *q++ = ',';
            p = q;
            flush();
            out += kArgs;
            const std::size_t n =
                extra != nullptr ? append_json_members(out, extra) : 0;
            if (s.open) {
                if (n != 0) {
                    out += ',';
                }
                out += kUnfinished;
            }
            out += "}}";
        }
        if (s.flow) {
            flow_event("f", s.node, s.start, ",\"bp\":\"e\"");
        }
        if (!s.node->nodes.empty() && has_lane_below(*s.node)) {
            // At the span's begin, where nothing but the span is open on its
            // track: Perfetto's importer binds a flow's start to the slice
            // last begun there, even an instant that has passed.
            for_each_lane_below(
                *s.node, [&](const Node* lane) { flow_event("s", lane, s.start, ""); });
        }
        ++count;
    }

    void leave(const Span& s) {
        if (s.instant) {
            return;  // a moment: its one event is written
        }
        char* q = put_time(put_track(put(room(), kEnd)), s.end);
        *q++ = '}';
        p = q;
        if (s.lane) {
            leave_lane();
        }
        if (spill != nullptr &&
            out.size() + static_cast<std::size_t>(p - ev) >= kSpillAt) {
            flush();
            spill->append(out);
            out.clear();
        }
    }
};

}  // namespace

void chrome_pidtid(std::string& out, long long pid, long long tid) {
    out += ",\"pid\":";
    append_int(out, pid);
    out += ",\"tid\":";
    append_int(out, tid);
    out += ",\"ts\":";
}

std::size_t chrome_events(std::string& out, const Source& src, long long pid,
                          long long tid, bool first) {
    std::string pidtid;
    chrome_pidtid(pidtid, pid, tid);
    WalkScratch scratch;
    Lanes lanes;
    return chrome_events(out, src, pidtid, pid, first, scratch, lanes);
}

std::size_t chrome_events(std::string& out, const Source& src,
                          std::string_view pidtid_ts, long long pid, bool first,
                          WalkScratch& scratch, Lanes& lanes, BytesOut* spill,
                          EpochDigits* digits) {
    EpochDigits local;
    lanes.chrome_open = 0;
    ChromeWriter w{
        out, pidtid_ts, pid, lanes, first, spill, digits != nullptr ? *digits : local};
    walk(src.root, src.open, src.now_ns, w, scratch, src.shift_ns);
    w.flush();
    return w.count;
}

}  // namespace orvel::package::exporting
