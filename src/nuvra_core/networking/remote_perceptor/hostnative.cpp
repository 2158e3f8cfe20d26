// nuvra_core.networking.remote_perceptor.hostnative: ServerNuvra, the interface a remote perceptor
// implements behind the remote-perceptor protocol.
#include "runtime/module.h"

namespace {

nuvra::Task nothing(py::object) { co_return py::none(); }
nuvra::Task nothing_with(py::object, py::object) { co_return py::none(); }

nuvra::Task unsupported(py::object) {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
  co_return py::none();
}
nuvra::Task unsupported_with(py::object, py::object) {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
  co_return py::none();
}

}  // namespace

NUVRA_MODULE(hostnative, m) {
  m.doc() = "The remote-perceptor implementation interface.";
  nuvra::Class(m, "ServerNuvra", {nuvra::import("abc", "ABC")})
      .doc("A remote perceptor behind the remote-perceptor protocol: every operation is a coroutine. Only perceive "
           "must be written; make, reset and close do nothing by default, and action_space_sample and step (the "
           "exchange a benchmark times) raise NotImplementedError unless a perceptor offers them.")
      .method("make", {"self", "remote_url"}, nothing_with)
      .method("reset", {"self"}, nothing)
      .bare_abstract("perceive", {"self", "obs_spec", "obs"}, true, "'Optional[Dict[str, Any]]'")
      .method("action_space_sample", {"self"}, unsupported)
      .method("step", {"self", "action"}, unsupported_with)
      .method("close", {"self"}, nothing)
      .build();
}
