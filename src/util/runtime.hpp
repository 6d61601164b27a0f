#pragma once

#include "util/pybind.hpp"

#include <string>

namespace orvel {

// Makes sure the C++ runtime's per-thread data (needed to throw, including
// std::bad_alloc) exists for the calling thread. Call before work that may
// run out of memory: created later, it could fail and abort the process.
void prepare_thread_runtime() noexcept;

// Imports a module (and one attribute of it); None on any failure.
py::object mod(const py::str& module_name, const py::str& attr,
               const py::bool_& verbose);

// Runs `source` as statements with `locals` and returns `locals`.
py::dict exe(const std::string& source, py::dict locals);

}  // namespace orvel
