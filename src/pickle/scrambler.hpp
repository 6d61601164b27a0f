#pragma once

#include "util/pybind.hpp"

#include <string>

namespace orvel {

// zlib level 9, Base64, rotation, case flip and emoji substitution.
py::str nemo_transform(const std::string& data);

// The exact reverse of nemo_transform; returns the recovered text.
py::str nemo_recover(const py::str& text);

}  // namespace orvel
