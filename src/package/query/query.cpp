// The walks behind orvel.query and orvel.diff. A recorded tree is already a
// nested containment list: children in start order, siblings of one stack
// following one another, each inside its parent. Stabbing and overlap
// questions are therefore a binary search per level, with no index to build.
// The walk made when a query is opened checks that (and the times) once, and
// notes the few nodes where it does not hold: the parents of lanes (which
// overlap their siblings), hand-built trees with children out of order or
// outside their parent. Those are searched child by child instead, so that the
// answers are the same either way. Every walk uses explicit stacks.

#include "util/pybind.hpp"

#include "package/query/query.hpp"

#include "core/cover.hpp"
#include "core/cycle.hpp"
#include "core/node.hpp"
#include "core/tree.hpp"
#include "core/virtual.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace orvel::package {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// As the exporters' walk looks for cycles (export/nested_spans.hpp).
constexpr std::size_t kFirstCycleLook = 64;
constexpr std::size_t kCycleLookNodes = std::size_t{1} << 20;

PyObject* lane_key() {
    static PyObject* key = PyUnicode_InternFromString("orvel.lane");
    if (key == nullptr) {
        throw py::error_already_set();
    }
    return key;
}

bool is_lane(const Node& n) {
    PyObject* extra = n.extra.ptr();
    if (extra == nullptr || !PyDict_Check(extra) || PyDict_GET_SIZE(extra) == 0) {
        return false;
    }
    PyObject* found = PyDict_GetItemWithError(extra, lane_key());
    if (found == nullptr && PyErr_Occurred()) {
        PyErr_Clear();  // a key whose comparison fails: not a lane of ours
    }
    return found != nullptr;
}

struct Frame {
    const Node* node;
    std::size_t next;
};

// Depth-first over the subtrees of `count` nodes from `first`: `enter(node,
// depth)` before a node's children (depth 0 for the first level; returns
// whether to go below it), `leave(node, depth)` after them, for the nodes
// entered below. A node met again below itself is refused as the exporters
// refuse it.
template <class Enter, class Leave>
void walk_nodes(const NodePtr* first, std::size_t count, Enter&& enter, Leave&& leave) {
    std::vector<Frame> stack;
    CycleCheck cycles(kFirstCycleLook);
    std::size_t visited = 0;
    std::size_t next_count_look = kCycleLookNodes;
    const auto node_of = [](const Frame& f) { return f.node; };
    std::size_t at_top = 0;
    while (true) {
        const Node* next = nullptr;
        if (stack.empty()) {
            if (at_top == count) {
                break;
            }
            next = first[at_top++].get();
        } else {
            Frame& f = stack.back();
            if (f.next == f.node->nodes.size()) {
                const Node* done = f.node;
                stack.pop_back();
                leave(*done, stack.size());
                continue;
            }
            next = f.node->nodes[f.next++].get();
        }
        if (!enter(*next, stack.size())) {
            continue;
        }
        stack.push_back({next, 0});
        ++visited;
        bool cycle = cycles.repeats(stack, node_of);
        if (!cycle && visited >= next_count_look) {
            next_count_look = visited + kCycleLookNodes + 16 * stack.size();
            cycle = CycleCheck::has_repeat(stack, node_of);
        }
        if (cycle) {
            throw std::invalid_argument(
                "cannot query a tree whose children form a cycle");
        }
    }
}

std::string time_text(double t) {
    if (std::isnan(t)) {
        return "nan";
    }
    if (std::isinf(t)) {
        return t > 0 ? "inf" : "-inf";
    }
    return std::to_string(t);
}

