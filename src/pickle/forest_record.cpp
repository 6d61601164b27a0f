// Placeholder until this subsystem is built.
#include "pickle/forest_record.hpp"

#include <stdexcept>

namespace orvel {

py::str serialize_forest_(const ForestStats&) { throw std::logic_error("not built yet"); }
ForestStats deserialize_forest_(const py::str&) { throw std::logic_error("not built yet"); }

}  // namespace orvel
