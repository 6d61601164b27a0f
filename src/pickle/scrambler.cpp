// Placeholder until this subsystem is built.
#include "pickle/scrambler.hpp"

#include <stdexcept>

namespace orvel {

std::string nemo_transform(const std::string&) { throw std::logic_error("not built yet"); }
std::string nemo_recover(const py::str&) { throw std::logic_error("not built yet"); }

}  // namespace orvel