// Linear between the closest ranks, as numpy's default does: the values at
// ranks `lo` and `lo + 1` of `v` for each of `qs` (ascending), found by
// selection instead of a sort, so that a name run millions of times costs
// linear time. Reorders `v`.
template <std::size_t N>
std::array<double, N> quantiles(std::vector<double>& v,
                                const std::array<double, N>& qs) noexcept {
    std::array<double, N> out{};
    if (v.empty()) {
        return out;
    }
    const std::size_t last = v.size() - 1;
    std::size_t from = 0;  // ranks below `from` are in place already
    for (std::size_t i = 0; i < N; ++i) {
        const double pos = qs[i] * static_cast<double>(last);
        const auto lo = std::min(static_cast<std::size_t>(pos), last);
        const auto at = v.begin() + static_cast<std::ptrdiff_t>(lo);
        if (lo >= from) {
            std::nth_element(v.begin() + static_cast<std::ptrdiff_t>(from), at,
                             v.end());
            from = lo + 1;
        }
        if (lo == last) {
            out[i] = *at;
            continue;
        }
        // Rank lo + 1: the least of what lies above rank lo.
        const auto next = std::min_element(at + 1, v.end());
        std::iter_swap(at + 1, next);
        from = std::max(from, lo + 2);
        const double frac = pos - static_cast<double>(lo);
        out[i] = *at + (*(at + 1) - *at) * frac;
    }
    return out;
}

struct Track {
    py::object tree;
    std::vector<NodePtr> tops;
    bool plain = true;  // the top level is in start order without overlap
};

struct PathKey {
    std::size_t parent;
    std::string_view name;
    bool operator==(const PathKey& o) const noexcept {
        return parent == o.parent && name == o.name;
    }
};

struct PathHash {
    std::size_t operator()(const PathKey& k) const noexcept {
        return std::hash<std::string_view>()(k.name) ^
               (k.parent * std::size_t{0x9E3779B97F4A7C15ull});
    }
};

// A path entry (or kNoEntry) and a name's text block, compared by address.
struct BlockKey {
    std::size_t parent;
    const char* block;
    bool operator==(const BlockKey& o) const noexcept {
        return parent == o.parent && block == o.block;
    }
};

struct BlockHash {
    std::size_t operator()(const BlockKey& k) const noexcept {
        return std::hash<const char*>()(k.block) ^
               (k.parent * std::size_t{0x9E3779B97F4A7C15ull});
    }
};

struct Entry {
    std::size_t parent;  // path entries: the entry of the path without the last name
    std::string_view name;
    std::size_t count = 0;
    std::size_t open = 0;
    double total = 0.0;
    double self = 0.0;
    double min = 0.0;
    double max = 0.0;
    std::size_t active = 0;  // occurrences on the current path (recursion)
    std::vector<double> spans;
};

constexpr std::size_t kNoEntry = static_cast<std::size_t>(-1);

// One recording as a query reads it. Open nodes end at the recording's last
// time; a closed node that ends before it starts lasts nothing.
class Recording {
public:
    Recording(const py::list& trees, const py::list& open_nodes) {
        for (const py::handle obj : trees) {
            if (!py::isinstance<Tree>(obj)) {
                throw py::type_error("expected _orvel.Tree items");
            }
            const Tree& t = obj.cast<const Tree&>();
            Track track;
            track.tree = py::reinterpret_borrow<py::object>(obj);
            if (t.root && is_virtual(*t.root)) {
                track.tops.assign(t.root->nodes.begin(), t.root->nodes.end());
            } else if (t.root) {
                track.tops.push_back(t.root);
            }
            tracks_.push_back(std::move(track));
            for (const NodePtr& n : t.stk) {
                if (n != t.root) {
                    open_.insert(n.get());
                    open_keep_.push_back(n);
                }
            }
        }
        for (const py::handle obj : open_nodes) {
            const NodePtr n = obj.cast<NodePtr>();
            if (n && open_.insert(n.get()).second) {
                open_keep_.push_back(n);
            }
        }
        for (const NodePtr& n : open_keep_) {
            if (std::isfinite(n->start)) {
                continue;
            }
            double lo = kInf;
            walk_nodes(
                &n, 1,
                [&lo](const Node& d, std::size_t) {
                    if (std::isfinite(d.start)) {
                        lo = std::min(lo, d.start);
                    }
                    return true;
                },
                [](const Node&, std::size_t) {});
            open_starts_[n.get()] = lo;
        }
        check();
        note_shapes();
    }

