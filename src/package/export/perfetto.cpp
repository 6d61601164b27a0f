// Perfetto TrackEvent protobuf, encoded by hand: a Trace is a sequence of
// `packet` fields (number 1), each a TracePacket.
#include "package/export/formats.hpp"

#include "package/export/text.hpp"

#include <cmath>
#include <cstring>

namespace orvel::package::exporting {

namespace {

// Field numbers of the messages written here.
namespace trace {
constexpr std::uint32_t packet = 1;
}
namespace packet {
constexpr std::uint32_t clock_snapshot = 6, timestamp = 8, sequence_id = 10,
                        track_event = 11, interned_data = 12, sequence_flags = 13,
                        track_descriptor = 60;
constexpr std::uint64_t state_cleared = 1, needs_state = 2;
}  // namespace packet
namespace clocks {
constexpr std::uint32_t clocks = 1, primary_trace_clock = 2;
constexpr std::uint32_t clock_id = 1, timestamp = 2;
constexpr std::uint64_t realtime = 1, boottime = 6;  // BuiltinClock
}  // namespace clocks
namespace track {
constexpr std::uint32_t uuid = 1, name = 2, process = 3, thread = 4, parent_uuid = 5;
}
namespace process {
constexpr std::uint32_t pid = 1, name = 6;
}
namespace thread {
constexpr std::uint32_t pid = 1, tid = 2, name = 5;
}
namespace event {
constexpr std::uint32_t debug_annotations = 4, type = 9, name_iid = 10, track_uuid = 11,
                        flow_ids = 47, terminating_flow_ids = 48;
constexpr std::uint64_t slice_begin = 1, slice_end = 2, instant = 3;
}  // namespace event
namespace interned {
constexpr std::uint32_t event_names = 2, annotation_names = 3;
}
namespace iid_entry {
constexpr std::uint32_t iid = 1, name = 2;
}
namespace annotation {
constexpr std::uint32_t name_iid = 1, bool_value = 2, int_value = 4, double_value = 5,
                        string_value = 6;
}

void put_varint(std::string& o, std::uint64_t v) {
    char buf[10];
    std::size_t n = 0;
    while (v >= 0x80) {
        buf[n++] = static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    buf[n++] = static_cast<char>(v);
    o.append(buf, n);
}

// Writes v as a varint at p; returns the end.
char* put_varint(char* p, std::uint64_t v) noexcept {
    while (v >= 0x80) {
        *p++ = static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
}

void put_uint(std::string& o, std::uint32_t field, std::uint64_t v) {
    put_varint(o, static_cast<std::uint64_t>(field) << 3);
    put_varint(o, v);
}

void put_bytes(std::string& o, std::uint32_t field, std::string_view v) {
    put_varint(o, (static_cast<std::uint64_t>(field) << 3) | 2);
    put_varint(o, v.size());
    o.append(v.data(), v.size());
}

void put_double(std::string& o, std::uint32_t field, double v) {
    put_varint(o, (static_cast<std::uint64_t>(field) << 3) | 1);
    char buf[8];
    std::memcpy(buf, &v, 8);  // little-endian, as text.hpp requires
    o.append(buf, 8);
}

// A string field holding valid UTF-8.
void put_text(std::string& o, std::uint32_t field, std::string_view v,
              std::string& tmp) {
    tmp.clear();
    append_utf8(tmp, v);
    put_bytes(o, field, tmp);
}

void put_fixed64(std::string& o, std::uint32_t field, std::uint64_t v) {
    put_varint(o, (static_cast<std::uint64_t>(field) << 3) | 1);
    char buf[8];
    std::memcpy(buf, &v, 8);  // little-endian, as text.hpp requires
    o.append(buf, 8);
}

// The ids of the flows from a span to the lanes started in it: the lane's
// end terminates its flow, so an id that comes back later (a sink's node
// freed and its memory reused) starts a flow of its own.
void lane_flows(std::string& ev, const Node& node) {
    for_each_lane_below(node, [&](const Node* lane) {
        put_fixed64(ev, event::flow_ids, flow_id(lane));
    });
}

void put_packet(std::string& out, const std::string& pk) {
    put_bytes(out, trace::packet, pk);
}

// A packet of one TrackDescriptor: the track's uuid, its parent's when
// `parent` is given, then `tail` as field `field`.
void put_descriptor(std::string& out, std::uint64_t uuid, const std::uint64_t* parent,
                    std::uint32_t field, const std::string& tail) {
    std::string desc, pk;
    put_uint(desc, track::uuid, uuid);
    if (parent != nullptr) {
        put_uint(desc, track::parent_uuid, *parent);
    }
    put_bytes(desc, field, tail);
    put_bytes(pk, packet::track_descriptor, desc);
    put_packet(out, pk);
}

}  // namespace

struct PerfettoSlices {
    PerfettoWriter& w;
    std::string& out;
    std::uint64_t track;  // of the slices written now: the tree's, or a lane's
    const std::uint64_t tree_track;
    Lanes& lanes;
    std::size_t count = 0;

    PerfettoSlices(PerfettoWriter& writer, std::string& o, std::uint64_t t, Lanes& l)
        : w(writer), out(o), track(t), tree_track(t), lanes(l) {}

    // A lane starts: a track of its own under the tree's, described before
    // its first slice. Kept out of line, as the per-node path is tight.
    [[gnu::noinline, gnu::cold]] void enter_lane(const Span& s) {
        flush();
        const std::uint64_t uuid = kLaneUuid + lanes.next++;
        w.named_track(out, uuid, tree_track, node_name(*s.node));
        lanes.uuids.push_back(uuid);
        track = uuid;
        prepare();
    }

    [[gnu::noinline, gnu::cold]] void leave_lane() {
        lanes.uuids.pop_back();
        track = lanes.uuids.empty() ? tree_track : lanes.uuids.back();
        prepare();
    }

    // Scratch kept by the writer: a sink writes a subtree at a time, and
    // these would otherwise be allocated again for each.
    std::string& ev = w.scratch_[0];
    std::string& pk = w.scratch_[1];
    std::string& in = w.scratch_[2];
    std::string& msg = w.scratch_[3];
    std::string& ann = w.scratch_[4];
    std::string& tmp = w.scratch_[5];

    // Interns `s` in `table`; a new entry is also added to the packet's
    // interned data under `field`.
    std::uint64_t intern(PerfettoWriter::Table& table, std::string_view s,
                         std::uint32_t field) {
        // Runs of the same name are the common case: no hashing for those.
        const bool names = &table == &w.names_;
        if (names && w.last_iid_ != 0 && same_text(s, w.last_name_)) {
            return w.last_iid_;
        }
        auto it = table.find(s);
        if (it != table.end() && names) {
            w.last_name_ = it->first;
            w.last_iid_ = it->second;
        }
        if (it != table.end()) {
            return it->second;
        }
        const std::uint64_t iid = table.size() + 1;
        w.strings_.emplace_back(s);
        table.emplace(std::string_view(w.strings_.back()), iid);
        msg.clear();
        put_uint(msg, iid_entry::iid, iid);
        put_text(msg, iid_entry::name, s, tmp);
        put_bytes(in, field, msg);
        return iid;
    }

    // The fixed parts of this track's packets: the sequence id and flags every
    // packet carries, a slice end's whole track_event field and the start of a
    // slice begin's event. Made once per track and kept while the writer
    // writes the same track, which a sink's subtrees of one thread do.
    std::string& seq_tail = w.scratch_[6];
    std::string& end_event = w.scratch_[7];
    std::string& begin_head = w.scratch_[8];  // type and track of a slice begin

    void prepare() {
        if (w.prepared_ && w.prepared_track_ == track) {
            return;
        }
        seq_tail.clear();
        end_event.clear();
        begin_head.clear();
        put_uint(seq_tail, packet::sequence_id, w.seq_);
        put_uint(seq_tail, packet::sequence_flags, packet::needs_state);
        std::string ev_end;
        put_uint(ev_end, event::type, event::slice_end);
        put_uint(ev_end, event::track_uuid, track);
        put_bytes(end_event, packet::track_event, ev_end);
        put_uint(begin_head, event::type, event::slice_begin);
        put_uint(begin_head, event::track_uuid, track);
        w.prepared_track_ = track;
        w.prepared_ = true;
    }

    // Packets not yet appended to `out`: most packets are put together here
    // and reach `out` a few at a time.
    static constexpr std::size_t kPacket = 192;
    char pend[4 * kPacket];  // left uninitialised: written before it is read
    char* pp = pend;

    void flush() {
        out.append(pend, static_cast<std::size_t>(pp - pend));
        pp = pend;
    }

    // A packet of timestamp, sequence tail and the given encoded fields. A
    // packet that fits is put together in `pend`, which is nearly every
    // packet: one append for several instead of one per field.
    void packet_with(std::int64_t ts, std::string_view fields) {
        char body[12];
        body[0] = static_cast<char>(packet::timestamp << 3);
        const std::size_t n = static_cast<std::size_t>(
            put_varint(body + 1, static_cast<std::uint64_t>(ts)) - body);
        const std::size_t len = n + seq_tail.size() + fields.size();
        if (len + 12 <= kPacket) {
            if (static_cast<std::size_t>(pp - pend) > sizeof pend - kPacket) {
                flush();
            }
            char* p = pp;
            *p++ = static_cast<char>((trace::packet << 3) | 2);
            p = put_varint(p, len);
            std::memcpy(p, body, sizeof body);  // the buffer leaves room
            p += n;
            p = put(p, seq_tail);
            p = put(p, fields);
            pp = p;
            return;
        }
        flush();
        put_varint(out, (static_cast<std::uint64_t>(trace::packet) << 3) | 2);
        put_varint(out, len);
        out.append(body, n);
        out += seq_tail;
        out.append(fields.data(), fields.size());
    }

    void annotate(PyObject* key, PyObject* value) {
        ann.clear();
        std::string k;
        if (PyUnicode_Check(key)) {
            append_py_text(k, key);
        } else {
            append_repr(k, key);
        }
        put_uint(ann, annotation::name_iid,
                 intern(w.keys_, k, interned::annotation_names));
        if (value == Py_True || value == Py_False) {
            put_uint(ann, annotation::bool_value, value == Py_True ? 1 : 0);
        } else if (PyLong_CheckExact(value)) {
            int overflow = 0;
            const long long x = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (overflow == 0) {
                put_uint(ann, annotation::int_value, static_cast<std::uint64_t>(x));
            } else {
                tmp.clear();
                append_repr(tmp, value);
                put_bytes(ann, annotation::string_value, tmp);
            }
        } else if (PyFloat_CheckExact(value)) {
            put_double(ann, annotation::double_value, PyFloat_AS_DOUBLE(value));
        } else {
            tmp.clear();
            if (PyUnicode_Check(value)) {
                append_py_text(tmp, value);
            } else if (PyList_CheckExact(value) || PyTuple_CheckExact(value) ||
                       PyDict_CheckExact(value) || value == Py_None) {
                append_json_value(tmp, value);
            } else {
                append_repr(tmp, value);
            }
            put_bytes(ann, annotation::string_value, tmp);
        }
        put_bytes(ev, event::debug_annotations, ann);
    }

    void enter(const Span& s) {
        if (s.lane) {
            enter_lane(s);
        }
        in.clear();
        const std::uint64_t name_iid =
            intern(w.names_, node_name(*s.node), interned::event_names);
        PyObject* const extra = s.extra;
        // A lane started in this span: the begin carries the flow to it.
        const bool lanes_below = !s.node->nodes.empty() && has_lane_below(*s.node);
        if (extra == nullptr && !s.open && in.empty() && !lanes_below && !s.flow) {
            // The common slice: a name already interned and nothing else.
            char field[40];
            char* p = field;
            *p++ = static_cast<char>((packet::track_event << 3) | 2);
            char* const len_at = p++;
            p = put(p, begin_head);
            *p++ = static_cast<char>(event::name_iid << 3);
            p = put_varint(p, name_iid);
            // begin_head (two tags, a one-byte type, a uuid) and the iid
            // are at most 24 bytes: the length is one byte.
            *len_at = static_cast<char>(p - len_at - 1);
            packet_with(s.start,
                        std::string_view(field, static_cast<std::size_t>(p - field)));
            ++count;
            return;
        }
        ev.clear();
        if (s.instant) {
            put_uint(ev, event::type, event::instant);
            put_uint(ev, event::track_uuid, track);
        } else {
            ev += begin_head;
        }
        put_uint(ev, event::name_iid, name_iid);
        if (lanes_below) {
            lane_flows(ev, *s.node);
        }
        if (s.flow) {
            put_fixed64(ev, event::terminating_flow_ids, flow_id(s.node));
        }
        if (extra != nullptr) {
            Py_ssize_t pos = 0;
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            while (PyDict_Next(extra, &pos, &key, &value)) {
                Py_INCREF(key);
                Py_INCREF(value);
                annotate(key, value);
                Py_DECREF(key);
                Py_DECREF(value);
            }
        }
        if (s.open) {
            annotate(py::str("orvel.unfinished").ptr(), Py_True);
        }
        pk.clear();
        if (!in.empty()) {
            put_bytes(pk, packet::interned_data, in);
        }
        put_bytes(pk, packet::track_event, ev);
        packet_with(s.start, pk);
        ++count;
    }

    void leave(const Span& s) {
        if (s.instant) {
            return;  // a moment: no end
        }
        packet_with(s.end, end_event);
        if (s.lane) {
            leave_lane();
        }
    }
};

void PerfettoWriter::start(std::string& out) {
    std::string pk;
    put_uint(pk, packet::sequence_id, seq_);
    put_uint(pk, packet::sequence_flags, packet::state_cleared);
    put_packet(out, pk);
    names_.clear();
    keys_.clear();
    strings_.clear();
    last_iid_ = 0;
    prepared_ = false;
}

void PerfettoWriter::process_track(std::string& out, std::uint64_t uuid, long long pid,
                                   std::string_view name) {
    std::string sub, tmp;
    put_uint(sub, process::pid, static_cast<std::uint64_t>(pid));
    if (!name.empty()) {
        put_text(sub, process::name, name, tmp);
    }
    put_descriptor(out, uuid, nullptr, track::process, sub);
}

void PerfettoWriter::thread_track(std::string& out, std::uint64_t uuid,
                                  std::uint64_t parent, long long pid, long long tid,
                                  std::string_view name) {
    std::string sub, tmp;
    put_uint(sub, thread::pid, static_cast<std::uint64_t>(pid));
    put_uint(sub, thread::tid, static_cast<std::uint64_t>(tid));
    if (!name.empty()) {
        put_text(sub, thread::name, name, tmp);
    }
    put_descriptor(out, uuid, &parent, track::thread, sub);
}

void PerfettoWriter::named_track(std::string& out, std::uint64_t uuid,
                                 std::uint64_t parent, std::string_view name) {
    std::string tmp;
    append_utf8(tmp, name);
    put_descriptor(out, uuid, &parent, track::name, tmp);
}

void PerfettoWriter::clock_snapshot(std::string& out, std::int64_t ns) {
    std::string snap, clock, pk;
    for (const std::uint64_t id : {clocks::boottime, clocks::realtime}) {
        clock.clear();
        put_uint(clock, clocks::clock_id, id);
        put_uint(clock, clocks::timestamp, static_cast<std::uint64_t>(ns));
        put_bytes(snap, clocks::clocks, clock);
    }
    put_uint(snap, clocks::primary_trace_clock, clocks::boottime);
    put_bytes(pk, packet::clock_snapshot, snap);
    put_uint(pk, packet::sequence_id, seq_);
    put_packet(out, pk);
}

std::size_t PerfettoWriter::slices(std::string& out, const Source& src,
                                   std::uint64_t track, Lanes& lanes) {
    WalkScratch scratch;
    return slices(out, src, track, scratch, lanes);
}

std::size_t PerfettoWriter::slices(std::string& out, const Source& src,
                                   std::uint64_t track, WalkScratch& scratch,
                                   Lanes& lanes) {
    if (stale_) {
        start(out);
        stale_ = false;
    }
    lanes.uuids.clear();
    PerfettoSlices s(*this, out, track, lanes);
    s.prepare();
    try {
        walk(src.root, src.open, src.now_ns, s, scratch, src.shift_ns);
        s.flush();
    } catch (...) {
        // The caller drops this output, but the tables may now hold names
        // whose interned data was never written.
        stale_ = true;
        throw;
    }
    return s.count;
}

}  // namespace orvel::package::exporting
