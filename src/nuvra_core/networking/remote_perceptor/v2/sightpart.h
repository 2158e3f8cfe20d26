// What the parts of nuvra_core.networking.remote_perceptor.v2.sightpart share.
#pragma once

#include <string>
#include <utility>

#include "runtime/module.h"
#include "runtime/stdlog.h"
#include "runtime/truth.h"

namespace sightpart {

const nuvra::StdLogger& logger();
template <class... A>
void log(int level, const char* format, A&&... args) {
  logger().log(level, format, std::forward<A>(args)...);
}
// A line with the failure's traceback attached.
template <class... A>
void log_with_trace(int level, py::handle error, const char* format, A&&... args) {
  py::handle l = logger().object();
  if (!nuvra::truth(l.attr("isEnabledFor")(level))) return;
  l.attr("log")(level, format, std::forward<A>(args)..., py::arg("exc_info") = error);
}
bool debug_on();
constexpr int kDebug = nuvra::StdLogger::kDebug, kInfo = nuvra::StdLogger::kInfo,
              kWarning = nuvra::StdLogger::kWarning, kError = nuvra::StdLogger::kError;

// A new list of a sequence's items (py::list(x) would hand back x itself when it is a list).
inline py::list snapshot(py::handle sequence) {
  PyObject* copy = PySequence_List(sequence.ptr());
  if (copy == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(copy);
}

// The top-level keys of a value for log lines, never the values themselves.
py::list safe_keys(py::handle value);

// Releases the broker containers the component spawned; those that fail to release stay listed.
nuvra::Task release_spawned_containers(py::object self);

// Binds perceive, reset, the queries, spawn_perceptor and the container clean-up.
void add_operations(nuvra::Class& c);
void add_runner(py::module_& m);

}  // namespace sightpart