    double first() const noexcept { return first_; }
    double last() const noexcept { return last_; }
    bool empty() const noexcept { return !any_; }

    bool is_open(const Node& n) const { return !open_.empty() && open_.count(&n) != 0; }
    double start_of(const Node& n) const {
        if (!open_starts_.empty()) {
            const auto it = open_starts_.find(&n);
            if (it != open_starts_.end()) {
                return it->second;
            }
        }
        return n.start;
    }
    double end_of(const Node& n) const {
        const double e = is_open(n) ? last_ : n.end;
        return e > start_of(n) ? e : start_of(n);
    }

    // Self time: the node's length less the union of its children's.
    double self_of(const Node& n,
                   std::vector<std::pair<double, double>>& scratch) const {
        const double span = end_of(n) - start_of(n);
        if (n.nodes.empty()) {
            return span;
        }
        double inner;
        if (open_.empty() || !involves_open(n)) {
            inner = n.end >= n.start ? children_cover(n, scratch) : 0.0;
        } else {
            inner = open_cover(n, scratch);
        }
        return std::max(0.0, span - inner);
    }

    py::list summary(bool by_path, const py::object& row_type) const;
    py::list path_table() const;
    py::list at(double t) const;
    py::list overlapping(double a, double b) const;
    py::list top(std::size_t n, bool by_self) const;
    py::list names() const;
    py::list select(const py::object& names, double min_duration, long max_depth) const;
    py::list critical_path(const py::object& node) const;
    bool open_node(const NodePtr& n) const { return n && is_open(*n); }
    double node_end(const NodePtr& n) const {
        if (!n) {
            throw std::invalid_argument("expected a node, got None");
        }
        return end_of(*n);
    }

private:
    // One entry per name or path (parents before children), with every
    // figure a summary reports; `keep_spans` keeps each duration for the
    // percentiles.
    void collect(bool by_path, bool keep_spans, std::vector<Entry>& entries) const;

    std::vector<Track> tracks_;
    std::unordered_set<const Node*> open_;
    std::vector<NodePtr> open_keep_;
    // Open nodes whose own start is not a time (a lane nothing in which has
    // closed yet), with the start a query gives them.
    std::unordered_map<const Node*, double> open_starts_;
    // Nodes whose children are not one stack in start order inside them.
    std::unordered_set<const Node*> loose_;
    // The interval that a node's subtree spans, where it is more than the
    // node's own (hand-built trees only).
    std::unordered_map<const Node*, std::pair<double, double>> hulls_;
    double first_ = 0.0;
    double last_ = 0.0;
    bool any_ = false;

    bool involves_open(const Node& n) const {
        if (is_open(n)) {
            return true;
        }
        for (const NodePtr& c : n.nodes) {
            if (is_open(*c)) {
                return true;
            }
        }
        return false;
    }

    // children_cover with the open nodes' ends as the query sees them.
    double open_cover(const Node& n,
                      std::vector<std::pair<double, double>>& scratch) const {
        const double lo = start_of(n);
        const double hi = end_of(n);
        scratch.clear();
        for (const NodePtr& c : n.nodes) {
            const double a = std::max(start_of(*c), lo);
            const double b = std::min(end_of(*c), hi);
            if (b > a) {
                scratch.emplace_back(a, b);
            }
        }
        return union_length(scratch);
    }

    bool plain(const Node& n) const { return loose_.empty() || loose_.count(&n) == 0; }

    std::pair<double, double> hull_of(const Node& n) const {
        if (!hulls_.empty()) {
            const auto it = hulls_.find(&n);
            if (it != hulls_.end()) {
                return it->second;
            }
        }
        return {start_of(n), end_of(n)};
    }

    template <class Visit>
    void each_node(Visit&& visit) const {
        for (const Track& track : tracks_) {
            walk_nodes(
                track.tops.data(), track.tops.size(),
                [&](const Node& n, std::size_t depth) {
                    visit(n, depth);
                    return true;
                },
                [](const Node&, std::size_t) {});
        }
    }

