#pragma once

#include "core/tree.hpp"

namespace orvel {

// The "t1^" record of a tree; std::invalid_argument for a null tree.
py::str serialize_tree_(const TreePtr& tree);

// A new tree read from a record (an empty record gives a blank tree).
TreePtr deserialize_tree_(const py::str& record);

// Fills an existing tree from a record; the stack is left as it is.
void deserialize_tree_into(Tree& tree, const py::str& record);

}  // namespace orvel
