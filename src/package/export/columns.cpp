// Spans as Arrow columns. One walk of each tree fills plain C++ vectors, one
// row per node; readers get them through the Arrow C data and C stream
// interfaces, whose buffers point straight into those vectors. The columns
// are shared (a std::shared_ptr) by every array handed out, so that a reader
// keeps them alive for as long as it holds any part of them, and a release
// callback, which a reader may call from any thread without the interpreter
// lock, touches nothing of Python.
//
// Times are taken as recorded: node start and end in µs since the tree's time
// base, plus the tree's epoch. Unlike the timeline exports, nothing is clamped
// into its parent: lanes under one parent ran at the same time and overlap,
// and a query over the columns sees them as they were.
#include "package/export/columns.hpp"

#include "package/export/nested_spans.hpp"
#include "package/export/text.hpp"
#include "package/registry.hpp"

#include "core/cycle.hpp"
#include "core/tree.hpp"
#include "core/virtual.hpp"
#include "util/python.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// The Arrow C data and C stream interfaces, as Arrow defines them; the guards
// are Arrow's own, so that another copy of the same definitions is harmless.
extern "C" {
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
    const char* (*get_last_error)(struct ArrowArrayStream*);
    void (*release)(struct ArrowArrayStream*);
    void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE
}

namespace orvel::package::columns {

namespace {

// -- the columns ---------------------------------------------------------------

// UTF-8 values with 64-bit offsets (Arrow's large_utf8), so that no export is
// too big for its offsets.
struct Strings {
    std::vector<std::int64_t> offsets{0};
    std::string bytes;

    void end_value() { offsets.push_back(static_cast<std::int64_t>(bytes.size())); }
    void push(std::string_view s) {
        bytes.append(s.data(), s.size());
        end_value();
    }
    std::int64_t count() const noexcept {
        return static_cast<std::int64_t>(offsets.size()) - 1;
    }
};

// A dictionary-encoded text column: a code per row, each distinct text once.
struct Dict {
    std::vector<std::int32_t> codes;
    Strings values;
    std::unordered_map<std::string, std::int32_t> index;

    std::int32_t code_of(const std::string& text) {
        const auto found = index.find(text);
        if (found != index.end()) {
            return found->second;
        }
        if (values.count() >= std::numeric_limits<std::int32_t>::max()) {
            throw std::length_error("too many distinct texts for one column");
        }
        const auto code = static_cast<std::int32_t>(values.count());
        values.push(text);
        index.emplace(text, code);
        return code;
    }
};

struct Columns {
    std::int64_t rows = 0;
    std::vector<std::int64_t> timestamp;  // ns since the Unix epoch
    Strings trace_id;
    Strings span_id;
    Strings parent_span_id;
    Dict span_name;
    Dict service_name;
    std::vector<std::int32_t> attr_offsets{0};  // entries of each row's map
    Strings attr_keys;
    Strings attr_values;
    std::vector<std::uint64_t> duration;  // ns
    Dict status;
    std::vector<std::uint32_t> depth;
    Dict thread;
    Dict lane;
    std::vector<std::uint8_t> open;  // a bit per row, least significant first
};

using Shared = std::shared_ptr<const Columns>;

// What a buffer of no values points at: Arrow readers may read a pointer
// even when there is nothing behind it, and an empty vector has none.
alignas(64) const std::uint64_t kEmpty[8] = {};

template <class T>
const void* buffer(const std::vector<T>& v) noexcept {
    return v.empty() ? static_cast<const void*>(kEmpty) : v.data();
}

// -- the walk ------------------------------------------------------------------

constexpr std::size_t kFirstCycleLook = 64;
constexpr std::size_t kCycleLookNodes = std::size_t{1} << 20;

constexpr char kHexDigits[] = "0123456789abcdef";

void put_hex16(char* p, std::uint64_t v) noexcept {
    for (int i = 15; i >= 0; --i) {
        p[i] = kHexDigits[v & 0xF];
        v >>= 4;
    }
}

// Whether `v` is a str of `n` hex digits, not all zero (W3C trace context
// ids); if so they are copied to `out` in lower case.
bool hex_id(PyObject* v, std::size_t n, char* out) noexcept {
    if (v == nullptr || !PyUnicode_Check(v) || !PyUnicode_IS_ASCII(v) ||
        static_cast<std::size_t>(PyUnicode_GET_LENGTH(v)) != n) {
        return false;
    }
    const auto* s = static_cast<const unsigned char*>(PyUnicode_DATA(v));
    bool nonzero = false;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char ch = s[i];
        if (ch >= 'A' && ch <= 'F') {
            ch = static_cast<unsigned char>(ch - 'A' + 'a');
        }
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) {
            return false;
        }
        nonzero = nonzero || ch != '0';
        out[i] = static_cast<char>(ch);
    }
    return nonzero;
}

