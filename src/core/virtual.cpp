/*
 * Builds the placeholder node and recognises one by its bounds alone, so a node that was renamed
 * still tests as virtual.
 */
#include "core/virtual.hpp"

#include <cmath>
#include <limits>

namespace orvel {

const std::string kVirtualName = "None";

NodePtr create_virtual_node_() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    static const Name name(kVirtualName);  // one block for every tree's root
    return make_node(name, inf, inf, py::object());
}

bool is_virtual(const Node& node) noexcept {
    // The bounds -inf and +inf together pass; only the pair with both negative is refused.
    return std::isinf(node.start) && std::isinf(node.end) &&
           !(node.start < 0 && node.end < 0);
}

bool is_virtual_node_(const NodePtr& node) noexcept {
    return node != nullptr && is_virtual(*node);
}

}  // namespace orvel
