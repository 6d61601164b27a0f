// Pickle and copy support for every protocol, through copyreg reducers
// registered when the module loads (the classes get no new attribute).
//
// A node or tree pickles as its record text. What the text cannot carry
// travels beside it: dicts whose str() does not read back as the same dict
// (a dict subclass, NaN, a datetime, an int past 64 bits...) are written
// empty in the text and pickled as they are, names holding a record
// delimiter and a tid holding a header one are written empty and travel as
// str, and a tree carries its stack of open nodes as positions in the
// record. Such pickles are read by orvel._restore; the rest are exactly the
// classic ones (the class and __setstate__ of the text).

#include "util/pybind.hpp"

#include "module/bindings.hpp"

#include "pickle/aside_record.hpp"
#include "pickle/forest_record.hpp"
#include "pickle/record_text.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace orvel {

namespace {

// Collects what the text leaves out: dicts as (position, dict) pairs, names
// as (position, name) pairs, and the positions of the nodes asked for.
struct AsideSink : RecordSink {
    py::list items;
    py::list names;
    std::unordered_map<const Node*, std::size_t> wanted;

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
        }
        if (extra_aside) {
            items.append(py::make_tuple(index, node.extra));
        }
    }

    void flush(TextBuffer& /*out*/) override {}

    static constexpr std::size_t kUnseen = static_cast<std::size_t>(-1);
};

py::object restorer(const char* name) {
    return py::module_::import("orvel._restore").attr(name);
}

py::tuple classic(py::handle cls, py::str record) {
    return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                          py::make_tuple(cls), std::move(record));
}

// The restorer's arguments for a node: the record, the dicts and, when
// there are any, the names set aside.
py::tuple node_args(const NodePtr& n, AsideSink& sink) {
    TextBuffer out("n1*");
    append_section_aside(out, n, sink);
    return py::make_tuple(record_str(out), sink.items);
}

py::tuple reduce_node(const NodePtr& n) {
    AsideSink sink;
    py::tuple args = node_args(n, sink);
    if (!sink.names.empty()) {
        return py::make_tuple(
            restorer("node"),
            py::make_tuple(args[0], args[1], py::none(), py::none(), sink.names));
    }
    if (sink.items.empty()) {
        return classic(py::type::of<Node>(), py::reinterpret_borrow<py::str>(args[0]));
    }
    return py::make_tuple(restorer("node"), std::move(args));
}

// The restorer's arguments for a tree: record, dict, dicts aside, stack,
// then (class and attributes left to the caller) the names aside and the
// tid when the record could not hold them.
py::tuple tree_args(const TreePtr& tree) {
    const Tree& t = *tree;
    // One state: everything is taken before any Python code runs.
    const NodePtr root = t.root;
    const py::object extra = t.extra;
    const std::vector<NodePtr> stk = t.stk;
    const std::string tid = t.tid;
    AsideSink sink;
    for (const NodePtr& n : stk) {
        sink.wanted.emplace(n.get(), AsideSink::kUnseen);
    }
    const bool extra_aside = !plain_extra(extra.ptr());
    TextBuffer out;
    append_tree_head(out, t, extra, extra_aside);
    append_section_aside(out, root, sink);
    py::str record = record_str(out);
    py::list stack;
    for (const NodePtr& n : stk) {
        const std::size_t at = sink.wanted.at(n.get());
        if (at != AsideSink::kUnseen) {
            stack.append(at);
        } else {
            stack.append(py::cast(n));  // not in the tree: pickled on its own
        }
    }
    const py::object tid_aside =
        tid_fits_record(tid) ? py::object(py::none()) : py::object(py::str(tid));
    return py::make_tuple(std::move(record),
                          extra_aside ? extra : py::object(py::none()), sink.items,
                          stack, sink.names, tid_aside);
}

// Old readers take the first four arguments; the names and tid follow the
// class and attributes only when there are some.
py::tuple restore_tree(const py::tuple& args, py::object cls, py::object attrs) {
    const bool more = py::len(args[4]) != 0 || !args[5].is_none();
    if (more) {
        return py::make_tuple(
            restorer("tree"),
            py::make_tuple(args[0], args[1], args[2], args[3], std::move(cls),
                           std::move(attrs), args[4], args[5]));
    }
    if (cls.is_none()) {
        return py::make_tuple(restorer("tree"),
                              py::make_tuple(args[0], args[1], args[2], args[3]));
    }
    return py::make_tuple(restorer("tree"),
                          py::make_tuple(args[0], args[1], args[2], args[3],
                                         std::move(cls), std::move(attrs)));
}

py::tuple reduce_tree(const TreePtr& tree) {
    return restore_tree(tree_args(tree), py::none(), py::none());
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
    py::tuple args = node_args(n, sink);
    if (!sink.names.empty()) {
        return py::make_tuple(
            restorer("node"),
            py::make_tuple(args[0], args[1], cls, instance_attrs(self), sink.names));
    }
    return py::make_tuple(restorer("node"),
                          py::make_tuple(args[0], args[1], cls, instance_attrs(self)));
}

py::tuple reduce_tree_object(py::handle self, int /*protocol*/) {
    const auto t = py::cast<TreePtr>(self);
    const py::handle cls = py::type::handle_of(self);
    if (cls.is(py::type::of<Tree>())) {
        return reduce_tree(t);
    }
    return restore_tree(tree_args(t), py::reinterpret_borrow<py::object>(cls),
                        instance_attrs(self));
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
