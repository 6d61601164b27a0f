// Trace context on recorded spans: where a span stands for `inject`, and the
// entries a span opened with `context=` starts with. The ids themselves are
// made in Python (orvel/context.py) when something first asks for them, so
// that spans nobody propagates never pay for one.
#pragma once

#include "util/pybind.hpp"

namespace orvel::package::record {

// Takes the "context" entry out of a span's keyword arguments `attrs` (a
// dict): None leaves nothing, an orvel.TraceContext leaves the entries of a
// span continuing that remote trace. Anything else is a TypeError: -1 with
// the error set.
int take_context(PyObject* attrs);

// Whether a call's keyword names (a non-empty tuple of str) include
// "context": a pointer compare per name, as compiled calls pass interned names.
bool names_context(PyObject* kwnames) noexcept;

void register_ids(py::module_& m);  // _open_span()

}  // namespace orvel::package::record
