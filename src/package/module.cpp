
#include "util/pybind.hpp"

#include "package/clock.hpp"
#include "package/registry.hpp"

// orvel._native: the parts of the orvel package that every event passes
// through. The classes of _orvel are imported first so that pybind11 knows
// _orvel.Tree and _orvel.Node here as well.
PYBIND11_MODULE(_native, m) {
    m.doc() = "Native parts of the orvel package.";
    py::module_::import("_orvel");
    orvel::package::clock_detail::init_clock();
    m.def(
        "_clock_source",
        [] { return orvel::package::clock_uses_tsc() ? "tsc" : "monotonic"; },
        "What the recording clock reads: \"tsc\" (the time-stamp counter, "
        "fitted to CLOCK_MONOTONIC) or \"monotonic\" (clock_gettime).");
    m.def(
        "_monotonic_ns", [] { return orvel::package::Clock::monotonic_ns(); },
        "The recording clock's monotonic time in nanoseconds.");
    orvel::package::register_spans(m);
    orvel::package::register_tracer(m);
    orvel::package::register_export(m);
    orvel::package::register_sink(m);
    orvel::package::register_walk(m);
}