    // Refuses times no answer can place, and finds the recording's first and
    // last times.
    void check() {
        first_ = kInf;
        last_ = -kInf;
        each_node([this](const Node& n, std::size_t) {
            const bool open = is_open(n);
            const double s = start_of(n);
            // An open lane in which nothing has closed yet has no start of
            // its own: it starts with what it holds, or at the last time.
            const bool unstarted = open && s == kInf;
            if (!(unstarted || std::isfinite(s)) || (!open && !std::isfinite(n.end))) {
                const bool bad_start = !std::isfinite(s);
                throw std::invalid_argument(
                    "cannot query node '" + std::string(std::string_view(n.name)) +
                    "': its " + (bad_start ? "start" : "end") + " time is " +
                    time_text(bad_start ? s : n.end));
            }
            if (!unstarted) {
                first_ = std::min(first_, s);
                last_ = std::max(last_, s);
            }
            if (!open) {
                last_ = std::max(last_, n.end);
            }
        });
        any_ = first_ <= last_;
        if (!any_) {
            first_ = last_ = 0.0;
        }
        for (auto& [node, start] : open_starts_) {
            if (start == kInf) {
                start = last_;
            }
        }
    }

    struct Shape {
        double lo;
        double hi;
        double prev_start;
        double prev_end;
        bool plain;
    };

    // Which nodes hold their children as one stack in start order, each
    // inside its parent: those can be searched by bisection.
    void note_shapes() {
        std::vector<Shape> shapes;
        for (Track& track : tracks_) {
            shapes.assign(1, Shape{kInf, -kInf, -kInf, -kInf, true});
            walk_nodes(
                track.tops.data(), track.tops.size(),
                [&](const Node& n, std::size_t) {
                    shapes.push_back({start_of(n), end_of(n), -kInf, -kInf, true});
                    return true;
                },
                [&](const Node& n, std::size_t) {
                    const Shape done = shapes.back();
                    shapes.pop_back();
                    const double s = start_of(n);
                    const double e = end_of(n);
                    if (!done.plain) {
                        loose_.insert(&n);
                    }
                    const bool escapes = done.lo < s || done.hi > e;
                    if (escapes) {
                        hulls_[&n] = {done.lo, done.hi};
                    }
                    Shape& parent = shapes.back();
                    if (escapes || is_lane(n) || s < parent.prev_start ||
                        s < parent.prev_end) {
                        parent.plain = false;
                    }
                    parent.prev_start = s;
                    parent.prev_end = std::max(parent.prev_end, e);
                    parent.lo = std::min(parent.lo, done.lo);
                    parent.hi = std::max(parent.hi, done.hi);
                });
            track.plain = shapes.front().plain;
        }
    }
};

py::object node_object(const NodePtr& n) { return py::cast(n); }

py::list node_list(const std::vector<NodePtr>& nodes) {
    py::list out(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        out[i] = node_object(nodes[i]);
    }
    return out;
}

py::list Recording::summary(bool by_path, const py::object& row_type) const {
    std::vector<Entry> entries;
    collect(by_path, true, entries);
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&entries](std::size_t a, std::size_t b) {
                         return entries[a].self > entries[b].self;
                     });
    // Every key is made before any row, so that no Python code runs while
    // names are still views into the nodes.
    std::vector<py::object> keys(entries.size());
    std::vector<py::object> names(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        names[i] = py::str(entries[i].name.data(), entries[i].name.size());
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!by_path) {
            keys[i] = names[i];
            continue;
        }
        std::vector<std::size_t> chain;
        for (std::size_t at = i; at != kNoEntry; at = entries[at].parent) {
            chain.push_back(at);
        }
        py::tuple t(chain.size());
        for (std::size_t k = 0; k < chain.size(); ++k) {
            t[k] = names[chain[chain.size() - 1 - k]];
        }
        keys[i] = std::move(t);
    }
    py::list out(entries.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::size_t i = order[k];
        Entry& e = entries[i];
        const auto q = quantiles(e.spans, std::array<double, 3>{0.5, 0.9, 0.99});
        out[k] = row_type(keys[i], e.count, e.total, e.self, e.min, e.max, q[0], q[1],
                          q[2], e.open);
    }
    return out;
}

