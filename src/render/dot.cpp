#include "render/dot.hpp"

#include "core/cycle.hpp"
#include "core/virtual.hpp"
#include "render/format.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvel {

namespace {

constexpr double kNoSpan = -2147483648.0;

// A name is drawn as the virtual "+" when it starts with the virtual root's name.
bool is_virtual_name(std::string_view name) noexcept {
    return name.size() >= kVirtualName.size() &&
           std::memcmp(name.data(), kVirtualName.data(), kVirtualName.size()) == 0;
}

// Names are written as C strings: they end at their first NUL byte.
std::string_view shown(const Name& name) noexcept {
    return std::string_view(name.c_str());
}

// One distinct node name: the DOT node, and the names of its children in the
// order the walk met the links.
struct NameEntry {
    const Name* name;
    std::string_view shown;  // the name up to its first NUL, as written
    std::vector<std::uint32_t> children;
};

// Interns names to small indices, remembering the order they were first met,
// so the output is deterministic and each name is hashed once per node.
class NameTable {
public:
    std::uint32_t intern(const Name& name) {
        const auto next = static_cast<std::uint32_t>(entries_.size());
        const auto [it, added] = index_.try_emplace(std::string_view(name), next);
        if (added) {
            entries_.push_back(NameEntry{&name, shown(name), {}});
        }
        return it->second;
    }
    std::vector<NameEntry>& entries() noexcept { return entries_; }

private:
    std::unordered_map<std::string_view, std::uint32_t> index_;
    std::vector<NameEntry> entries_;
};

struct Frame {
    const Node* node;
    std::size_t next;  // index of the next child to walk
    std::uint32_t name_id;
};

void append_header(std::string& out, const std::string& node_shape) {
    out += "digraph tree{\n";
    append_format(out,
                  "\tnode [shape=%s margin=0 fontcolor=blue fontsize=9 width=0.5 "
                  "style=filled]\n\tedge [fontsize=8]\n\trankdir=LR\n\n",
                  node_shape.c_str());
}

}  // namespace

// A tree without a root exports as an empty graph: the header, the attribute
// block and the closing brace, so callers can always hand the text to Graphviz.
//
// The walk is depth first with an explicit stack, so chains as deep as memory
// allows export without touching the C++ call stack. A node that reappears
// below itself would make the walk endless; that raises std::invalid_argument.
// Shared subtrees that are not cycles are walked once per occurrence.
std::string to_dot_string(const Tree& tree, const std::string& node_shape) {
    std::string out;
    append_header(out, node_shape);
    if (!tree.root) {
        out += '}';
        return out;
    }

    NameTable names;
    CycleCheck cycles;
    std::vector<Frame> stack;

    const Node* root = tree.root.get();
    std::uint32_t best_id = names.intern(root->name);
    double best_span = kNoSpan;

    // Visits a node: leaves compete for the longest span, inner nodes are
    // pushed so that their children are walked next.
    const auto visit = [&](const Node* node, std::uint32_t id) {
        if (node->nodes.empty()) {
            const double span = node->span();
            if (span > best_span) {
                best_span = span;
                best_id = id;
            }
            return;
        }
        stack.push_back(Frame{node, 0, id});
        if (cycles.repeats(stack, [](const Frame& f) { return f.node; })) {
            throw std::invalid_argument(
                "cannot export a tree whose children form a cycle");
        }
    };

    visit(root, best_id);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.node->nodes.size()) {
            stack.pop_back();
            continue;
        }
        const Node* child = top.node->nodes[top.next++].get();
        const std::uint32_t parent_id = top.name_id;
        const std::uint32_t child_id = names.intern(child->name);
        names.entries()[parent_id].children.push_back(child_id);
        visit(child, child_id);  // may grow `stack`; `top` is not used after this
    }

    const auto& entries = names.entries();

    for (std::uint32_t id = 0; id < entries.size(); ++id) {
        const NameEntry& e = entries[id];
        if (is_virtual_name(*e.name)) {
            out +=
                "\t\"+\" [shape=\"doublecircle\" color=\"orange\" style=\"filled\" "
                "fillcolor=\"green\"];\n";
            continue;
        }
        out += "\t\"";
        out += e.shown;
        out += '"';
        if (id == best_id) {
            append_format(out,
                          "[shape=record color=green style=filled fillcolor=yellow "
                          "label=\"%s | %.6f \"]",
                          e.name->c_str(), best_span);
        }
        out += ";\n";
    }

    // Edge lines are most of the text: size it exactly, then copy the pieces.
    std::vector<std::string> prefixes(entries.size());
    std::size_t edge_bytes = 0;
    for (std::size_t id = 0; id < entries.size(); ++id) {
        const NameEntry& e = entries[id];
        if (e.children.empty()) {
            continue;
        }
        std::string& prefix = prefixes[id];
        if (is_virtual_name(*e.name)) {
            prefix = "\t\"+\" -> \"";
        } else {
            prefix.append("\t\"").append(e.shown).append("\" -> \"");
        }
        edge_bytes += e.children.size() * (prefix.size() + 3);
        for (const std::uint32_t c : e.children) {
            edge_bytes += entries[c].shown.size();
        }
    }
    const std::size_t at = out.size();
    out.resize(at + edge_bytes + 1);
    char* w = out.data() + at;
    const auto put = [&w](std::string_view piece) noexcept {
        std::memcpy(w, piece.data(), piece.size());
        w += piece.size();
    };
    for (std::size_t id = 0; id < entries.size(); ++id) {
        for (const std::uint32_t c : entries[id].children) {
            put(prefixes[id]);
            put(entries[c].shown);
            put("\";\n");
        }
    }
    *w = '}';
    return out;
}

}  // namespace orvel
