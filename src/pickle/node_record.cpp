#include "pickle/node_record.hpp"

#include "core/cycle.hpp"
#include "pickle/dict_text.hpp"
#include "pickle/extra_text.hpp"
#include "pickle/record_text.hpp"
#include "util/python.hpp"
#include "util/runtime.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace orvel {

namespace {

// The first depth at which the writer looks for a node repeated on its path.
constexpr std::size_t kFirstCycleCheck = 64;
// The path is also checked whenever the text has grown by this much plus 64
// bytes per node on the path since the last check, so that a cycle through a
// large dict is refused before it has been written many times over.
constexpr std::size_t kCycleCheckBytes = std::size_t{1} << 20;

void append_fixed_fields(TextBuffer& out, const Node& n, NodeSink* sink,
                         std::size_t& index) {
    // One capacity check for the fixed fields, written through the pointer.
    const std::string_view name = n.name.view();
    char* p = out.room(name.size() + 2 * kFloatReprMax + 32);
    *p++ = '[';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = ',';
    p = write_float_repr(p, n.start);
    *p++ = ',';
    p = write_float_repr(p, n.end);
    *p++ = ',';
    p = std::to_chars(p, p + 20, static_cast<unsigned long long>(n.nid)).ptr;
    *p++ = '$';
    out.commit(p);
    // str() of the dict runs Python code, which may replace n.extra: the
    // dict being written is held here until its text is taken.
    const py::object extra = n.extra;
    if (sink != nullptr && sink->aside(index++, n, extra)) {
        out.put("0#");
        return;
    }
    append_extra_text(out, extra);
}

// Writing a node chases pointers (the node, its dict, the dict's key table,
// the items), and the siblings of a wide node lie far apart on the heap. Each
// is asked for some siblings ahead of its turn, after the one it is read from
// was asked for in an earlier turn.
void prefetch_ahead(const Children& siblings, std::size_t next) noexcept {
    const std::size_t n = siblings.size();
    if (next + 6 < n) {
        __builtin_prefetch(siblings[next + 6].get());
    }
    if (next + 4 < n) {
        __builtin_prefetch(siblings[next + 4]->extra.ptr());
    }
    if (next + 2 < n) {
        prefetch_dict_keys(siblings[next + 2]->extra.ptr());
    }
    if (next + 1 < n) {
        prefetch_dict_items(siblings[next + 1]->extra.ptr());
    }
}

struct WriteFrame {
    NodePtr node;  // owned, so that Python code run by str() cannot free it
    std::size_t next = 0;
};

std::string where(std::string_view record, std::size_t byte_offset, bool ascii,
                  std::size_t base) {
    const std::size_t index = base + code_point_index(record, byte_offset, ascii);
    return "character " + std::to_string(index);
}

[[noreturn]] void malformed(const std::string& what) {
    throw std::invalid_argument("malformed node record: " + what);
}

class NodeReader {
public:
    NodeReader(std::string_view record, bool ascii, std::size_t base)
        : r_(record), ascii_(ascii), base_(base) {}

    NodePtr read() {
        const std::size_t star = r_.find('*');
        if (star == std::string_view::npos) {
            throw std::invalid_argument(std::string(r_));
        }
        // The first character, whatever it is, is not looked at.
        const std::size_t vbegin = skip_code_points(r_, 0, 1, ascii_);
        const std::string_view vtext =
            vbegin <= star ? r_.substr(vbegin, star - vbegin) : std::string_view();
        const int version = stoi_rule(vtext);
        if (version != 1) {
            malformed("version " + std::to_string(version) + " before the '*' at " +
                      where(r_, star, ascii_, base_) + " is not supported (only 1 is)");
        }

        // Nodes are made without a dict; those that no "$" section gives one
        // get theirs when it is first read.
        Node holder("", 0.0, 0.0, py::object());  // the reader's virtual root
        stack_.push_back(&holder);
        const std::size_t n = r_.size();
        std::size_t i = star + 1;
        while (i < n) {
            switch (r_[i]) {
                case '[': {
                    auto node = make_node(std::string_view(), 0.0, 0.0, py::object());
                    Node* const raw = node.get();
                    stack_.back()->nodes.push_back(std::move(node));
                    stack_.push_back(raw);
                    ++i;
                    break;
                }
                case ']':
                    if (stack_.size() > 1) {
                        stack_.pop_back();
                    }
                    ++i;
                    break;
                case '$':
                    i = read_section(i);
                    break;
                default: {
                    std::size_t j = i + 1;
                    while (j < n && r_[j] != '[' && r_[j] != ']' && r_[j] != '$') {
                        ++j;
                    }
                    token_.append(r_.data() + i, j - i);
                    i = j;
                }
            }
        }
        if (holder.nodes.empty()) {
            return nullptr;
        }
        return holder.nodes.front();
    }

private:
    std::string_view r_;
    bool ascii_;
    std::size_t base_;
    std::vector<Node*> stack_;
    std::string token_;
    StrMemo memo_;
    NameCache names_;

