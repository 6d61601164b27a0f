#include "module/pybind.hpp"

#include "package/registry.hpp"

namespace orvel::package {

void register_export(py::module_& /*m*/) {}

}  // namespace orvel::package
