// Registration entry points of the package's native module orvel._native, one
// per wing, called by module.cpp. The wings mirror the Python package: each
// folder's files own their names.
#pragma once

#include "util/pybind.hpp"

namespace orvel::package {

void register_record(py::module_& m);  // record/: clock, lanes, spans, traced, recorder
void register_trace(py::module_& m);   // trace/: the C-level call tracer
void register_export(py::module_& m);  // export/: one-shot writers, streaming sinks
void register_cli(py::module_& m);     // cli/: whole-tree views for show and stats

}  // namespace orvel::package
