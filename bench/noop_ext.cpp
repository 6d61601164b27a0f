// A no-op pybind11 method with the argument types of Tree.discover/finish:
// the floor that plain pybind11 dispatch costs, for the tree benchmark.
#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

struct Noop {};

PYBIND11_MODULE(_bench_noop, m) {
    py::class_<Noop>(m, "Noop")
        .def(py::init<>())
        .def("call", [](Noop&, const std::string&, double, py::dict) {});
}
