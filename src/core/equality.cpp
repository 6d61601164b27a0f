#include "core/equality.hpp"

#include "pickle/node_record.hpp"

#include <string>

namespace orvel {

namespace {

// The UTF-8 bytes of str(d).
std::string dict_text(const py::object& d) {
    const auto text = py::reinterpret_steal<py::object>(PyObject_Str(d.ptr()));
    if (!text) {
        throw py::error_already_set();
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (utf8 == nullptr) {
        throw py::error_already_set();
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::string root_record(const NodePtr& root) {
    std::string out = "n1*";
    append_node_section(out, root);
    require_utf8(out);
    return out;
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
    const std::string a_extra = dict_text(self_extra);
    const std::string b_extra = dict_text(other_extra);
    if (a_extra != b_extra) {
        return false;
    }
    const std::string a = root_record(self_root);
    const std::string b = root_record(other_root);
    return a == b;
}

}  // namespace orvel