// The rule for attribute values as text: a str is itself, a bool "true" or
// "false", an int its decimal digits, a float Python's repr of it, anything
// else its repr ("<unrepresentable T>" when that raises). Subclasses of str,
// int and float are read by value.
void value_text(std::string& out, PyObject* v) {
    if (PyUnicode_Check(v)) {
        exporting::append_py_text(out, v);
        return;
    }
    if (PyBool_Check(v)) {
        out += v == Py_True ? "true" : "false";
        return;
    }
    if (PyLong_Check(v)) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow == 0) {
            char buf[24];
            char* const end = exporting::put_int(buf, x);
            out.append(buf, static_cast<std::size_t>(end - buf));
            return;
        }
        PyObject* exact = PyNumber_Index(v);
        PyObject* digits = exact != nullptr ? PyObject_Str(exact) : nullptr;
        Py_XDECREF(exact);
        if (digits != nullptr) {
            exporting::append_py_text(out, digits);
            Py_DECREF(digits);
            return;
        }
        // More digits than int() will print: the repr rule's fallback.
        PyErr_Clear();
        exporting::append_repr(out, v);
        return;
    }
    if (PyFloat_Check(v)) {
        char* s = PyOS_double_to_string(PyFloat_AS_DOUBLE(v), 'r', 0, Py_DTSF_ADD_DOT_0,
                                        nullptr);
        if (s == nullptr) {
            throw py::error_already_set();
        }
        out += s;
        PyMem_Free(s);
        return;
    }
    exporting::append_repr(out, v);
}

// A key as text: a str as itself, anything else as its repr.
void key_text(std::string& out, PyObject* k) {
    if (PyUnicode_Check(k)) {
        exporting::append_py_text(out, k);
    } else {
        exporting::append_repr(out, k);
    }
}

bool starts_orvel(PyObject* k) noexcept {
    if (!PyUnicode_Check(k) || !PyUnicode_IS_ASCII(k) || PyUnicode_GET_LENGTH(k) < 6) {
        return false;
    }
    return std::memcmp(PyUnicode_DATA(k), "orvel.", 6) == 0;
}

// One tree of the export, as the package hands it over.
struct TreeInput {
    const Tree* tree = nullptr;
    std::int64_t epoch_ns = 0;
    bool has_epoch = false;
    std::string thread;
    std::int64_t now_ns = 0;
};

// What a node passes on to its children: where they hang, and the ids, lane
// and thread they inherit. A virtual node passes on its parent's unchanged.
struct Frame {
    NodePtr node;  // held: a repr called for an attribute may change the tree
    std::size_t next = 0;
    std::uint32_t child_depth = 0;
    bool has_span = false;
    std::int32_t lane = 0;
    std::int32_t thread = 0;
    char trace[32] = {};
    char span[16] = {};
};

class Builder {
public:
    Builder(Columns& c, const std::string& service) : c_(c) {
        std::string name;
        exporting::append_utf8(name, service);
        service_code_ = c_.service_name.code_of(name);
        c_.status.code_of("Unset");
        c_.status.code_of("Error");
        c_.lane.code_of("");
        key_trace_ = intern("trace_id");
        key_span_ = intern("span_id");
        key_parent_ = intern("parent_span_id");
        key_lane_ = intern("orvel.lane");
        key_error_ = intern("error");
        key_thread_ = intern("thread");
    }

