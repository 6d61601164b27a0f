#pragma once

#include "core/node.hpp"

#include <string>
#include <string_view>

namespace orvel {

// "n1*" followed by the node section of `node` (nothing more for a null node).
py::str serialize_node_(const NodePtr& node);

// The node of an "n1*" record; null when the record holds no node section.
NodePtr deserialize_node_(const py::str& record);

// Appends the node section of `node` and all its descendants (nothing for a
// null node) as UTF-8, in one pass with an explicit stack. A structure in
// which a node lies below itself is refused with std::invalid_argument.
void append_node_section(std::string& out, const NodePtr& node);

// Reads an "n1*" record given as UTF-8 (`ascii` when every byte is ASCII).
// Character positions in error messages are counted from `base`.
NodePtr read_node_record(std::string_view record, bool ascii, std::size_t base = 0);

}  // namespace orvel
