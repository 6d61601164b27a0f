// The native writers of orvel.export, each fed by the shared walk.
#pragma once

#include "package/export_walk.hpp"

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvel::package::exporting {

// What one export walks: a subtree, the nodes of it still open, and the time
// at which those count as closed.
struct Source {
    const Node* root = nullptr;
    OpenSet open;
    std::int64_t now_ns = 0;
};

// Appends the begin/end events of every node as Chrome Trace Event JSON
// objects separated by ",\n"; `first` says whether nothing precedes them in
// the array. Returns the number of nodes written.
std::size_t chrome_events(std::string& out, const Source& src, long long pid,
                          long long tid, bool first);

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
    // Slice begin/end packets for every node; returns the number of nodes.
    std::size_t slices(std::string& out, const Source& src, std::uint64_t track);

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
};

}  // namespace orvel::package::exporting
