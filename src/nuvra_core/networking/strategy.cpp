// The base every target derives from: how a manager starts, reaches, watches and stops one
// hosted server, whatever runs it.
#include "runtime/module.h"

namespace {

py::object now() { return nuvra::import("time", "time")(); }

// `_status` is a property so that direct assignments by targets count as changes too.
constexpr const char* kStatusKey = "_SimStrategy__status";
constexpr const char* kStampKey = "_SimStrategy__status_ts";
// The same moment on the monotonic clock, for ages: the wall stamp is only shown.
constexpr const char* kSinceKey = "_SimStrategy__status_since";

void store_status(py::handle self, py::handle status) {
  py::dict d = self.attr("__dict__");
  d[kStatusKey] = status;
  d[kStampKey] = now();
  d[kSinceKey] = nuvra::import("time", "monotonic")();
}

}  // namespace

NUVRA_MODULE(strategy, m) {
  m.doc() = "SimStrategy: the target strategy base of every simulator and component target.";
  m.attr("SimStatus") = nuvra::import("nuvra_core.networking.phaselist", "SimStatus");
  nuvra::Class(m, "SimStrategy")
      .doc("The object through which a manager starts, reaches, watches and stops one hosted server.\n\n"
           "Targets supply get_id, start and stop; get_address (None), print_logs (nothing) and "
           "ensure_is_available (True) have harmless defaults. The status starts as SIM_REQUESTED; "
           "get_status_ts is the time of the last change, direct assignments to _status included.")
      .init({"self"},
            [](py::object self) {
              // Cooperative: a target that mixes in further bases gets their construction too.
              py::object cls = py::module_::import("nuvra_core.networking.strategy").attr("SimStrategy");
              nuvra::import("builtins", "super")(cls, self).attr("__init__")();
              store_status(self, nuvra::import("nuvra_core.networking.phaselist", "SimStatus").attr("SIM_REQUESTED"));
            })
      .property(
          "_status",
          [](py::object self) -> py::object {
            py::dict d = self.attr("__dict__");
            if (!d.contains(kStatusKey)) nuvra::raise(PyExc_AttributeError, "_status");
            return d[kStatusKey];
          },
          [](py::object self, py::object value) { store_status(self, value); })
      .method("get_status", {"self"}, [](py::object self) -> py::object { return self.attr("_status"); })
      .method("set_status", {"self", "status"}, [](py::object self, py::object status) { self.attr("_status") = status; })
      .method("get_status_ts", {"self"},
              [](py::object self) -> py::object {
                py::dict d = self.attr("__dict__");
                return d.contains(kStampKey) ? py::object(d[kStampKey]) : now();
              })
      .method("_status_since", {"self"},
              [](py::object self) -> py::object {
                py::dict d = self.attr("__dict__");
                return d.contains(kSinceKey) ? py::object(d[kSinceKey]) : nuvra::import("time", "monotonic")();
              })
      .required("get_id", {"self"})
      .required("start", {"self", "version: str = 'latest'"})
      .required("stop", {"self"})
      .method("get_address", {"self"}, [](py::object) -> py::object { return py::none(); })
      .method("print_logs", {"self"}, [](py::object) {})
      .staticmethod("ensure_is_available", {}, []() { return true; })
      .build();
}