    void add(const TreeInput& in) {
        epoch_ = in.epoch_ns;
        trace_hi_ = in.has_epoch ? static_cast<std::uint64_t>(in.epoch_ns) : 0;
        now_ns_ = in.now_ns;
        open_.clear();
        open_keep_.assign(in.tree->stk.begin(), in.tree->stk.end());
        for (const NodePtr& n : open_keep_) {
            open_.insert(n.get());
        }
        const NodePtr root = in.tree->root;
        if (root == nullptr) {
            return;
        }
        Frame base;
        base.thread = c_.thread.code_of(in.thread);
        stack_.clear();
        CycleCheck cycles(kFirstCycleLook);
        std::size_t visited = 0;
        std::size_t next_count_look = kCycleLookNodes;
        const auto node_of = [](const Frame& f) { return f.node.get(); };
        const auto push = [&](const NodePtr& node, const Frame& parent) {
            Frame f = parent;  // copied before push_back may move `parent`
            f.node = node;
            f.next = 0;
            if (!is_virtual(*node)) {
                row(*node, parent, f);
                if (node->nodes.empty()) {
                    ++visited;
                    return;  // a leaf needs no frame
                }
            }
            stack_.push_back(std::move(f));
            ++visited;
            bool cycle = cycles.repeats(stack_, node_of);
            if (!cycle && visited >= next_count_look) {
                next_count_look = visited + kCycleLookNodes + 16 * stack_.size();
                cycle = CycleCheck::has_repeat(stack_, node_of);
            }
            if (cycle) {
                throw std::invalid_argument(
                    "cannot export a tree whose children form a cycle");
            }
        };
        push(root, base);
        while (!stack_.empty()) {
            Frame& top = stack_.back();
            if (top.next < top.node->nodes.size()) {
                const NodePtr child = top.node->nodes[top.next++];
                push(child, top);
                continue;
            }
            stack_.pop_back();
        }
    }

    void finish() {
        c_.rows = static_cast<std::int64_t>(c_.timestamp.size());
        c_.service_name.codes.assign(c_.timestamp.size(), service_code_);
    }

private:
    static py::object intern(const char* s) {
        return steal_or_throw<py::object>(PyUnicode_InternFromString(s));
    }

