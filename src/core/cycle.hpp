// Cycle detection for depth-first walks with an explicit stack.
#pragma once

#include "core/node.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace orvel {

// A node that lies below itself sends a depth-first walk down forever, so its
// path grows past every bound; a path with a repeated node proves the cycle,
// and no path in a structure without one repeats a node. The walk calls
// `repeats` after each push: it looks only when the path first reaches twice
// the depth of the previous look, which keeps the cost at O(d log d) for a
// deepest path of d nodes and at nothing for paths shallower than the first
// look. A cycle is thus reported once the walk has gone round it far enough to
// pass that depth, not at the first repeat; the record writer looks first at
// a shallow depth, and again whenever its text has grown far.
class CycleCheck {
public:
    explicit CycleCheck(std::size_t first_look = 4096) : next_look_(first_look) {}

    // Whether any node appears twice on `path`, looked at now.
    template <typename Frames, typename NodeOf>
    static bool has_repeat(const Frames& path, NodeOf node_of) {
        std::vector<const Node*> nodes;
        nodes.reserve(path.size());
        for (const auto& frame : path) {
            nodes.push_back(node_of(frame));
        }
        std::sort(nodes.begin(), nodes.end());
        return std::adjacent_find(nodes.begin(), nodes.end()) != nodes.end();
    }

    // `path` holds the frames from the root down; `node_of(frame)` gives the
    // frame's node as a pointer.
    template <typename Frames, typename NodeOf>
    bool repeats(const Frames& path, NodeOf node_of) {
        if (path.size() < next_look_) {
            return false;
        }
        next_look_ = path.size() * 2;
        return has_repeat(path, node_of);
    }

private:
    std::size_t next_look_;
};

}  // namespace orvel
