// Placeholder until this subsystem is built.
#include "util/uuid.hpp"

#include <stdexcept>

namespace orvel {

std::string uuid() { throw std::logic_error("not built yet"); }

}  // namespace orvel