    // The value of `key` in `extra`, or null.
    static PyObject* lookup(PyObject* extra, const py::object& key) {
        PyObject* v = PyDict_GetItemWithError(extra, key.ptr());
        if (v == nullptr && PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        return v;
    }

    std::int32_t name_code(const Node& n) {
        const char* key = n.name.data();
        if (key == last_name_ && key != nullptr) {
            return last_code_;
        }
        std::int32_t code = 0;
        const auto found = name_codes_.find(key);
        if (found != name_codes_.end()) {
            code = found->second;
        } else {
            scratch_.clear();
            exporting::append_utf8(scratch_, n.name.view());
            code = c_.span_name.code_of(scratch_);
            name_codes_.emplace(key, code);
            name_keep_.push_back(n.name);  // so that the block's address stays its own
        }
        last_name_ = key;
        last_code_ = code;
        return code;
    }

    // The row of `n`, a child of `parent`; fills in what `f` passes on.
    void row(const Node& n, const Frame& parent, Frame& f) {
        const std::int64_t s = exporting::to_ns(n.start, n, "start");
        const bool is_open = !open_.empty() && open_.count(&n) != 0;
        const std::int64_t e =
            is_open ? (now_ns_ > s ? now_ns_ : s) : exporting::to_ns(n.end, n, "end");
        if (e < s) {
            throw std::invalid_argument("cannot export node '" +
                                        std::string(n.name.view()) +
                                        "': it ends before it starts");
        }
        std::int64_t ts = 0;
        if (__builtin_add_overflow(epoch_, s, &ts)) {
            throw std::invalid_argument("cannot export node '" +
                                        std::string(n.name.view()) +
                                        "': its start is out of the range of ns "
                                        "timestamps");
        }
        const auto row_index = c_.timestamp.size();
        c_.timestamp.push_back(ts);
        c_.duration.push_back(static_cast<std::uint64_t>(e) -
                              static_cast<std::uint64_t>(s));
        c_.depth.push_back(parent.child_depth);
        if ((row_index & 7) == 0) {
            c_.open.push_back(0);
        }
        if (is_open) {
            c_.open.back() =
                static_cast<std::uint8_t>(c_.open.back() | (1u << (row_index & 7)));
        }
        c_.span_name.codes.push_back(name_code(n));

        f.child_depth = parent.child_depth + 1;
        bool own_trace = false;
        bool own_span = false;
        bool own_parent = false;
        char parent_id[16];
        std::int32_t status = 0;
        PyObject* const extra = exporting::node_extra(n);
        py::object items;
        if (extra != nullptr) {
            const auto held = py::reinterpret_borrow<py::object>(extra);
            own_trace = hex_id(lookup(extra, key_trace_), 32, f.trace);
            own_span = hex_id(lookup(extra, key_span_), 16, f.span);
            own_parent = hex_id(lookup(extra, key_parent_), 16, parent_id);
            status = lookup(extra, key_error_) != nullptr ? 1 : 0;
            PyObject* const lane = lookup(extra, key_lane_);
            if (lane != nullptr) {
                scratch_.clear();
                exporting::append_utf8(scratch_, n.name.view());
                f.lane = c_.lane.code_of(scratch_);
                PyObject* const thread = lookup(extra, key_thread_);
                if (PyUnicode_Check(lane) &&
                    PyUnicode_CompareWithASCIIString(lane, "thread") == 0 &&
                    thread != nullptr && PyUnicode_Check(thread)) {
                    scratch_.clear();
                    exporting::append_py_text(scratch_, thread);
                    f.thread = c_.thread.code_of(scratch_);
                }
            }
            // A copy of the items: a repr may change the dict while it is read.
            items = steal_or_throw<py::object>(PyDict_Items(extra));
        }
        if (!own_trace) {
            if (parent.has_span) {
                std::memcpy(f.trace, parent.trace, 32);
            } else {
                put_hex16(f.trace, trace_hi_);
                put_hex16(f.trace + 16, ++trace_count_);
            }
        }
        if (!own_span) {
            put_hex16(f.span, ++span_count_);
        }
        c_.trace_id.push(std::string_view(f.trace, 32));
        c_.span_id.push(std::string_view(f.span, 16));
        if (own_parent) {
            c_.parent_span_id.push(std::string_view(parent_id, 16));
        } else if (parent.has_span) {
            c_.parent_span_id.push(std::string_view(parent.span, 16));
        } else {
            c_.parent_span_id.end_value();
        }
        f.has_span = true;
        c_.status.codes.push_back(status);
        c_.lane.codes.push_back(f.lane);
        c_.thread.codes.push_back(f.thread);

        if (items) {
            attributes(items.ptr(), own_trace, own_span, own_parent);
        }
        const auto entries = c_.attr_keys.count();
        if (entries > std::numeric_limits<std::int32_t>::max()) {
            throw std::length_error("too many span attributes for one export");
        }
        c_.attr_offsets.push_back(static_cast<std::int32_t>(entries));
    }

    // The node's attributes but the orvel.* keys and the ids taken as columns.
    void attributes(PyObject* items, bool own_trace, bool own_span, bool own_parent) {
        const Py_ssize_t n = PyList_GET_SIZE(items);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* const item = PyList_GET_ITEM(items, i);
            PyObject* const k = PyTuple_GET_ITEM(item, 0);
            PyObject* const v = PyTuple_GET_ITEM(item, 1);
            if (starts_orvel(k) || (own_trace && k == key_trace_.ptr()) ||
                (own_span && k == key_span_.ptr()) ||
                (own_parent && k == key_parent_.ptr())) {
                continue;
            }
            if (PyUnicode_Check(k) && !PyUnicode_CHECK_INTERNED(k)) {
                // The same text as an id's key, but not the interned str.
                if ((own_trace && PyUnicode_Compare(k, key_trace_.ptr()) == 0) ||
                    (own_span && PyUnicode_Compare(k, key_span_.ptr()) == 0) ||
                    (own_parent && PyUnicode_Compare(k, key_parent_.ptr()) == 0)) {
                    continue;
                }
            }
            key_text(c_.attr_keys.bytes, k);
            c_.attr_keys.end_value();
            value_text(c_.attr_values.bytes, v);
            c_.attr_values.end_value();
        }
    }

