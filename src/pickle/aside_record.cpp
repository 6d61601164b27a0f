#include "pickle/aside_record.hpp"

#include "core/cycle.hpp"
#include "pickle/extra_text.hpp"
#include "pickle/record_text.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace orvel {

namespace {

constexpr int kMaxPlainDepth = 64;
// As the plain writer: the path is looked at from this depth on, and again
// whenever the text has grown this much since the last look.
constexpr std::size_t kFirstAsideCycleCheck = 64;
constexpr std::size_t kAsideCycleCheckBytes = std::size_t{1} << 20;

// An int's text obeys the interpreter's digit limit, which can be as low as
// 640 digits and changes at run time; 64 bits is far below any of them.
bool small_int(PyObject* v) noexcept {
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return false;
    }
    return overflow == 0;
}

bool plain_value(PyObject* v, int depth) {
    if (depth > kMaxPlainDepth) {
        return false;
    }
    if (v == Py_None || PyBool_Check(v) || PyUnicode_CheckExact(v) ||
        PyBytes_CheckExact(v)) {
        return true;
    }
    if (PyLong_CheckExact(v)) {
        return small_int(v);
    }
    if (PyFloat_CheckExact(v)) {
        return std::isfinite(PyFloat_AS_DOUBLE(v));
    }
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
        const bool tuple = PyTuple_CheckExact(v);
        const Py_ssize_t n = tuple ? PyTuple_GET_SIZE(v) : PyList_GET_SIZE(v);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = tuple ? PyTuple_GET_ITEM(v, i) : PyList_GET_ITEM(v, i);
            if (!plain_value(item, depth + 1)) {
                return false;
            }
        }
        return true;
    }
    if (PyDict_CheckExact(v)) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(v, &pos, &key, &value)) {
            if (!plain_value(key, depth + 1) || !plain_value(value, depth + 1)) {
                return false;
            }
        }
        return true;
    }
    return false;  // sets included: their order and "set()" make them unsafe
}

bool fits_text(std::string_view text, const char* delimiters) noexcept {
    for (const char c : text) {
        if (std::strchr(delimiters, c) != nullptr && c != '\0') {
            return false;
        }
    }
    return true;
}

void append_aside_fields(TextBuffer& out, const Node& n, RecordSink& sink,
                         std::size_t index) {
    const std::string_view name = n.name.view();
    const bool name_aside = !name_fits_record(name);
    const std::string_view shown = name_aside ? std::string_view() : name;
    char* p = out.room(shown.size() + 2 * kFloatReprMax + 32);
    *p++ = '[';
    if (!shown.empty()) {
        std::memcpy(p, shown.data(), shown.size());
        p += shown.size();
    }
    *p++ = ',';
    p = write_float_repr(p, n.start);
    *p++ = ',';
    p = write_float_repr(p, n.end);
    *p++ = ',';
    p = std::to_chars(p, p + 20, static_cast<unsigned long long>(n.nid)).ptr;
    *p++ = '$';
    out.commit(p);
    // The sink may run Python code, which may replace n.extra: the dict
    // judged is the one written.
    const py::object extra = n.extra;
    const bool extra_aside = extra && !plain_extra(extra.ptr());
    sink.reached(index, n, name_aside, extra_aside);
    if (extra_aside) {
        out.put("0#");
    } else {
        append_extra_text(out, extra);
    }
}

struct AsideFrame {
    NodePtr node;  // owned: Python code run by the sink cannot free it
    std::size_t next = 0;
};

}  // namespace

bool plain_extra(PyObject* extra) {
    return extra == nullptr || (PyDict_CheckExact(extra) && plain_value(extra, 0));
}

bool name_fits_record(std::string_view name) noexcept {
    return fits_text(name, "[]$,");
}

bool tid_fits_record(std::string_view tid) noexcept { return fits_text(tid, ",^"); }

void append_section_aside(TextBuffer& out, const NodePtr& start, RecordSink& sink,
                          std::size_t flush_at) {
    const NodePtr node = start;
    if (!node) {
        return;
    }
    std::size_t index = 0;
    std::vector<AsideFrame> path;
    CycleCheck cycles(kFirstAsideCycleCheck);
    std::size_t next_size_check = kAsideCycleCheckBytes;
    std::size_t written = 0;  // bytes handed to the sink so far
    append_aside_fields(out, *node, sink, index++);
    path.push_back({node, 0});
    while (!path.empty()) {
        if (out.size() >= flush_at) {
            // The sink may keep the text for later: what it took is what
            // left the buffer.
            const std::size_t held = out.size();
            sink.flush(out);
            written += held - out.size();
        }
        AsideFrame& top = path.back();
        if (top.next < top.node->nodes.size()) {
            NodePtr child = top.node->nodes[top.next++];
            append_aside_fields(out, *child, sink, index++);
            path.push_back({std::move(child), 0});
            const auto node_of = [](const AsideFrame& f) { return f.node.get(); };
            bool cycle = cycles.repeats(path, node_of);
            if (!cycle && written + out.size() >= next_size_check) {
                next_size_check =
                    written + out.size() + kAsideCycleCheckBytes + 64 * path.size();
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

void append_tree_head(TextBuffer& out, const Tree& t, const py::object& extra,
                      bool extra_aside) {
    out.put("t1^");
    if (tid_fits_record(t.tid)) {
        out.put(t.tid);
    }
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
    if (extra_aside) {
        out.put("0#");
    } else {
        append_extra_text(out, extra);
    }
    out.put("%n1*");
}

}  // namespace orvel
