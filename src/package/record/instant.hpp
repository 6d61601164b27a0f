// Instants: zero-length nodes that mark a moment inside the span open in the
// current context (a log record, see python/orvel/logging.py).
#pragma once

#include "util/pybind.hpp"

namespace orvel::package::record {

void register_instants(py::module_& m);  // _instant()

}  // namespace orvel::package::record