    Columns& c_;
    std::int32_t service_code_ = 0;
    py::object key_trace_, key_span_, key_parent_, key_lane_, key_error_, key_thread_;
    std::int64_t epoch_ = 0;
    std::uint64_t trace_hi_ = 0;
    std::int64_t now_ns_ = 0;
    std::uint64_t trace_count_ = 0;
    std::uint64_t span_count_ = 0;
    std::unordered_set<const Node*> open_;
    std::vector<NodePtr> open_keep_;
    std::vector<Frame> stack_;
    std::unordered_map<const char*, std::int32_t> name_codes_;
    std::vector<Name> name_keep_;
    const char* last_name_ = nullptr;
    std::int32_t last_code_ = 0;
    std::string scratch_;
};

// -- Arrow schema --------------------------------------------------------------

struct SchemaPrivate {
    std::string format;
    std::string name;
    std::vector<std::unique_ptr<ArrowSchema>> owned;
    std::vector<ArrowSchema*> children;
    std::unique_ptr<ArrowSchema> dictionary;
};

void release_schema(ArrowSchema* s) {
    auto* p = static_cast<SchemaPrivate*>(s->private_data);
    for (ArrowSchema* c : p->children) {
        if (c->release != nullptr) {
            c->release(c);
        }
    }
    if (s->dictionary != nullptr && s->dictionary->release != nullptr) {
        s->dictionary->release(s->dictionary);
    }
    std::unique_ptr<SchemaPrivate>{p}.reset();
    s->release = nullptr;
}

void init_schema(ArrowSchema* out, const char* format, const char* name,
                 std::int64_t flags) {
    auto p = std::make_unique<SchemaPrivate>();
    p->format = format;
    p->name = name;
    *out = ArrowSchema{p->format.c_str(), p->name.c_str(), nullptr,        flags,  0,
                       nullptr,           nullptr,         release_schema, nullptr};
    out->private_data = p.release();
}

ArrowSchema* schema_child(ArrowSchema* parent, const char* format, const char* name,
                          std::int64_t flags) {
    auto* p = static_cast<SchemaPrivate*>(parent->private_data);
    p->owned.push_back(std::make_unique<ArrowSchema>());
    p->children.reserve(p->owned.size());
    ArrowSchema* c = p->owned.back().get();
    c->release = nullptr;
    init_schema(c, format, name, flags);
    p->children.push_back(c);
    parent->n_children = static_cast<std::int64_t>(p->children.size());
    parent->children = p->children.data();
    return c;
}

// A dictionary-encoded text column: int32 codes into large_utf8 values.
void dict_child(ArrowSchema* parent, const char* name) {
    ArrowSchema* c = schema_child(parent, "i", name, 0);
    auto* p = static_cast<SchemaPrivate*>(c->private_data);
    p->dictionary = std::make_unique<ArrowSchema>();
    init_schema(p->dictionary.get(), "U", "", 0);
    c->dictionary = p->dictionary.get();
}

void make_schema(ArrowSchema* out) {
    init_schema(out, "+s", "", 0);
    try {
        schema_child(out, "tsn:", "Timestamp", 0);
        schema_child(out, "U", "TraceId", 0);
        schema_child(out, "U", "SpanId", 0);
        schema_child(out, "U", "ParentSpanId", 0);
        dict_child(out, "SpanName");
        dict_child(out, "ServiceName");
        ArrowSchema* map = schema_child(out, "+m", "SpanAttributes", 0);
        ArrowSchema* entries = schema_child(map, "+s", "entries", 0);
        schema_child(entries, "U", "key", 0);
        schema_child(entries, "U", "value", 0);
        schema_child(out, "L", "Duration", 0);
        dict_child(out, "StatusCode");
        schema_child(out, "I", "Depth", 0);
        dict_child(out, "Thread");
        dict_child(out, "Lane");
        schema_child(out, "b", "Open", 0);
    } catch (...) {
        out->release(out);
        throw;
    }
}

// -- Arrow arrays --------------------------------------------------------------

