// Pickle and copy support for every protocol, through copyreg reducers
// registered when the module loads (the classes get no new attribute).
//
// A node or tree pickles as its record text. What the text cannot carry
// travels beside it: dicts whose str() does not read back as the same dict
// (a dict subclass, NaN, a datetime...) are written empty in the text and
// pickled as they are, and a tree carries its stack of open nodes as
// positions in the record. Such pickles are read by orvel._restore; the
// rest are exactly the classic ones (the class and __setstate__ of the text).

#include "util/pybind.hpp"

#include "module/bindings.hpp"

#include "pickle/forest_record.hpp"
#include "pickle/node_record.hpp"
#include "pickle/record_text.hpp"
#include "pickle/tree_record.hpp"

#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvel {

namespace {

constexpr int kMaxLiteralDepth = 64;

// True when str() of `v` reads back as an equal value of the same types:
// exact literal types all the way down (a finite float, a non-empty set).
bool literal_safe(PyObject* v, int depth) {
    if (depth > kMaxLiteralDepth) {
        return false;
    }
    if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) ||
        PyUnicode_CheckExact(v) || PyBytes_CheckExact(v)) {
        return true;
    }
    if (PyFloat_CheckExact(v)) {
        return std::isfinite(PyFloat_AS_DOUBLE(v));
    }
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
        const bool tuple = PyTuple_CheckExact(v);
        const Py_ssize_t n = tuple ? PyTuple_GET_SIZE(v) : PyList_GET_SIZE(v);
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = tuple ? PyTuple_GET_ITEM(v, i) : PyList_GET_ITEM(v, i);
            if (!literal_safe(item, depth + 1)) {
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
            if (!literal_safe(key, depth + 1) || !literal_safe(value, depth + 1)) {
                return false;
            }
        }
        return true;
    }
    return false;  // sets included: their order and "set()" make them unsafe
}

bool plain_dict(PyObject* d) { return PyDict_CheckExact(d) && literal_safe(d, 0); }

// Collects the dicts set aside, as (position, dict) pairs, and the positions
// of the nodes asked for.
struct AsideSink : NodeSink {
    py::list items;
    std::unordered_map<const Node*, std::size_t> wanted;

    bool aside(std::size_t index, const Node& node, const py::object& extra) override {
        if (!wanted.empty()) {
            auto it = wanted.find(&node);
            if (it != wanted.end() && it->second == kUnseen) {
                it->second = index;
            }
        }
        if (!extra || plain_dict(extra.ptr())) {
            return false;
        }
        items.append(py::make_tuple(index, extra));
        return true;
    }

    static constexpr std::size_t kUnseen = static_cast<std::size_t>(-1);
};

py::object restorer(const char* name) {
    return py::module_::import("orvel._restore").attr(name);
}

py::tuple classic(py::handle cls, py::str record) {
    return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                          py::make_tuple(cls), std::move(record));
}

py::tuple reduce_node(const NodePtr& n) {
    AsideSink sink;
    TextBuffer out("n1*");
    append_node_section(out, n, sink);
    py::str record = record_str(out);
    if (sink.items.empty()) {
        return classic(py::type::of<Node>(), std::move(record));
    }
    return py::make_tuple(restorer("node"),
                          py::make_tuple(std::move(record), sink.items));
}

py::tuple reduce_tree(const TreePtr& tree) {
    const Tree& t = *tree;
    // One state: everything is taken before any Python code runs.
    const NodePtr root = t.root;
    const py::object extra = t.extra;
    const std::vector<NodePtr> stk = t.stk;
    AsideSink sink;
    for (const NodePtr& n : stk) {
        sink.wanted.emplace(n.get(), AsideSink::kUnseen);
    }
    const bool extra_aside = !plain_dict(extra.ptr());
    py::str record = record_str(tree_record_text(t, root, extra, extra_aside, &sink));
    py::list stack;
    for (const NodePtr& n : stk) {
        const std::size_t at = sink.wanted.at(n.get());
        if (at != AsideSink::kUnseen) {
            stack.append(at);
        } else {
            stack.append(py::cast(n));  // not in the tree: pickled on its own
        }
    }
    return py::make_tuple(
        restorer("tree"),
        py::make_tuple(std::move(record), extra_aside ? extra : py::object(py::none()),
                       sink.items, stack));
}

// The instance attributes of a Python subclass's object, or None.
py::object instance_attrs(py::handle self) {
    py::object attrs = py::getattr(self, "__dict__", py::none());
    if (attrs.is_none() || py::len(attrs) == 0) {
        return py::none();
    }
    return attrs;
}

// Objects of Python subclasses are not found by the copyreg table (it is
// keyed by exact class), so the classes reduce them themselves: the same
// pickle as the base class's, read back into an object of the subclass that
// then gets its attributes.
py::tuple reduce_node_object(py::handle self, int /*protocol*/) {
    const auto n = py::cast<NodePtr>(self);
    const py::handle cls = py::type::handle_of(self);
    if (cls.is(py::type::of<Node>())) {
        return reduce_node(n);
    }
    AsideSink sink;
    TextBuffer out("n1*");
    append_node_section(out, n, sink);
    return py::make_tuple(restorer("node"), py::make_tuple(record_str(out), sink.items,
                                                           cls, instance_attrs(self)));
}

py::tuple reduce_tree_object(py::handle self, int /*protocol*/) {
    const auto t = py::cast<TreePtr>(self);
    const py::handle cls = py::type::handle_of(self);
    py::tuple base = reduce_tree(t);
    if (cls.is(py::type::of<Tree>())) {
        return base;
    }
    const auto args = py::reinterpret_borrow<py::tuple>(base[1]);
    return py::make_tuple(
        restorer("tree"),
        py::make_tuple(args[0], args[1], args[2], args[3], cls, instance_attrs(self)));
}

}  // namespace

void register_reducers(py::module_& m) {
    // The methods replace object's, so the classes get no new name.
    const py::object node_cls = m.attr("Node");
    const py::object tree_cls = m.attr("Tree");
    node_cls.attr("__reduce_ex__") =
        py::cpp_function(&reduce_node_object, py::name("__reduce_ex__"),
                         py::is_method(node_cls), py::sibling(py::none()));
    tree_cls.attr("__reduce_ex__") =
        py::cpp_function(&reduce_tree_object, py::name("__reduce_ex__"),
                         py::is_method(tree_cls), py::sibling(py::none()));
    const py::object pickle = py::module_::import("copyreg").attr("pickle");
    pickle(m.attr("Node"), py::cpp_function(&reduce_node));
    pickle(m.attr("Tree"), py::cpp_function(&reduce_tree));
    pickle(m.attr("ForestStats"), py::cpp_function([](const ForestStats& s) {
               return classic(py::type::of<ForestStats>(), serialize_forest_(s));
           }));
}

}  // namespace orvel
