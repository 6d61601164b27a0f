#pragma once

#include "core/node.hpp"

namespace orvel {

// The name every virtual node carries; the DOT export recognises it too.
extern const std::string kVirtualName;

// A placeholder node with infinite bounds; its dict is made when first read.
NodePtr create_virtual_node_();

// Virtual by its bounds alone: both infinite, not both -inf. Null is not virtual.
bool is_virtual_node_(const NodePtr& node) noexcept;
bool is_virtual(const Node& node) noexcept;

}  // namespace orvel
