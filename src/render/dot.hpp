#pragma once

#include "core/tree.hpp"

#include <string>

namespace orvel {

// The whole tree as Graphviz DOT text.
std::string to_dot_string(const Tree& tree, const std::string& node_shape);

}  // namespace orvel
