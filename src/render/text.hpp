#pragma once

#include "core/node.hpp"
#include "core/tree.hpp"

#include <string>

namespace orvel {

// One-line forms of a node and a tree; neither walks below the object.
std::string node_text(const Node& node);
std::string tree_text(const Tree& tree);

}  // namespace orvel
