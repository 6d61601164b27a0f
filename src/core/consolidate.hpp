#pragma once

#include "core/node.hpp"
#include "core/tree.hpp"

namespace orvel {

// Walks down single virtual children and gives the virtual node where it
// stops the extent of its children. Null in, null out.
NodePtr consolidate(NodePtr node);

// A node with every field at its default and a dict of its own.
NodePtr create_tmp_node();

// A tree as built with every constructor default, but with a dict of its own.
TreePtr create_tmp_tree();

}  // namespace orvel
