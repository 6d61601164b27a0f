// Placeholder until this subsystem is built.
#include "render/dot.hpp"

#include <stdexcept>

namespace orvel {

std::string to_dot_string(const Tree&, const std::string&) { throw std::logic_error("not built yet"); }

}  // namespace orvel
