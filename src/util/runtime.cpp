// Placeholder until this subsystem is built.
#include "util/runtime.hpp"

#include <stdexcept>

namespace orvel {

py::object mod(const py::str&, const py::str&, const py::bool_&) { throw std::logic_error("not built yet"); }
py::dict exe(const std::string&, py::dict) { throw std::logic_error("not built yet"); }

}  // namespace orvel
