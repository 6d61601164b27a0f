// The one pybind11 gateway header of the binding layer: every file in module/
// includes it first, so all of them see the same casters and options.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;
