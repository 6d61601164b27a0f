#include "util/pybind.hpp"

#include "module/bindings.hpp"

#include "pickle/node_record.hpp"
#include "render/text.hpp"

#include <stdexcept>

namespace orvel {

void bind_node(NodeClass& cls) {
    cls.def(py::init(
                [](const std::string& name, double start, double end, py::dict extra) {
                    return make_node(name, start, end, std::move(extra));
                }),
            py::arg("name") = "", py::arg("start") = 0.0, py::arg("end") = 0.0,
            py::arg("extra") = py::dict())
        .def("__str__", [](const Node& n) { return node_text(n); })
        .def("__repr__", [](const Node& n) { return node_text(n); })
        .def_readwrite("nid", &Node::nid)
        .def_property(
            "extra",
            [](Node& n) { return py::reinterpret_borrow<py::dict>(n.extra_dict()); },
            [](Node& n, py::dict d) { n.extra = std::move(d); })
        .def_readwrite("start", &Node::start)
        .def_readwrite("end", &Node::end)
        .def_property(
            "nodes", [](const Node& n) { return n.nodes.to_vector(); },
            [](Node& n, std::vector<NodePtr> nodes) {
                // The check comes before assign, so a list it refuses leaves the current children
                // in place.
                require_no_null(nodes, "nodes");
                n.nodes.assign(std::move(nodes));
            })
        .def_property(
            "name", [](const Node& n) { return std::string_view(n.name); },
            [](Node& n, std::string_view name) { n.name = Name(name); })
        .def_property_readonly("span", &Node::span)
        .def("append", &Node::append,
             "append as current node's children by referencing")
        .def("add_child", &Node::add_child,
             "add as current node's children by shallow-copying")
        .def(py::pickle([](const NodePtr& n) { return serialize_node_(n); },
                        [](const py::str& state) {
                            NodePtr n = deserialize_node_(state);
                            // A record can parse without yielding a node. Throwing here gives
                            // Python a ValueError that names the cause, instead of passing a null
                            // holder to pybind11. Plain node pickles from the copyreg reducer are
                            // also restored through this function.
                            if (!n) {
                                throw std::invalid_argument(
                                    "node record holds no node section");
                            }
                            return n;
                        }));
}

}  // namespace orvel