struct ArrayPrivate {
    Shared data;  // what the buffers point into
    std::vector<const void*> buffers;
    std::vector<std::unique_ptr<ArrowArray>> owned;
    std::vector<ArrowArray*> children;
    std::unique_ptr<ArrowArray> dictionary;
};

// May run on any thread, without the interpreter lock: frees C++ memory only.
void release_array(ArrowArray* a) {
    auto* p = static_cast<ArrayPrivate*>(a->private_data);
    for (ArrowArray* c : p->children) {
        if (c->release != nullptr) {
            c->release(c);
        }
    }
    if (a->dictionary != nullptr && a->dictionary->release != nullptr) {
        a->dictionary->release(a->dictionary);
    }
    std::unique_ptr<ArrayPrivate>{p}.reset();
    a->release = nullptr;
}

void init_array(ArrowArray* out, const Shared& data, std::int64_t length,
                std::int64_t offset, std::initializer_list<const void*> buffers) {
    auto p = std::make_unique<ArrayPrivate>();
    p->data = data;
    p->buffers.assign(buffers);
    *out = ArrowArray{length,
                      0,
                      offset,
                      static_cast<std::int64_t>(p->buffers.size()),
                      0,
                      p->buffers.data(),
                      nullptr,
                      nullptr,
                      release_array,
                      nullptr};
    out->private_data = p.release();
}

ArrowArray* array_child(ArrowArray* parent, const Shared& data, std::int64_t length,
                        std::int64_t offset,
                        std::initializer_list<const void*> buffers) {
    auto* p = static_cast<ArrayPrivate*>(parent->private_data);
    p->owned.push_back(std::make_unique<ArrowArray>());
    p->children.reserve(p->owned.size());
    ArrowArray* c = p->owned.back().get();
    c->release = nullptr;
    init_array(c, data, length, offset, buffers);
    p->children.push_back(c);
    parent->n_children = static_cast<std::int64_t>(p->children.size());
    parent->children = p->children.data();
    return c;
}

void strings_child(ArrowArray* parent, const Shared& data, const Strings& s,
                   std::int64_t length, std::int64_t offset) {
    array_child(parent, data, length, offset,
                {nullptr, s.offsets.data(), s.bytes.data()});
}

void dict_array(ArrowArray* parent, const Shared& data, const Dict& d,
                std::int64_t length, std::int64_t offset) {
    ArrowArray* c =
        array_child(parent, data, length, offset, {nullptr, buffer(d.codes)});
    auto* p = static_cast<ArrayPrivate*>(c->private_data);
    p->dictionary = std::make_unique<ArrowArray>();
    init_array(p->dictionary.get(), data, d.values.count(), 0,
               {nullptr, d.values.offsets.data(), d.values.bytes.data()});
    c->dictionary = p->dictionary.get();
}

// Rows [lo, lo + n) as a struct array: every column is a view at `lo` into the
// whole column, so that batches share the buffers.
void make_batch(ArrowArray* out, const Shared& data, std::int64_t lo, std::int64_t n) {
    const Columns& c = *data;
    init_array(out, data, n, 0, {nullptr});
    try {
        array_child(out, data, n, lo, {nullptr, buffer(c.timestamp)});
        strings_child(out, data, c.trace_id, n, lo);
        strings_child(out, data, c.span_id, n, lo);
        strings_child(out, data, c.parent_span_id, n, lo);
        dict_array(out, data, c.span_name, n, lo);
        dict_array(out, data, c.service_name, n, lo);
        ArrowArray* map =
            array_child(out, data, n, lo, {nullptr, c.attr_offsets.data()});
        const std::int64_t entries = c.attr_keys.count();
        ArrowArray* kv = array_child(map, data, entries, 0, {nullptr});
        strings_child(kv, data, c.attr_keys, entries, 0);
        strings_child(kv, data, c.attr_values, entries, 0);
        array_child(out, data, n, lo, {nullptr, buffer(c.duration)});
        dict_array(out, data, c.status, n, lo);
        array_child(out, data, n, lo, {nullptr, buffer(c.depth)});
        dict_array(out, data, c.thread, n, lo);
        dict_array(out, data, c.lane, n, lo);
        array_child(out, data, n, lo, {nullptr, buffer(c.open)});
    } catch (...) {
        out->release(out);
        throw;
    }
}

