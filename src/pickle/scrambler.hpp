#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvel {

namespace py = pybind11;

// zlib level 9, Base64, rotation, case flip and emoji substitution.
py::str nemo_transform(const std::string& data);

// The exact reverse of nemo_transform; returns the recovered text.
py::str nemo_recover(const py::str& text);

}  // namespace orvel
