// Questions asked of a finished (or running) recording: per-name and per-path
// summaries, what was open at an instant, what overlaps an interval, the
// critical path, the longest nodes and a filtered selection.
#pragma once

#include "util/pybind.hpp"

namespace orvel::package {

void register_query(py::module_& m);  // query/: the walks behind orvel.query

}  // namespace orvel::package
