// Placeholder until this subsystem is built.
#include "pickle/tree_record.hpp"

#include <stdexcept>

namespace orvel {

py::str serialize_tree_(const TreePtr&) { throw std::logic_error("not built yet"); }
TreePtr deserialize_tree_(const py::str&) { throw std::logic_error("not built yet"); }
void deserialize_tree_into(Tree&, const py::str&) { throw std::logic_error("not built yet"); }

}  // namespace orvel
