#pragma once

#include "util/pybind.hpp"

#include "stats/forest_stats.hpp"

namespace orvel {

// The "f1^" record of a statistics object.
py::str serialize_forest_(const ForestStats& stats);

// A new statistics object read from a record.
ForestStats deserialize_forest_(const py::str& record);

}  // namespace orvel
