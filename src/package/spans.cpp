#include "module/pybind.hpp"

#include "package/registry.hpp"

namespace orvel::package {

void register_spans(py::module_& /*m*/) {}

}  // namespace orvel::package
