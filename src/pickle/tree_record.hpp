#pragma once

#include "core/tree.hpp"
#include "pickle/node_record.hpp"

#include <string>

namespace orvel {

// The "t1^" record of a tree; std::invalid_argument for a null tree.
py::str serialize_tree_(const TreePtr& tree);

// The record of a tree as the writer above makes it, except for the dicts
// `sink` sets aside (the tree's own dict is never offered to it). The root
// and dict it describes are returned in `root`/`extra`.
TextBuffer tree_record_text(const Tree& t, const NodePtr& root, const py::object& extra,
                            bool extra_aside, NodeSink* sink);

// A new tree read from a record (an empty record gives a blank tree).
TreePtr deserialize_tree_(const py::str& record);

// Fills an existing tree from a record; the stack is left as it is.
void deserialize_tree_into(Tree& tree, const py::str& record);

}  // namespace orvel