py::list Recording::path_table() const {
    std::vector<Entry> entries;
    collect(true, false, entries);
    std::vector<py::object> names(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        names[i] = py::str(entries[i].name.data(), entries[i].name.size());
    }
    py::list out(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const long parent = e.parent == kNoEntry ? -1L : static_cast<long>(e.parent);
        out[i] = py::make_tuple(parent, names[i], e.count, e.total, e.self, e.open);
    }
    return out;
}

void Recording::collect(bool by_path, bool keep_spans,
                        std::vector<Entry>& entries) const {
    std::unordered_map<std::string_view, std::size_t> by_name;
    std::unordered_map<PathKey, std::size_t, PathHash> by_key;
    std::unordered_map<BlockKey, std::size_t, BlockHash> by_block;
    std::vector<std::size_t> path;  // entry per depth on the current path
    std::vector<std::pair<double, double>> scratch;
    for (const Track& track : tracks_) {
        walk_nodes(
            track.tops.data(), track.tops.size(),
            [&](const Node& n, std::size_t depth) {
                const std::string_view name(n.name);
                const std::size_t parent =
                    !by_path || depth == 0 ? kNoEntry : path[depth - 1];
                // Nodes of one name mostly share its text block: looked up by
                // the block first, by the text only for a block not met yet.
                const BlockKey block{parent, name.data()};
                std::size_t id;
                const auto known = by_block.find(block);
                if (known != by_block.end()) {
                    id = known->second;
                } else {
                    if (by_path) {
                        const auto [slot, fresh] =
                            by_key.try_emplace(PathKey{parent, name}, entries.size());
                        if (fresh) {
                            entries.push_back({parent, name});
                        }
                        id = slot->second;
                    } else {
                        const auto [slot, fresh] =
                            by_name.try_emplace(name, entries.size());
                        if (fresh) {
                            entries.push_back({kNoEntry, name});
                        }
                        id = slot->second;
                    }
                    by_block.emplace(block, id);
                }
                path.resize(depth);
                path.push_back(id);
                Entry& e = entries[id];
                const double span = end_of(n) - start_of(n);
                e.min = e.count == 0 ? span : std::min(e.min, span);
                e.max = e.count == 0 ? span : std::max(e.max, span);
                ++e.count;
                if (is_open(n)) {
                    ++e.open;
                }
                e.self += self_of(n, scratch);
                if (e.active == 0) {
                    e.total += span;
                }
                ++e.active;
                if (keep_spans) {
                    e.spans.push_back(span);
                }
                return true;
            },
            [&](const Node&, std::size_t depth) { --entries[path[depth]].active; });
    }
}

py::list Recording::at(double t) const {
    if (std::isnan(t)) {
        throw std::invalid_argument("the time to look at is NaN");
    }
    struct Pending {
        const Track* track;
        NodePtr lane;  // null for the track of the tree itself
    };
    std::vector<Pending> pending;
    std::vector<NodePtr> stack;
    py::list out;
    const auto holds = [this, t](const Node& n) {
        return start_of(n) <= t && t < end_of(n);
    };
    for (const Track& track : tracks_) {
        pending.clear();
        pending.push_back({&track, NodePtr()});
        for (std::size_t p = 0; p < pending.size(); ++p) {
            stack.clear();
            const NodePtr* kids = track.tops.data();
            std::size_t count = track.tops.size();
            bool in_order = track.plain;
            if (pending[p].lane) {
                stack.push_back(pending[p].lane);
                const Node& lane = *pending[p].lane;
                kids = lane.nodes.begin();
                count = lane.nodes.size();
                in_order = plain(lane);
            }
            while (count != 0) {
                const NodePtr* inside = nullptr;
                if (in_order) {
                    const NodePtr* after = std::upper_bound(
                        kids, kids + count, t, [this](double v, const NodePtr& c) {
                            return v < start_of(*c);
                        });
                    if (after != kids && holds(**(after - 1))) {
                        inside = after - 1;
                    }
                } else {
                    for (std::size_t i = 0; i < count; ++i) {
                        if (!holds(*kids[i])) {
                            continue;
                        }
                        if (is_lane(*kids[i])) {
                            pending.push_back({&track, kids[i]});
                        } else {
                            inside = kids + i;  // the last one wins
                        }
                    }
                }
                if (inside == nullptr) {
                    break;
                }
                stack.push_back(*inside);
                const Node& n = **inside;
                kids = n.nodes.begin();
                count = n.nodes.size();
                in_order = plain(n);
            }
            out.append(py::make_tuple(
                track.tree, pending[p].lane ? node_object(pending[p].lane) : py::none(),
                node_list(stack)));
        }
    }
    return out;
}

