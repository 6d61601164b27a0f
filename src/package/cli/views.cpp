// Whole-tree walks for the command line's `show` and `stats`: a recording can
// hold millions of nodes, and visiting them through Python objects costs
// several times what reading the recording does. Both walks use explicit
// stacks, so a tree a million levels deep is fine.

#include "util/pybind.hpp"

#include "core/cover.hpp"
#include "core/node.hpp"
#include "package/registry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvel::package {

namespace {

// Appends `value` with `precision` decimals, right aligned in `width` characters.
// to_chars rather than printf: a view of a million lines formats three
// million numbers.
void append_fixed(std::string& out, double value, int precision, std::size_t width) {
    char buf[400];  // the longest finite double in fixed notation fits
    const auto res = std::to_chars(buf, buf + sizeof buf, value,
                                   std::chars_format::fixed, precision);
    const auto len = static_cast<std::size_t>(res.ptr - buf);
    if (len < width) {
        out.append(width - len, ' ');
    }
    out.append(buf, len);
}

// A duration in microseconds, in the largest unit that keeps it >= 1, right
// aligned in 11 characters.
void append_duration(std::string& out, double us) {
    if (!std::isfinite(us)) {
        out += "          ?";
    } else if (std::fabs(us) >= 1e6) {
        append_fixed(out, us / 1e6, 3, 9);
        out += " s";
    } else if (std::fabs(us) >= 1e3) {
        append_fixed(out, us / 1e3, 3, 8);
        out += " ms";
    } else {
        append_fixed(out, us, 3, 8);
        out += " us";
    }
}

void append_share(std::string& out, double part, double whole) {
    if (whole > 0.0 && std::isfinite(whole) && std::isfinite(part)) {
        out += ' ';
        append_fixed(out, 100.0 * part / whole, 1, 5);
        out += '%';
    } else {
        out += "      -";
    }
}

// The nodes of `from` that pass the duration filter, longest first; ties keep
// their recorded order.
void sorted_kept(const Node* const* first, std::size_t n, double min_us,
                 std::vector<const Node*>& out) {
    out.clear();
    for (std::size_t i = 0; i < n; ++i) {
        if (!(first[i]->span() < min_us)) {
            out.push_back(first[i]);
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Node* a, const Node* b) {
        return a->span() > b->span();
    });
}

struct Line {
    const Node* node;
    std::size_t depth;
    double parent_span;
};

// Hands the text to `write` in pieces of about this many bytes, so that a
// view of millions of lines needs no more memory than a piece, and a reader
// that stops early (a closed pipe) stops the walk.
constexpr std::size_t kPiece = 1 << 20;

// One line per node: duration, share of the parent, then the name indented by
// depth, as UTF-8 bytes passed to `write`. `max_depth` < 0 means no limit;
// depth 1 is the top-level nodes.
void tree_view(const std::vector<NodePtr>& tops, double whole, double min_us,
               long max_depth, const py::object& write) {
    std::string out;
    out.reserve(kPiece + 4096);
    const auto flush = [&out, &write]() {
        write(py::bytes(out.data(), out.size()));
        out.clear();
    };
    if (max_depth == 0) {
        return;
    }
    const auto limit = max_depth < 0 ? static_cast<std::size_t>(-1)
                                     : static_cast<std::size_t>(max_depth);
    std::vector<const Node*> raw;
    raw.reserve(tops.size());
    for (const NodePtr& n : tops) {
        if (n) {
            raw.push_back(n.get());
        }
    }
    std::vector<const Node*> kept;
    std::vector<Line> stack;
    sorted_kept(raw.data(), raw.size(), min_us, kept);
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        stack.push_back({*it, 1, whole});
    }
    std::vector<const Node*> children;
    while (!stack.empty()) {
        const Line line = stack.back();
        stack.pop_back();
        const Node& n = *line.node;
        append_duration(out, n.span());
        append_share(out, n.span(), line.parent_span);
        out += "  ";
        out.append(2 * (line.depth - 1), ' ');
        out += n.name;
        out += '\n';
        if (out.size() >= kPiece) {
            flush();
        }
        if (line.depth >= limit || n.nodes.empty()) {
            continue;
        }
        children.clear();
        for (const NodePtr& c : n.nodes) {
            children.push_back(c.get());
        }
        sorted_kept(children.data(), children.size(), min_us, kept);
        for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
            stack.push_back({*it, line.depth + 1, n.span()});
        }
    }
    if (!out.empty()) {
        flush();
    }
}

struct NameStats {
    std::string_view name;
    std::size_t count = 0;
    double total = 0.0;  // time under the name, each instant counted once
    double self = 0.0;   // time under the name that no child covers
    double min = 0.0;
    double max = 0.0;
    std::size_t active = 0;  // occurrences on the current path (recursion)
};

struct Visit {
    const Node* node;
    std::size_t entry;
    bool leaving;
};

// Per name: calls, total, self, min and max. A name that recurses counts its
// total once, from its outermost occurrence.
py::list name_stats(const std::vector<NodePtr>& tops) {
    std::vector<NameStats> entries;
    std::unordered_map<std::string_view, std::size_t> index;
    std::vector<Visit> stack;
    std::vector<std::pair<double, double>> cover;
    for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
        if (*it) {
            stack.push_back({it->get(), 0, false});
        }
    }
    while (!stack.empty()) {
        const Visit v = stack.back();
        stack.pop_back();
        if (v.leaving) {
            --entries[v.entry].active;
            continue;
        }
        const Node& n = *v.node;
        const auto [slot, fresh] = index.try_emplace(n.name, entries.size());
        if (fresh) {
            entries.push_back({n.name});
        }
        NameStats& e = entries[slot->second];
        const double span = n.span();
        const double inner = n.nodes.empty() ? 0.0 : children_cover(n, cover);
        e.min = e.count == 0 ? span : std::min(e.min, span);
        e.max = e.count == 0 ? span : std::max(e.max, span);
        ++e.count;
        e.self += span - inner;
        if (e.active == 0) {
            e.total += span;
        }
        ++e.active;
        stack.push_back({v.node, slot->second, true});
        for (auto c = n.nodes.end(); c != n.nodes.begin();) {
            --c;
            stack.push_back({c->get(), 0, false});
        }
    }
    py::list out(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const NameStats& e = entries[i];
        out[i] = py::make_tuple(py::str(e.name.data(), e.name.size()), e.count, e.total,
                                e.self, e.min, e.max);
    }
    return out;
}

}  // namespace

void register_cli(py::module_& m) {
    m.def("tree_view", &tree_view, py::arg("tops"), py::arg("whole"), py::arg("min_us"),
          py::arg("max_depth"), py::arg("write"),
          "Text view of the subtrees under `tops`, one line per node: duration, "
          "share of the parent (of `whole` for the top level), name indented by "
          "depth; children longest first, nodes shorter than `min_us` left out, "
          "at most `max_depth` levels (-1: all). The UTF-8 text goes to "
          "`write(bytes)` in pieces of about 1 MiB.");
    m.def("name_stats", &name_stats, py::arg("tops"),
          "Per node name under `tops`: (name, count, total, self, min, max), in "
          "the order the names first occur. A recursive name's total counts "
          "each instant once.");
}

}  // namespace orvel::package
