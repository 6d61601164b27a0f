#include "util/pybind.hpp"

#include "module/bindings.hpp"
#include "module/fastcall.hpp"

#include "core/consolidate.hpp"
#include "core/virtual.hpp"
#include "pickle/forest_record.hpp"
#include "pickle/node_record.hpp"
#include "pickle/scrambler.hpp"
#include "pickle/tree_record.hpp"
#include "util/clocks.hpp"
#include "util/runtime.hpp"
#include "util/uuid.hpp"

#include <cstring>

namespace orvel {

namespace {

// The clocks and uuid() are called once per recorded event, so a call without
// arguments skips pybind11's dispatcher; any argument goes to the dispatcher,
// which rejects it with its usual TypeError.
template <std::uint64_t (*Clock)() noexcept>
PyObject* fast_clock(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                     PyObject* kwnames) {
    // PyVectorcall_NARGS masks off the flag bit a caller may set in nargsf; comparing the raw
    // value with zero could miss a call without arguments.
    if (PyVectorcall_NARGS(nargsf) == 0 && kwnames == nullptr) {
        // The template accepts noexcept clocks only, so no try block is needed. If the int cannot
        // be allocated, null goes back with Python's error already set.
        return PyLong_FromUnsignedLongLong(Clock());
    }
    return fast::dispatch_slow(callable, args, nargsf, kwnames);
}

PyObject* fast_uuid(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                    PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 0 || kwnames != nullptr) {
        return fast::dispatch_slow(callable, args, nargsf, kwnames);
    }
    const char* entry = nullptr;
    // A C++ exception must not unwind through the interpreter's C frames, so it becomes a Python
    // error and a null result here.
    try {
        entry = uuid_next_entry();
    } catch (...) {
        set_error_from_exception();
        return nullptr;
    }
    // Prefix and entry are ASCII, so the str is built in place.
    const std::string_view prefix = uuid_prefix();
    const auto len = static_cast<Py_ssize_t>(prefix.size() + kUuidEntryLen);
    // A maximum character of 127 selects the compact ASCII form, one byte per character, which is
    // what makes the Py_UCS1 pointer and the raw copies below valid. The two copies together must
    // fill exactly len bytes; the terminating zero is PyUnicode_New's work.
    PyObject* s = PyUnicode_New(len, 127);
    if (s == nullptr) {
        return nullptr;
    }
    Py_UCS1* data = PyUnicode_1BYTE_DATA(s);
    std::memcpy(data, prefix.data(), prefix.size());
    std::memcpy(data + prefix.size(), entry, kUuidEntryLen);
    return s;
}

}  // namespace

void bind_functions(py::module_& m) {
    m.def("nemo_transform", &nemo_transform);
    m.def("nemo_recover", &nemo_recover);
    m.def("create_virtual_node_", &create_virtual_node_);
    m.def("create_tmp_node", &create_tmp_node);
    m.def("create_tmp_tree", &create_tmp_tree);
    m.def("is_virtual_node_", &is_virtual_node_, "check if the node is virtual or not");
    m.def("consolidate", &consolidate, "\nmerge virtual nodes into one\n");
    m.def("time_s", &time_s);
    m.def("time_ms", &time_ms);
    m.def("time_us", &time_us);
    m.def("serialize_node_", &serialize_node_);
    m.def("serialize_tree_", &serialize_tree_);
    m.def("serialize_forest_", &serialize_forest_);
    m.def("deserialize_node_", &deserialize_node_);
    m.def("deserialize_tree_", &deserialize_tree_);
    m.def("deserialize_forest_", &deserialize_forest_);
    m.def("mod", &mod, py::arg("module_name") = "", py::arg("attr") = "",
          py::arg("verbose") = true,
          "load python module with a string-type module_name, and optionally get its "
          "attribute(class/function...), without exception(None will be returned in "
          "case of exception)");
    m.def("_exe", &exe, py::arg("s") = "", py::arg("l") = py::dict(),
          "\nexecute python statement s with locals dictionary l, and return l\n");
    m.def("uuid", &uuid,
          "\na fast uuid generator by caching.\n\ncall uuid() for the first time will "
          "pre-generate 10240 uuids in memory\n\ncall it before the business logic "
          "starts to run\n");

    // Each clock gets its own instantiation of the entry, so the function to call is fixed at
    // compile time and need not be looked up from the callable.
    fast::install(m.attr("time_s"), &fast_clock<&time_s>);
    fast::install(m.attr("time_ms"), &fast_clock<&time_ms>);
    fast::install(m.attr("time_us"), &fast_clock<&time_us>);
    fast::install(m.attr("uuid"), &fast_uuid);
}

}  // namespace orvel