py::list Recording::overlapping(double a, double b) const {
    if (std::isnan(a) || std::isnan(b)) {
        throw std::invalid_argument("the interval's bounds must not be NaN");
    }
    if (a > b) {
        throw std::invalid_argument("the interval ends before it starts: " +
                                    time_text(a) + " > " + time_text(b));
    }
    std::vector<NodePtr> found;
    std::vector<const NodePtr*> todo;
    const auto meets = [a, b](std::pair<double, double> iv) {
        return iv.first <= b && iv.second >= a;
    };
    const auto push_children = [&](const NodePtr* kids, std::size_t count,
                                   bool in_order) {
        if (in_order) {
            // One stack in start order: the ends rise as the starts do.
            const NodePtr* from = std::lower_bound(
                kids, kids + count, a,
                [this](const NodePtr& c, double v) { return end_of(*c) < v; });
            const NodePtr* to = std::upper_bound(
                from, kids + count, b,
                [this](double v, const NodePtr& c) { return v < start_of(*c); });
            for (const NodePtr* c = to; c != from;) {
                todo.push_back(--c);
            }
            return;
        }
        for (std::size_t i = count; i != 0;) {
            --i;
            if (meets(hull_of(*kids[i]))) {
                todo.push_back(kids + i);
            }
        }
    };
    for (const Track& track : tracks_) {
        push_children(track.tops.data(), track.tops.size(), track.plain);
        while (!todo.empty()) {
            const NodePtr& n = *todo.back();
            todo.pop_back();
            if (meets({start_of(*n), end_of(*n)})) {
                found.push_back(n);
            }
            push_children(n->nodes.begin(), n->nodes.size(), plain(*n));
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [this](const NodePtr& x, const NodePtr& y) {
                         return start_of(*x) < start_of(*y);
                     });
    return node_list(found);
}

py::list Recording::top(std::size_t n, bool by_self) const {
    struct Ranked {
        double key;
        std::size_t seq;
        const Node* node;
    };
    const auto better = [](const Ranked& x, const Ranked& y) {
        return x.key > y.key || (x.key == y.key && x.seq < y.seq);
    };
    std::vector<Ranked> heap;  // the worst of the best n at the front
    std::vector<std::pair<double, double>> scratch;
    std::size_t seq = 0;
    if (n != 0) {
        each_node([&](const Node& node, std::size_t) {
            const double key =
                by_self ? self_of(node, scratch) : end_of(node) - start_of(node);
            const Ranked r{key, seq++, &node};
            if (heap.size() < n) {
                heap.push_back(r);
                std::push_heap(heap.begin(), heap.end(), better);
            } else if (better(r, heap.front())) {
                std::pop_heap(heap.begin(), heap.end(), better);
                heap.back() = r;
                std::push_heap(heap.begin(), heap.end(), better);
            }
        });
    }
    std::sort_heap(heap.begin(), heap.end(), better);
    std::vector<NodePtr> nodes;
    nodes.reserve(heap.size());
    for (const Ranked& r : heap) {
        nodes.emplace_back(const_cast<Node*>(r.node));
    }
    return node_list(nodes);
}

py::list Recording::names() const {
    std::unordered_set<std::string_view> seen;
    std::vector<std::string_view> order;
    each_node([&](const Node& n, std::size_t) {
        const std::string_view name(n.name);
        if (seen.insert(name).second) {
            order.push_back(name);
        }
    });
    py::list out(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        out[i] = py::str(order[i].data(), order[i].size());
    }
    return out;
}

py::list Recording::select(const py::object& names, double min_duration,
                           long max_depth) const {
    if (std::isnan(min_duration)) {
        throw std::invalid_argument("min_duration must not be NaN");
    }
    // The names to keep, as views into the Python strings (kept alive by
    // `names`); None keeps every name.
    std::unordered_set<std::string_view> wanted;
    const bool any_name = names.is_none();
    if (!any_name) {
        for (const py::handle s : names) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
            if (text == nullptr) {
                throw py::error_already_set();
            }
            wanted.emplace(text, static_cast<std::size_t>(size));
        }
    }
    const auto limit = max_depth < 0 ? static_cast<std::size_t>(-1)
                                     : static_cast<std::size_t>(max_depth);
    std::vector<NodePtr> found;
    if (limit != 0) {
        for (const Track& track : tracks_) {
            walk_nodes(
                track.tops.data(), track.tops.size(),
                [&](const Node& n, std::size_t depth) {
                    if ((any_name || wanted.count(std::string_view(n.name)) != 0) &&
                        end_of(n) - start_of(n) >= min_duration) {
                        found.emplace_back(const_cast<Node*>(&n));
                    }
                    return depth + 1 < limit;
                },
                [](const Node&, std::size_t) {});
        }
    }
    std::stable_sort(found.begin(), found.end(),
                     [this](const NodePtr& x, const NodePtr& y) {
                         return start_of(*x) < start_of(*y);
                     });
    return node_list(found);
}

