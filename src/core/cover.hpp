// The time a node's children cover: the length of the union of their
// intervals within the node's own. Children of one stack follow one another,
// and their lengths add up; children that ran at the same time (the lanes of
// concurrent tasks or threads) overlap, and summing them would count the same
// instant more than once and make a self time negative.
#pragma once

#include "core/node.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace orvel {

// The length of the union of `intervals` (each [a, b) with b > a), which it
// sorts.
inline double union_length(std::vector<std::pair<double, double>>& intervals) {
    if (intervals.empty()) {
        return 0.0;
    }
    std::sort(intervals.begin(), intervals.end());
    double sum = 0.0;
    double run_a = intervals.front().first;
    double run_b = intervals.front().second;
    for (const auto& [a, b] : intervals) {
        if (a > run_b) {
            sum += run_b - run_a;
            run_a = a;
            run_b = b;
        } else {
            run_b = std::max(run_b, b);
        }
    }
    return sum + (run_b - run_a);
}

// `scratch` is reused between calls to keep the walk free of allocations.
inline double children_cover(const Node& n,
                             std::vector<std::pair<double, double>>& scratch) {
    const double lo = n.start;
    const double hi = n.end;
    double sum = 0.0;
    double last_end = lo;
    bool in_order = true;  // starts rising and no overlap: the sum is the union
    for (const NodePtr& c : n.nodes) {
        const double a = std::max(c->start, lo);
        const double b = std::min(c->end, hi);
        if (!(b > a)) {
            continue;  // empty, outside the node, or NaN
        }
        if (a < last_end) {
            in_order = false;
            break;
        }
        sum += b - a;
        last_end = b;
    }
    if (in_order) {
        return sum;
    }
    scratch.clear();
    for (const NodePtr& c : n.nodes) {
        const double a = std::max(c->start, lo);
        const double b = std::min(c->end, hi);
        if (b > a) {
            scratch.emplace_back(a, b);
        }
    }
    return union_length(scratch);
}

}  // namespace orvel