// -- Arrow stream --------------------------------------------------------------

struct StreamPrivate {
    Shared data;
    std::int64_t batch_rows = 0;
    std::int64_t next = 0;
    std::string error;
};

int stream_schema(ArrowArrayStream* s, ArrowSchema* out) {
    auto* p = static_cast<StreamPrivate*>(s->private_data);
    try {
        make_schema(out);
        return 0;
    } catch (const std::bad_alloc&) {
        p->error = "out of memory";
        return ENOMEM;
    }
}

int stream_next(ArrowArrayStream* s, ArrowArray* out) {
    auto* p = static_cast<StreamPrivate*>(s->private_data);
    const std::int64_t rows = p->data->rows;
    if (p->next >= rows) {
        out->release = nullptr;  // the end of the stream
        return 0;
    }
    const std::int64_t n = std::min(p->batch_rows, rows - p->next);
    try {
        make_batch(out, p->data, p->next, n);
    } catch (const std::bad_alloc&) {
        p->error = "out of memory";
        return ENOMEM;
    }
    p->next += n;
    return 0;
}

const char* stream_error(ArrowArrayStream* s) {
    auto* p = static_cast<StreamPrivate*>(s->private_data);
    return p->error.empty() ? nullptr : p->error.c_str();
}

void release_stream(ArrowArrayStream* s) {
    std::unique_ptr<StreamPrivate>{static_cast<StreamPrivate*>(s->private_data)}
        .reset();
    s->release = nullptr;
}

// -- the Python type -----------------------------------------------------------

struct ColumnsObject {
    PyObject_HEAD Shared data;  // constructed in place by make_columns_object
    std::int64_t batch_rows;
};

constexpr const char* kStreamCapsule = "arrow_array_stream";
constexpr const char* kSchemaCapsule = "arrow_schema";

void free_stream_capsule(PyObject* capsule) {
    auto* s =
        static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
    if (s == nullptr) {
        PyErr_Clear();
        return;
    }
    if (s->release != nullptr) {
        s->release(s);
    }
    std::unique_ptr<ArrowArrayStream>{s}.reset();
}

void free_schema_capsule(PyObject* capsule) {
    auto* s = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, kSchemaCapsule));
    if (s == nullptr) {
        PyErr_Clear();
        return;
    }
    if (s->release != nullptr) {
        s->release(s);
    }
    std::unique_ptr<ArrowSchema>{s}.reset();
}

void columns_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<ColumnsObject*>(self);
    o->data.~Shared();
    Py_TYPE(self)->tp_free(self);
}

