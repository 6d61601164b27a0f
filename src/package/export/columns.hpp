// Spans as Arrow columns: every node of a recording one row, named as
// ClickHouse's otel_traces table names its columns, handed to Arrow readers
// (pyarrow, Polars, DuckDB, chDB) through the Arrow C stream interface without
// a copy of the data.
#pragma once

#include "util/pybind.hpp"

namespace orvel::package {

// orvel._native._span_columns and the _SpanColumns type it returns.
void register_columns(py::module_& m);

}  // namespace orvel::package
