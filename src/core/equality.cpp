#include "core/equality.hpp"

#include "pickle/dict_text.hpp"
#include "pickle/node_record.hpp"
#include "pickle/record_text.hpp"
#include "util/python.hpp"

#include <string>

namespace orvel {

namespace {

TextBuffer root_record(const NodePtr& root) {
    TextBuffer out("n1*", TextBuffer::Backing::Heap);
    append_node_section(out, root);
    require_utf8(out.view());
    return out;
}

// str(extra): written natively for the plain dicts, else by str() itself.
std::string extra_str(const py::object& extra) {
    std::string text;
    if (append_plain_dict_str(text, extra.ptr())) {
        return text;
    }
    return str_utf8(extra);
}

}  // namespace

// The cheap header fields decide most unequal pairs without any text; the
// two node records are built in full (running every repr they need, and
// failing as the writer fails) before they are compared.
bool tree_equal(const Tree& self, const TreePtr& other) {
    if (!other) {
        return false;
    }
    const Tree& o = *other;
    if (self.tid != o.tid || self.aux != o.aux || self.mode != o.mode ||
        self.count != o.count || self.depth != o.depth ||
        self.monotonic != o.monotonic || !(self.zin_threshold == o.zin_threshold)) {
        return false;
    }
    // str() runs Python code that may replace either tree's dict or root:
    // both are held from here on, so each side is compared as one state.
    const py::object self_extra = self.extra;
    const py::object other_extra = o.extra;
    const NodePtr self_root = self.root;
    const NodePtr other_root = o.root;
    const std::string a_extra = extra_str(self_extra);
    const std::string b_extra = extra_str(other_extra);
    if (a_extra != b_extra) {
        return false;
    }
    const TextBuffer a = root_record(self_root);
    const TextBuffer b = root_record(other_root);
    return a == b;
}

}  // namespace orvel
