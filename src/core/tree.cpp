#include "core/tree.hpp"

#include "core/virtual.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace orvel {

namespace {

// The name a dropped node takes, so that its parent can find and remove it.
constexpr std::string_view kDropMark = "\t";

const Name& drop_mark() {
    static const Name mark(kDropMark);
    return mark;
}

// dest.update(src) as item assignment, one entry at a time, in order.
void merge_into(PyObject* dest, PyObject* src) {
    if (PyDict_CheckExact(dest) && PyDict_CheckExact(src)) {
        // Between plain dicts the interpreter's own merge stores exactly what
        // item assignment would, and into an empty dict it copies the whole
        // key table at once.
        if (PyDict_Merge(dest, src, 1) != 0) {
            throw py::error_already_set();
        }
        return;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(src, &pos, &key, &value)) {
        // PyDict_Next lends references; a subclass __setitem__ may run
        // arbitrary code, so hold them across the store.
        Py_INCREF(key);
        Py_INCREF(value);
        const int rc = PyObject_SetItem(dest, key, value);
        Py_DECREF(key);
        Py_DECREF(value);
        if (rc != 0) {
            throw py::error_already_set();
        }
    }
}

}  // namespace

Tree::Tree(std::string_view tid_, py::object extra_, bool monotonic_, int capacity,
           double zin_threshold_)
    : tid(tid_),
      extra(std::move(extra_)),
      monotonic(monotonic_),
      zin_threshold(zin_threshold_) {
    root = create_virtual_node_();
    // A negative capacity wraps to a huge count, which reserve refuses with
    // std::length_error ("vector::reserve"): the binding reports ValueError.
    stk.reserve(static_cast<std::size_t>(capacity));
    stk.push_back(root);
}

void Tree::discover(std::string_view name, double start, py::handle extra_) {
    if (!names) {
        names = std::make_unique<NameCache>();
    }
    discover_named(names->get(name), start, extra_);
}

void Tree::discover_named(const Name& name, double start, py::handle extra_) {
    auto node = make_node(name, start, 0.0, py::reinterpret_borrow<py::object>(extra_));
    // Everything that can fail comes first, so that a failed discover
    // leaves the tree as it was: the stack has room before the node is
    // attached, and attaching is the last step that can throw.
    if (stk.size() == stk.capacity()) {
        stk.reserve(stk.size() < 8 ? 16 : stk.size() * 2);
    }
    if (stk.empty()) {
        root = node;
    } else {
        stk.back()->nodes.push_back(node);
    }
    stk.push_back(std::move(node));
    bump_count();
}

void Tree::finish(std::string_view name, double end, py::handle extra_) {
    if (stk.empty() || stk.back()->name != name) {
        const std::string shown(name);
        std::printf("\xF0\x9F\x92\x80 debug info: %zu, %s, %s\n", stk.size(),
                    stk.empty() ? "<empty stack>" : stk.back()->name.c_str(),
                    shown.c_str());
        std::fflush(stdout);
        throw std::runtime_error("stk should be non-empty and name should match!");
    }
    close_top(end, CloseRule{}, extra_.ptr());
}

void Tree::drop_top(Drop how) {
    // The dropped nodes are released (running any __del__ of their values)
    // only once the parent's list is whole again.
    const NodePtr held = stk.back();
    stk.pop_back();
    if (how == Drop::marked) {
        held->name = drop_mark();
        if (!stk.empty()) {
            stk.back()->nodes.remove_if(
                [](const NodePtr& n) { return n->name == kDropMark; });
        }
    } else if (!stk.empty()) {
        stk.back()->nodes.remove(held);
    }
}

void Tree::merge_top(PyObject* extra_) {
    // Held, not borrowed: the merge runs Python code (a dict subclass's
    // __setitem__, a key's __eq__) that may reassign the stack, the root or
    // the node's dict.
    const NodePtr held = stk.back();
    const py::object dest = held->extra_dict();
    merge_into(dest.ptr(), extra_);
    if (stk.empty() || stk.back() != held) {
        throw std::runtime_error(
            "the stack of open nodes changed while finish merged the extra dict");
    }
}

bool Tree::attach_top(std::size_t height, double attach_from) {
    NodePtr n = std::move(stk.back());
    stk.pop_back();
    if (n->span() < attach_from && n->nodes.empty()) {
        return false;
    }
    if (depth < height) {
        depth = height;
    }
    if (stk.empty()) {
        root = std::move(n);
    } else {
        stk.back()->nodes.push_back(std::move(n));
    }
    bump_count();
    return true;
}

bool Tree::add_node(const NodePtr& node) {
    if (!node || node->span() < zin_threshold) {
        return false;
    }
    if (stk.empty()) {
        root = node;
    } else {
        stk.back()->nodes.push_back(node);
    }
    bump_count();
    return true;
}

}  // namespace orvel
