// Registration entry points of the package's native module orvel._native, one
// per subsystem file, called by module.cpp. Each file owns its own names.
#pragma once

#include "util/pybind.hpp"

namespace orvel::package {

void register_spans(py::module_& m);   // spans.cpp: recorder stacks, native spans
void register_tracer(py::module_& m);  // tracer.cpp: the C-level call tracer
void register_export(py::module_& m);  // export.cpp: native tree walkers for exports
void register_sink(py::module_& m);    // export_sink.cpp: native streaming sinks
void register_walk(py::module_& m);  // walk.cpp: whole-tree views for the command line

}  // namespace orvel::package