PyObject* columns_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"requested_schema", nullptr};
    PyObject* requested = Py_None;
    // The columns have one schema; a requested one is left to the reader to
    // cast to, as the PyCapsule interface allows.
    if (PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__",
                                    const_cast<char**>(kwlist), &requested) == 0) {
        return nullptr;
    }
    auto* o = reinterpret_cast<ColumnsObject*>(self);
    try {
        auto p = std::make_unique<StreamPrivate>();
        p->data = o->data;
        p->batch_rows = o->batch_rows;
        auto stream = std::make_unique<ArrowArrayStream>();
        *stream = ArrowArrayStream{stream_schema, stream_next, stream_error,
                                   release_stream, p.release()};
        PyObject* capsule =
            PyCapsule_New(stream.get(), kStreamCapsule, free_stream_capsule);
        if (capsule == nullptr) {
            stream->release(stream.get());
            return nullptr;
        }
        stream.release();  // the capsule's now
        return capsule;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyObject* columns_schema(PyObject* /*self*/, PyObject* /*unused*/) {
    try {
        auto schema = std::make_unique<ArrowSchema>();
        make_schema(schema.get());
        PyObject* capsule =
            PyCapsule_New(schema.get(), kSchemaCapsule, free_schema_capsule);
        if (capsule == nullptr) {
            schema->release(schema.get());
            return nullptr;
        }
        schema.release();
        return capsule;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

Py_ssize_t columns_len(PyObject* self) {
    return static_cast<Py_ssize_t>(reinterpret_cast<ColumnsObject*>(self)->data->rows);
}

PyObject* columns_repr(PyObject* self) {
    return PyUnicode_FromFormat("<orvel span columns: %zd spans>", columns_len(self));
}

PyObject* columns_rows(PyObject* self, void* /*unused*/) {
    return PyLong_FromSsize_t(columns_len(self));
}

PyObject* columns_batch_rows(PyObject* self, void* /*unused*/) {
    return PyLong_FromLongLong(reinterpret_cast<ColumnsObject*>(self)->batch_rows);
}

PyMethodDef columns_methods[] = {
    {"__arrow_c_stream__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(columns_stream)),
     METH_VARARGS | METH_KEYWORDS,
     "The spans as an Arrow C stream (a PyCapsule named 'arrow_array_stream')."},
    {"__arrow_c_schema__", columns_schema, METH_NOARGS,
     "The columns' Arrow schema (a PyCapsule named 'arrow_schema')."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef columns_getset[] = {
    {"num_rows", columns_rows, nullptr, "The number of spans.", nullptr},
    {"batch_rows", columns_batch_rows, nullptr, "Rows per batch of the stream.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMappingMethods columns_mapping = {columns_len, nullptr, nullptr};

PyTypeObject ColumnsType = [] {
    PyTypeObject t = type_head("orvel._native._SpanColumns", sizeof(ColumnsObject),
                               columns_dealloc, Py_TPFLAGS_DEFAULT);
    t.tp_repr = columns_repr;
    t.tp_as_mapping = &columns_mapping;
    t.tp_methods = columns_methods;
    t.tp_getset = columns_getset;
    t.tp_doc = "Spans as Arrow columns, read through the Arrow PyCapsule interface.";
    return t;
}();

py::object make_columns_object(Shared data, std::int64_t batch_rows) {
    PyObject* self = ColumnsType.tp_alloc(&ColumnsType, 0);
    if (self == nullptr) {
        throw py::error_already_set();
    }
    auto* o = reinterpret_cast<ColumnsObject*>(self);
    new (&o->data) Shared(std::move(data));
    o->batch_rows = batch_rows;
    return py::reinterpret_steal<py::object>(self);
}

// (tree, epoch_ns or None, thread name, now_us) per tree.
py::object span_columns(const py::list& trees, const std::string& service_name,
                        std::int64_t batch_rows) {
    if (batch_rows < 1) {
        throw std::invalid_argument("batch_rows must be at least 1");
    }
    auto columns = std::make_shared<Columns>();
    Builder b(*columns, service_name);
    for (const py::handle item : trees) {
        const auto t = py::reinterpret_borrow<py::tuple>(item);
        if (!py::isinstance<py::tuple>(item) || t.size() != 4 ||
            !py::isinstance<Tree>(t[0])) {
            throw py::type_error("expected (Tree, epoch_ns, thread, now_us) tuples");
        }
        TreeInput in;
        in.tree = &t[0].cast<const Tree&>();
        if (!t[1].is_none()) {
            in.epoch_ns = t[1].cast<std::int64_t>();
            in.has_epoch = true;
        }
        exporting::append_py_text(in.thread, t[2].ptr());
        const double now_us = t[3].cast<double>();
        if (!std::isfinite(now_us) || std::fabs(now_us) >= 9.2e15) {
            throw py::value_error("the export time must be a finite time in µs");
        }
        in.now_ns = exporting::us_to_ns(now_us);
        b.add(in);
    }
    b.finish();
    return make_columns_object(std::move(columns), batch_rows);
}

}  // namespace

}  // namespace orvel::package::columns

namespace orvel::package {

void register_columns(py::module_& m) {
    if (PyType_Ready(&columns::ColumnsType) != 0) {
        throw py::error_already_set();
    }
    m.add_object("_SpanColumns", reinterpret_cast<PyObject*>(&columns::ColumnsType));
    m.def("_span_columns", &columns::span_columns, py::arg("trees"),
          py::arg("service_name"), py::arg("batch_rows"),
          "Spans as Arrow columns, from (tree, epoch_ns or None, thread name, "
          "now_us) tuples.");
}

}  // namespace orvel::package
