#pragma once

#include "core/tree.hpp"

namespace orvel {

// Content equality: header fields first, then the text of the extra dicts,
// then the node records of the roots. A null `other` is never equal.
bool tree_equal(const Tree& self, const TreePtr& other);

}  // namespace orvel