// The critical path of a node: from its end backwards, the child that ended
// last before the point reached (lanes included), then that child's own
// critical path, then the point moves to that child's start; what no child
// covers is the node's own work. Nodes in time order, the node first.
py::list Recording::critical_path(const py::object& node_obj) const {
    struct Step {
        NodePtr node;
        double until;  // the part of the node after this is not on the path
    };
    struct Candidate {
        double a;
        double b;
        std::size_t index;
    };
    std::vector<Candidate> kids;
    std::vector<Step> chosen;
    const auto path_of = [&](const NodePtr& root) {
        std::vector<NodePtr> out;
        std::vector<Step> todo{{root, end_of(*root)}};
        while (!todo.empty()) {
            const Step step = todo.back();
            todo.pop_back();
            out.push_back(step.node);
            const Node& n = *step.node;
            kids.clear();
            for (std::size_t i = 0; i < n.nodes.size(); ++i) {
                const Node& c = *n.nodes[i];
                const double a = std::max(start_of(c), start_of(n));
                const double b = std::min(end_of(c), step.until);
                if (a < step.until && b >= a) {
                    kids.push_back({a, b, i});
                }
            }
            std::sort(kids.begin(), kids.end(),
                      [](const Candidate& x, const Candidate& y) {
                          if (x.b != y.b) {
                              return x.b > y.b;
                          }
                          if (x.a != y.a) {
                              return x.a < y.a;
                          }
                          return x.index < y.index;
                      });
            chosen.clear();
            double cursor = step.until;
            for (const Candidate& k : kids) {
                if (k.a < cursor) {
                    chosen.push_back({n.nodes[k.index], std::min(k.b, cursor)});
                    cursor = k.a;
                }
            }
            // The latest first, so that the earliest comes off the stack next.
            for (const Step& s : chosen) {
                todo.push_back(s);
            }
        }
        return node_list(out);
    };
    if (!node_obj.is_none()) {
        const NodePtr root = node_obj.cast<NodePtr>();
        if (!root) {
            throw std::invalid_argument("expected a node");
        }
        // A node from elsewhere is checked as the recording was.
        walk_nodes(
            &root, 1,
            [this](const Node& n, std::size_t) {
                if (!std::isfinite(start_of(n)) ||
                    (!is_open(n) && !std::isfinite(n.end))) {
                    throw std::invalid_argument(
                        "cannot query node '" + std::string(std::string_view(n.name)) +
                        "': its times are " + time_text(start_of(n)) + ", " +
                        time_text(n.end));
                }
                return true;
            },
            [](const Node&, std::size_t) {});
        return path_of(root);
    }
    py::list out;
    for (const Track& track : tracks_) {
        for (const NodePtr& top : track.tops) {
            out.append(path_of(top));
        }
    }
    return out;
}

