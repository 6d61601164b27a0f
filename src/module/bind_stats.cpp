#include "util/pybind.hpp"

#include "module/bindings.hpp"

#include "pickle/forest_record.hpp"

namespace orvel {

// The pickle pair at the end also serves the copyreg reducer for this class: that reducer stores
// the serialize_forest_ text as state, and unpickling hands it to the __setstate__ defined here.
// The two sides must therefore keep using the same record format.
void bind_stats(StatsClass& cls) {
    cls.def(py::init<>())
        .def("load_tpl", &ForestStats::load_tpl)
        .def("get_dio_bytes_r", [](const ForestStats& s) { return s.dio_bytes_r; })
        .def("get_dio_bytes_w", [](const ForestStats& s) { return s.dio_bytes_w; })
        .def("get_sio_bytes_r", [](const ForestStats& s) { return s.sio_bytes_r; })
        .def("get_sio_bytes_w", [](const ForestStats& s) { return s.sio_bytes_w; })
        .def("get_nio_bytes_r", [](const ForestStats& s) { return s.nio_bytes_r; })
        .def("get_nio_bytes_w", [](const ForestStats& s) { return s.nio_bytes_w; })
        .def_readwrite("dio_bytes_r", &ForestStats::dio_bytes_r)
        .def_readwrite("dio_bytes_w", &ForestStats::dio_bytes_w)
        .def_readwrite("sio_bytes_r", &ForestStats::sio_bytes_r)
        .def_readwrite("sio_bytes_w", &ForestStats::sio_bytes_w)
        .def_readwrite("nio_bytes_r", &ForestStats::nio_bytes_r)
        .def_readwrite("nio_bytes_w", &ForestStats::nio_bytes_w)
        .def_readwrite("overhead_us", &ForestStats::overhead_us)
        .def_readwrite("enabled", &ForestStats::enabled)
        .def_readwrite("attach_timestamp", &ForestStats::attach_timestamp)
        .def_readwrite("orvel_tpl", &ForestStats::orvel_tpl)
        .def_readwrite("fast_fail", &ForestStats::fast_fail)
        .def_readwrite("init_time_us", &ForestStats::init_time_us)
        .def(py::pickle(
            [](const ForestStats& s) { return serialize_forest_(s); },
            [](const py::str& state) { return deserialize_forest_(state); }));
}

}  // namespace orvel
