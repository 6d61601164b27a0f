// Placeholder until this subsystem is built.
#include "pickle/node_record.hpp"

#include <stdexcept>

namespace orvel {

py::str serialize_node_(const NodePtr&) { throw std::logic_error("not built yet"); }
NodePtr deserialize_node_(const py::str&) { throw std::logic_error("not built yet"); }

}  // namespace orvel
