#pragma once

#include "core/node.hpp"

namespace orvel {

// "n1*" followed by the node section of `node` (nothing more for a null node).
py::str serialize_node_(const NodePtr& node);

// The node of an "n1*" record; null when the record holds no node section.
NodePtr deserialize_node_(const py::str& record);

}  // namespace orvel