// The recording a query holds, as an opaque capsule: a Python class would
// add nothing the Python side does not already say.
constexpr const char* kCapsule = "orvel.query.recording";

const Recording& recording_of(const py::capsule& c) {
    auto* r = static_cast<const Recording*>(PyCapsule_GetPointer(c.ptr(), kCapsule));
    if (r == nullptr) {
        throw py::error_already_set();  // not one of ours: ValueError
    }
    return *r;
}

py::capsule open_recording(const py::list& trees, const py::list& open_nodes) {
    auto owned = std::make_unique<Recording>(trees, open_nodes);
    py::capsule c(owned.get(), kCapsule, [](PyObject* o) {
        delete static_cast<Recording*>(PyCapsule_GetPointer(o, kCapsule));
    });
    owned.release();  // the capsule owns it now
    return c;
}

}  // namespace

void register_query(py::module_& m) {
    m.def("_query_open", &open_recording, py::arg("trees"), py::arg("open_nodes"),
          "A recording as orvel.query reads it: the trees' times checked, open "
          "nodes (the trees' stacks and `open_nodes`) ending at the last time.");
    m.def(
        "_query_bounds",
        [](const py::capsule& c) {
            const Recording& r = recording_of(c);
            return py::make_tuple(r.first(), r.last());
        },
        py::arg("recording"),
        "(first, last): the recording's earliest and latest times.");
    m.def(
        "_query_is_open",
        [](const py::capsule& c, const NodePtr& n) {
            return recording_of(c).open_node(n);
        },
        py::arg("recording"), py::arg("node"));
    m.def(
        "_query_end",
        [](const py::capsule& c, const NodePtr& n) {
            return recording_of(c).node_end(n);
        },
        py::arg("recording"), py::arg("node"));
    m.def(
        "_query_path_table",
        [](const py::capsule& c) { return recording_of(c).path_table(); },
        py::arg("recording"),
        "One (parent, name, count, total, self, open) per call path, parents "
        "first; parent is the index of the path without its last name, -1 at "
        "the top level.");
    m.def(
        "_query_summary",
        [](const py::capsule& c, bool by_path, const py::object& row_type) {
            return recording_of(c).summary(by_path, row_type);
        },
        py::arg("recording"), py::arg("by_path"), py::arg("row_type"),
        "Rows per name or path, as row_type(key, count, total, self, min, max, "
        "p50, p90, p99, open), the most self time first.");
    m.def(
        "_query_at",
        [](const py::capsule& c, double t) { return recording_of(c).at(t); },
        py::arg("recording"), py::arg("t"),
        "(tree, lane or None, [nodes]) per track with what was open at `t`.");
    m.def(
        "_query_overlapping",
        [](const py::capsule& c, double a, double b) {
            return recording_of(c).overlapping(a, b);
        },
        py::arg("recording"), py::arg("a"), py::arg("b"));
    m.def(
        "_query_top",
        [](const py::capsule& c, std::size_t n, bool by_self) {
            return recording_of(c).top(n, by_self);
        },
        py::arg("recording"), py::arg("n"), py::arg("by_self"));
    m.def(
        "_query_names", [](const py::capsule& c) { return recording_of(c).names(); },
        py::arg("recording"), "The distinct node names, in the order first met.");
    m.def(
        "_query_select",
        [](const py::capsule& c, const py::object& names, double min_duration,
           long max_depth) {
            return recording_of(c).select(names, min_duration, max_depth);
        },
        py::arg("recording"), py::arg("names"), py::arg("min_duration"),
        py::arg("max_depth"));
    m.def(
        "_query_critical_path",
        [](const py::capsule& c, const py::object& node) {
            return recording_of(c).critical_path(node);
        },
        py::arg("recording"), py::arg("node"));
}

}  // namespace orvel::package
