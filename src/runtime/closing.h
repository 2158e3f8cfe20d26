// A file, tar archive or any handle with close(), closed when the scope ends.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/export.h"

namespace nuvra {
namespace py = pybind11;

// Closes on every path: call close() where the work succeeded, so a failing close raises there
// (a write may only fail on close); leaving by an error closes quietly, so the first error is the
// one the caller sees. Works across co_await in a Task body.
class NUVRA_API Closing {
 public:
  explicit Closing(py::object handle) : handle_(std::move(handle)) {}
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  ~Closing();

  const py::object& get() const { return handle_; }
  py::object attr(const char* name) const { return handle_.attr(name); }
  void close();

 private:
  py::object handle_;
};

// builtins.open(path, mode), with encoding= when one is given; hold it in a Closing.
NUVRA_API py::object open_file(py::handle path, const char* mode, const char* encoding = nullptr);

}  // namespace nuvra