    // The fixed fields collected in the token and the extra text after the
    // "$" at `dollar`; returns where reading goes on.
    std::size_t read_section(std::size_t dollar) {
        const std::string_view tok(token_);
        std::size_t cut[4];
        std::size_t from = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            cut[k] = tok.find(',', from);
            if (cut[k] == std::string_view::npos) {
                malformed("fewer than four comma-separated fields before the '$' at " +
                          where(r_, dollar, ascii_, base_));
            }
            from = cut[k] + 1;
        }
        cut[3] = std::min(tok.find(',', from), tok.size());
        Node& top = *stack_.back();
        top.name = names_.get(tok.substr(0, cut[0]));
        top.start = read_double_field(tok.substr(cut[0] + 1, cut[1] - cut[0] - 1));
        top.end = read_double_field(tok.substr(cut[1] + 1, cut[2] - cut[1] - 1));
        const int nid = read_int_field(tok.substr(cut[2] + 1, cut[3] - cut[2] - 1));
        top.nid = static_cast<std::size_t>(static_cast<long>(nid));
        token_.clear();

        const std::size_t after = dollar + 1;
        if (after >= r_.size()) {
            malformed("the '$' at " + where(r_, dollar, ascii_, base_) +
                      " ends the record; a character count and '#' must follow");
        }
        const std::size_t hash = r_.find('#', after);
        if (hash == std::string_view::npos) {
            malformed("no '#' after the '$' at " + where(r_, dollar, ascii_, base_));
        }
        const int count = stoi_rule(r_.substr(after, hash - after));
        if (count < 0) {
            malformed("negative character count " + std::to_string(count) +
                      " after the '$' at " + where(r_, dollar, ascii_, base_));
        }
        const std::size_t begin = hash + 1;
        const std::size_t end =
            skip_code_points(r_, begin, static_cast<std::size_t>(count), ascii_);
        if (end == std::string_view::npos) {
            malformed("character count " + std::to_string(count) +
                      " after the '$' at " + where(r_, dollar, ascii_, base_) +
                      " runs past the end of the record");
        }
        if (count > 0) {
            top.extra = decode_extra(r_.substr(begin, end - begin), &memo_);
        }
        return end;
    }
};

}  // namespace

namespace {

void write_section(TextBuffer& out, const NodePtr& start, NodeSink* sink) {
    // `start` may be a tree's root, which Python code run below may replace.
    const NodePtr node = start;
    if (!node) {
        return;
    }
    std::size_t index = 0;
    std::vector<WriteFrame> path;
    CycleCheck cycles(kFirstCycleCheck);
    std::size_t next_size_check = out.size() + kCycleCheckBytes;
    append_fixed_fields(out, *node, sink, index);
    path.push_back({node, 0});
    while (!path.empty()) {
        WriteFrame& top = path.back();
        if (top.next < top.node->nodes.size()) {
            const Children& siblings = top.node->nodes;
            if (siblings.size() > 1) {
                prefetch_ahead(siblings, top.next);
            }
            NodePtr child = siblings[top.next++];
            append_fixed_fields(out, *child, sink, index);
            path.push_back({std::move(child), 0});
            const auto node_of = [](const WriteFrame& f) { return f.node.get(); };
            bool cycle = cycles.repeats(path, node_of);
            if (!cycle && out.size() >= next_size_check) {
                next_size_check = out.size() + kCycleCheckBytes + 64 * path.size();
                cycle = CycleCheck::has_repeat(path, node_of);
            }
            if (cycle) {
                throw std::invalid_argument(
                    "cannot write the node record: a node lies below itself (the node "
                    "structure has a cycle)");
            }
        } else {
            out.put(']');
            path.pop_back();
        }
    }
}

}  // namespace

void append_node_section(TextBuffer& out, const NodePtr& node) {
    write_section(out, node, nullptr);
}

void append_node_section(TextBuffer& out, const NodePtr& node, NodeSink& sink) {
    write_section(out, node, &sink);
}

py::str serialize_node_(const NodePtr& node) {
    prepare_thread_runtime();
    TextBuffer out("n1*");
    append_node_section(out, node);
    return record_str(out);
}

NodePtr read_node_record(std::string_view record, bool ascii, std::size_t base) {
    return NodeReader(record, ascii, base).read();
}

NodePtr deserialize_node_(const py::str& record) {
    prepare_thread_runtime();
    bool ascii = false;
    const std::string_view text = record_utf8(record, ascii);
    return read_node_record(text, ascii, 0);
}

}  // namespace orvel
