// Placeholder until this subsystem is built.
#include "core/equality.hpp"

#include <stdexcept>

namespace orvel {

bool tree_equal(const Tree&, const TreePtr&) { throw std::logic_error("not built yet"); }

}  // namespace orvel
