/*
 * Writes a tree as one line of text and reads it back. The writer puts seven comma-terminated
 * header fields, the extra text with its character count, a '%' and then the node section; the
 * reader takes them in the same order, so a change to one side needs the same change in the other.
 * Reading goes through a TreeFields value that install() moves into the tree only once the node
 * section has been read too. Both reading entry points skip the parser for an empty record.
 */
#include "pickle/tree_record.hpp"

#include "core/consolidate.hpp"
#include "pickle/extra_text.hpp"
#include "pickle/node_record.hpp"
#include "pickle/record_text.hpp"
#include "util/python.hpp"
#include "util/runtime.hpp"

#include <stdexcept>

namespace orvel {

namespace {

// Every field a tree record carries, read in full before any of them is
// installed, so that a failed read leaves the receiving tree as it was.
struct TreeFields {
    std::string tid;
    std::string aux;
    int mode = 0;
    int count = 0;
    std::size_t depth = 1;
    bool monotonic = true;
    double zin_threshold = 1e-07;
    py::object extra;
    NodePtr root;
};

[[noreturn]] void malformed_tree(const std::string& what) {
    throw std::invalid_argument("malformed tree record: " + what);
}

// Needs a non-empty record, since front() is taken unchecked; both callers test for that. `ascii`
// tells the code point helpers about the whole of `r`.
TreeFields read_tree_record(std::string_view r, bool ascii) {
    if (r.front() != 't') {
        throw std::invalid_argument(std::string(r));
    }
    // At most seven cuts are made, so commas inside the extra text or the nodes stay in h[7].
    const auto h = split(r, ",", 7);
    if (h.size() < 8) {
        malformed_tree("the header has " + std::to_string(h.size()) +
                       " comma-separated pieces before the extra text; 8 are needed");
    }
    const auto w = split(h[0], "^");
    if (w.size() < 2) {
        malformed_tree("no '^' after the version in the first piece '" +
                       std::string(h[0]) + "'");
    }
    // The first piece starts with the 't' checked above, so for "t1^a" w[0] is "t1" and the number
    // begins at index 1.
    const int version = stoi_rule(w[0].substr(1));
    if (version != 1) {
        malformed_tree("version " + std::to_string(version) +
                       " is not supported (only 1 is)");
    }
    TreeFields f;
    f.tid.assign(w[1]);
    f.aux.assign(h[1]);
    f.mode = stoi_rule(h[2]);
    f.count = stoi_rule(h[3]);
    f.depth = static_cast<std::size_t>(static_cast<long>(stoi_rule(h[4])));
    f.monotonic = stoi_rule(h[5]) != 0;
    f.zin_threshold = read_double_field(h[6]);

    if (h[7].empty()) {
        malformed_tree(
            "nothing follows the seventh comma; the tree's extra text is missing");
    }
    // h[7] runs to the end of the record, so offsets in it carry over to r.
    const std::size_t last = static_cast<std::size_t>(h[7].data() - r.data());
    // The search starts at the count because a '#' may also occur in the header strings before it.
    const std::size_t hash = r.find('#', last);
    if (hash == std::string_view::npos) {
        malformed_tree("no '#' after the character count of the tree's extra text");
    }
    const int run_len = stoi_rule(r.substr(last, hash - last));
    if (run_len < 0) {
        malformed_tree("negative character count " + std::to_string(run_len) +
                       " of the tree's extra text");
    }
    const std::size_t begin = hash + 1;
    // The count is in characters while `end` is a byte offset: a count of 2 over "é1" moves three
    // bytes on from `begin`.
    const std::size_t end =
        skip_code_points(r, begin, static_cast<std::size_t>(run_len), ascii);
    if (end == std::string_view::npos || end >= r.size()) {
        // The count and '%' must fit in what follows the '#'.
        const std::size_t rest =
            code_point_index(r, r.size(), ascii) - code_point_index(r, begin, ascii);
        // The extra one stands for the '%'. For "5#abc" the message reports position 6 against a
        // size of 3.
        const std::size_t pos = static_cast<std::size_t>(run_len) + 1;
        throw std::out_of_range("basic_string::substr: __pos (which is " +
                                std::to_string(pos) + ") > this->size() (which is " +
                                std::to_string(rest) + ")");
    }
    if (r[end] != '%') {
        // The offending character is quoted whole, as cutting after one byte could split a UTF-8
        // sequence.
        const std::size_t next = skip_code_points(r, end, 1, ascii);
        malformed_tree("expected '%' after the tree's extra text at character " +
                       std::to_string(code_point_index(r, end, ascii)) + ", found '" +
                       std::string(r.substr(end, next - end)) + "'");
    }
    f.extra = run_len > 0 ? decode_extra(r.substr(begin, end - begin)) : new_dict();
    // The node reader sees only its own section, so it is also given the character index at which
    // that section starts in the full record.
    f.root =
        read_node_record(r.substr(end + 1), ascii, code_point_index(r, end + 1, ascii));
    return f;
}

// Runs only after the whole record has been read. A field added to TreeFields must be moved here
// as well, or the value read is lost.
void install(Tree& tree, TreeFields&& f) {
    tree.tid = std::move(f.tid);
    tree.aux = std::move(f.aux);
    tree.mode = f.mode;
    tree.count = f.count;
    tree.depth = f.depth;
    tree.monotonic = f.monotonic;
    tree.zin_threshold = f.zin_threshold;
    tree.extra = std::move(f.extra);
    tree.root = std::move(f.root);
}

}  // namespace

py::str serialize_tree_(const TreePtr& tree) {
    if (!tree) {
        throw std::invalid_argument("serialize_tree_ needs a Tree, not None");
    }
    prepare_thread_runtime();
    const Tree& t = *tree;
    // The root and the dict are taken before str() runs any Python code, so
    // that the record describes one state even if that code (or another
    // thread) replaces them meanwhile.
    const NodePtr root = t.root;
    const py::object extra = t.extra;
    return record_str(tree_record_text(t, root, extra, false, nullptr));
}

// With tid "a", aux "b", mode 0, count 3, depth 2, monotonic true, threshold 0.5 and the dict set
// aside, the text up to the nodes is "t1^a,b,0,3,2,1,0.5,0#%n1*".
TextBuffer tree_record_text(const Tree& t, const NodePtr& root, const py::object& extra,
                            bool extra_aside, NodeSink* sink) {
    TextBuffer out("t1^");
    out.put(t.tid);
    out.put(',');
    out.put(t.aux);
    out.put(',');
    append_signed(out, t.mode);
    out.put(',');
    append_signed(out, t.count);
    out.put(',');
    append_unsigned(out, t.depth);
    out.put(',');
    out.put(t.monotonic ? '1' : '0');
    out.put(',');
    append_float_repr(out, t.zin_threshold);
    out.put(',');
    // A zero count makes the reader create a new empty dict, so a caller that sets the dict aside
    // has to carry it separately.
    if (extra_aside) {
        out.put("0#");
    } else {
        append_extra_text(out, extra);
    }
    out.put("%n1*");
    if (sink != nullptr) {
        append_node_section(out, root, *sink);
    } else {
        append_node_section(out, root);
    }
    return out;
}

TreePtr deserialize_tree_(const py::str& record) {
    prepare_thread_runtime();
    bool ascii = false;
    const std::string_view text = record_utf8(record, ascii);
    TreePtr tree = create_tmp_tree();
    if (!text.empty()) {
        install(*tree, read_tree_record(text, ascii));
    }
    return tree;
}

void deserialize_tree_into(Tree& tree, const py::str& record) {
    prepare_thread_runtime();
    bool ascii = false;
    const std::string_view text = record_utf8(record, ascii);
    // An empty record leaves the tree with the fields it had; it does not blank them.
    if (!text.empty()) {
        install(tree, read_tree_record(text, ascii));
    }
}

}  // namespace orvel
