// orvel._native: the parts of the orvel package that every event passes
// through, in wings that mirror the Python package. The classes of _orvel are
// imported first so that pybind11 knows _orvel.Tree and _orvel.Node here as
// well.
#include "util/pybind.hpp"

#include "package/export/columns.hpp"
#include "package/query/query.hpp"
#include "package/record/ids.hpp"
#include "package/record/instant.hpp"
#include "package/registry.hpp"

PYBIND11_MODULE(_native, m) {
    m.doc() = "Native parts of the orvel package.";
    py::module_::import("_orvel");
    orvel::package::register_record(m);
    orvel::package::record::register_ids(m);
    orvel::package::record::register_instants(m);
    orvel::package::register_trace(m);
    orvel::package::register_export(m);
    orvel::package::register_columns(m);
    orvel::package::register_otlp_proto(m);
    orvel::package::register_cli(m);
    orvel::package::register_query(m);
}
