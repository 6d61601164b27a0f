// Registration entry points of the package's native module orvel._native, one
// per wing, called by module.cpp. The wings mirror the Python package: each
// folder's files own their names.
#pragma once

#include "util/pybind.hpp"

#include <cstddef>

namespace orvel::package {

void register_record(py::module_& m);  // record/: clock, lanes, spans, traced, recorder
void register_trace(py::module_& m);   // trace/: the C-level call tracer
void register_export(py::module_& m);  // export/: one-shot writers, streaming sinks
void register_otlp_proto(py::module_& m);  // export/: OTLP/protobuf requests
void register_cli(py::module_& m);         // cli/: whole-tree views for show and stats

// The head of a type object defined in C: the fields every type sets, the
// rest left null for the type's own initialiser to fill.
inline PyTypeObject type_head(const char* name, std::size_t size, destructor dealloc,
                              unsigned long flags) noexcept {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = name;
    t.tp_basicsize = static_cast<Py_ssize_t>(size);
    t.tp_dealloc = dealloc;
    t.tp_flags = flags;
    return t;
}

}  // namespace orvel::package
