// The writer of saved recordings: a tree's record, streamed. The text goes
// to a Python callable in pieces of about `flush_at` bytes together with what
// the text could not hold (names, dicts), so that saving a recording holds
// one piece at a time instead of the whole record: a record is most of the
// size of the tree it describes.
#include "util/pybind.hpp"

#include "package/record/recorder.hpp"

#include "core/node.hpp"
#include "core/tree.hpp"
#include "pickle/aside_record.hpp"
#include "pickle/record_text.hpp"
#include "pickle/text_buffer.hpp"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvel::package::record {

namespace {

// Pending names and dicts are handed over with the text once this many have
// gathered, even if the text is short: a piece's asides stay bounded too.
constexpr std::size_t kMaxPending = 4096;

struct PieceSink final : RecordSink {
    py::object write;  // write(text: bytes, names: list, extras: list)
    std::size_t flush_at;
    py::list names;
    py::list extras;
    std::size_t pending = 0;
    std::unordered_map<const Node*, std::size_t> wanted;

    PieceSink(py::object w, std::size_t at) : write(std::move(w)), flush_at(at) {}

    void reached(std::size_t index, const Node& node, bool name_aside,
                 bool extra_aside) override {
        if (!wanted.empty()) {
            auto it = wanted.find(&node);
            if (it != wanted.end() && it->second == kUnseen) {
                it->second = index;
            }
        }
        if (name_aside) {
            names.append(py::make_tuple(index, py::str(node.name.str())));
            ++pending;
        }
        if (extra_aside) {
            extras.append(py::make_tuple(index, node.extra));
            ++pending;
        }
    }

    void flush(TextBuffer& out) override {
        if (out.size() >= flush_at || pending >= kMaxPending) {
            hand_over(out);
        }
    }

    // Called by the writer only between nodes, and by the caller at the end,
    // so every piece is whole UTF-8 on its own.
    void hand_over(TextBuffer& out) {
        require_utf8(out.view());
        py::bytes text(out.data(), out.size());
        out.truncate(0);
        py::list n = std::move(names);
        py::list e = std::move(extras);
        names = py::list();
        extras = py::list();
        pending = 0;
        write(std::move(text), std::move(n), std::move(e));
    }

    static constexpr std::size_t kUnseen = static_cast<std::size_t>(-1);
};

void write_section(TextBuffer& out, const NodePtr& root, PieceSink& sink) {
    // Asked after every node: the sink hands the text over when it is long
    // enough or when the asides have piled up.
    append_section_aside(out, root, sink, 0);
    sink.hand_over(out);
}

py::list write_tree(const TreePtr& tree, py::object write, std::size_t flush_at) {
    if (!tree) {
        throw std::invalid_argument("write_tree needs a Tree, not None");
    }
    const Tree& t = *tree;
    // One state: everything is taken before any Python code runs.
    const NodePtr root = t.root;
    const std::vector<NodePtr> stk = t.stk;
    PieceSink sink(std::move(write), flush_at);
    for (const NodePtr& n : stk) {
        sink.wanted.emplace(n.get(), PieceSink::kUnseen);
    }
    TextBuffer out(TextBuffer::Backing::Heap);
    append_tree_head(out, t, py::none(), true);
    write_section(out, root, sink);
    py::list stack;
    for (const NodePtr& n : stk) {
        const std::size_t at = sink.wanted.at(n.get());
        if (at != PieceSink::kUnseen) {
            stack.append(at);
        } else {
            stack.append(py::cast(n));
        }
    }
    return stack;
}

void write_node(const NodePtr& node, py::object write, std::size_t flush_at) {
    PieceSink sink(std::move(write), flush_at);
    TextBuffer out("n1*", TextBuffer::Backing::Heap);
    write_section(out, node, sink);
}

}  // namespace

void register_saved(py::module_& m) {
    m.def("write_tree", &write_tree, py::arg("tree"), py::arg("write"),
          py::arg("flush_at"),
          "Writes the record of `tree` with its dict left empty and, in the "
          "text, blanks for the names and dicts it cannot hold and for a tid "
          "that does not fit: write(text, names, extras) gets each piece of "
          "about `flush_at` bytes of UTF-8 with the (position, name) and "
          "(position, dict) pairs reached since the last. Returns the stack: "
          "each open node's position, or the node when it is not in the tree.");
    m.def("write_node", &write_node, py::arg("node"), py::arg("write"),
          py::arg("flush_at"),
          "The same for the \"n1*\" record of `node` and its descendants.");
}

}  // namespace orvel::package::record
