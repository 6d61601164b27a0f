// orvel._saved: the saved-recording writer, a module of its own until the
// package's native module takes its register_saved call.
#include "module/pybind.hpp"

namespace orvel::package {
void register_saved(py::module_& m);
}

PYBIND11_MODULE(_saved, m) {
    m.doc() = "The streamed writer of saved recordings.";
    py::module_::import("_orvel");
    orvel::package::register_saved(m);
}
