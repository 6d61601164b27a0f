#include "util/pybind.hpp"

#include "module/bindings.hpp"
#include "module/fastcall.hpp"

#include "core/equality.hpp"
#include "pickle/tree_record.hpp"
#include "render/dot.hpp"
#include "render/text.hpp"

namespace orvel {

namespace {

// Borrowed pointers, null until bind_tree has run. They are compared with an object's exact type,
// so an instance of a Python subclass takes the slow path.
PyTypeObject* tree_type = nullptr;
PyTypeObject* node_type = nullptr;

// A fastcall entry is not told which descriptor called it, so each method has its own variable
// here to find its pybind11 function again.
fast::Fallback discover_fallback;
fast::Fallback finish_fallback;
fast::Fallback add_node_fallback;

// discover/finish as (self, str, float-or-int, dict), positional only.
template <void (Tree::*Event)(std::string_view, double, py::handle),
          const fast::Fallback& Slow>
PyObject* fast_event(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    // The count leaves out self: t.discover("a", 1, {}) arrives with nargs 3. A call with keywords
    // goes to pybind11, which matches them to parameters.
    if (nargs == 3 && kwnames == nullptr) {
        Tree* tree = fast::instance_value<Tree>(self, tree_type);
        // A str that cannot be encoded goes the slow way, where pybind11's
        // caster refuses it with its own error.
        std::string_view name;
        double value = 0.0;
        // These tests only write to locals, so when one fails the tree is untouched and the slow
        // path can start again from the original arguments. An int such as 3 becomes 3.0, while
        // True is not an exact int and goes the slow way. The name view is used only during the
        // call, while the caller holds the str.
        if (tree != nullptr && PyUnicode_CheckExact(args[0]) && PyDict_Check(args[2]) &&
            fast::as_double(args[1], value) && try_utf8_view(args[0], name)) {
            // Once the event has started there is no way back to the slow path, since a second run
            // could apply it to the tree twice; a failure is reported as a Python error instead.
            try {
                (tree->*Event)(name, value, args[2]);
            } catch (...) {
                set_error_from_exception();
                return nullptr;
            }
            Py_RETURN_NONE;
        }
    }
    return fast::dispatch_method_slow(Slow, self, args, nargs, kwnames);
}

static_assert(std::is_same_v<NodeClass::holder_type, NodePtr>,
              "add_node's fast path reads the Node holder as a NodePtr");

PyObject* fast_add_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    if (nargs == 1 && kwnames == nullptr) {
        Tree* tree = fast::instance_value<Tree>(self, tree_type);
        if (tree != nullptr) {
            if (args[0] == Py_None) {
                Py_RETURN_FALSE;  // add_node(None) adds nothing
            }
            // This test must pass before instance_holder may read the holder slot; it proves the
            // exact type, the simple layout and a constructed holder.
            if (fast::instance_value<Node>(args[0], node_type) != nullptr) {
                const NodePtr& node = fast::instance_holder<NodePtr>(args[0]);
                return PyBool_FromLong(tree->add_node(node) ? 1 : 0);
            }
        }
    }
    return fast::dispatch_method_slow(add_node_fallback, self, args, nargs, kwnames);
}

}  // namespace

void bind_tree(TreeClass& cls) {
    cls.def(py::init([](const std::string& tid, py::dict extra, bool monotonic,
                        int capacity, double zin_threshold) {
                return std::make_shared<Tree>(tid, std::move(extra), monotonic,
                                              capacity, zin_threshold);
            }),
            py::arg("tid") = "", py::arg("extra") = py::dict(),
            py::arg("monotonic") = true, py::arg("capacity") = 1024,
            py::arg("zin_threshold") = 1e-07)
        .def("is_valid", &Tree::is_valid, "check if it is a valid orvel")
        .def("get_root", &Tree::get_root)
        .def("add_node", &Tree::add_node, py::arg("node") = py::none(),
             "add a new complete node into the tree, and return true if added or "
             "false is not")
        .def("discover", [](Tree& t, const std::string& name, double start,
                            py::dict extra) { t.discover(name, start, extra); })
        .def("finish", [](Tree& t, const std::string& name, double end,
                          py::dict extra) { t.finish(name, end, extra); });
    // Since __eq__ is defined without __hash__, pybind11 sets __hash__ to None, so trees cannot be
    // dict keys or set members in Python.
    cls.def("__repr__", &tree_text)
        .def("__str__", &tree_text)
        .def("__eq__",
             [](const Tree& t, const TreePtr& other) { return tree_equal(t, other); })
        .def("to_dot_string", &to_dot_string, py::arg("node_shape") = "circle")
        .def("non_mono", &Tree::non_mono, "mark tree as non-monotonic")
        .def("deserialize", &deserialize_tree_into,
             "deserialize string to a Tree object itself")
        .def_property(
            "extra",
            [](const Tree& t) { return py::reinterpret_borrow<py::dict>(t.extra); },
            [](Tree& t, py::dict d) { t.extra = std::move(d); })
        .def_property(
            "tid", [](const Tree& t) { return t.tid; },
            [](Tree& t, std::string tid) { t.tid = std::move(tid); })
        .def_readwrite("root", &Tree::root)
        .def_property(
            "stk", [](const Tree& t) { return t.stk; },
            [](Tree& t, std::vector<NodePtr> stk) {
                // Reading "stk" returns a copy, so Python changes the stack of open nodes by
                // assigning a whole list. Checking first means a refused list leaves the old stack
                // in place.
                require_no_null(stk, "stk");
                t.stk = std::move(stk);
            })
        .def_readwrite(
            "mode", &Tree::mode,
            "\n        0 - concise mode. do not record zero-span node "
            "[default]\n        1 - verbose mode. record zero-span node when "
            "extra is not empty\n        2 - debug mode. always record zero "
            "span node\n        ")
        .def_readwrite("count", &Tree::count,
                       "the total number of the childen not including the virtual root "
                       "node")
        .def_readwrite("depth", &Tree::depth,
                       "the max depth of the nary tree, where virtual root has depth 1")
        .def(py::pickle([](const TreePtr& t) { return serialize_tree_(t); },
                        [](const py::str& state) { return deserialize_tree_(state); }));

    // The entries compare against these pointers, and install_method replaces methods that must
    // already exist, so this part stays after the definitions above.
    tree_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    node_type = reinterpret_cast<PyTypeObject*>(py::type::of<Node>().ptr());
    // The fallback given as template argument and the one passed for filling must be the same
    // variable: the entry reads what install_method stores. Mixing them up would send slow calls
    // to another method or to a null function.
    fast::install_method(cls, "discover",
                         &fast_event<&Tree::discover, discover_fallback>,
                         discover_fallback);
    fast::install_method(cls, "finish", &fast_event<&Tree::finish, finish_fallback>,
                         finish_fallback);
    fast::install_method(cls, "add_node", &fast_add_node, add_node_fallback);
}

}  // namespace orvel
