// nuvra_core.networking.remote_policy.callersetup: how a remote-policy client reaches its server.
#include "runtime/module.h"
#include "runtime/text.h"

namespace {

// A negative time-out would fail each request at once and negative retries would mean one attempt:
// refused, as the kit's other negative settings are. NaN is no number of seconds either.
py::object at_least_zero(py::object value, py::object info) {
  const int ok = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_GE);
  if (ok < 0) throw py::error_already_set();
  if (ok == 0)
    nuvra::value_error(nuvra::str_text(info.attr("field_name")) + " must be at least 0, not " + nuvra::str_text(value));
  return value;
}

}  // namespace

NUVRA_MODULE(callersetup, m) {
  m.doc() = "The configuration of a client of a remote policy server.";
  nuvra::Model(m, "ClientConfig")
      .doc("Where a remote policy server listens (its Redis URL and streams) and how long a client waits for it.")
      .field("remote_url", "str", "'redis://localhost:6379'")
      .field("timeout", "float", "30.0")
      .field("max_retries", "int", "3")
      .field("compute_action_topic", "str", "'nuvra.compute_action'")
      .field("update_policy_topic", "str", "'nuvra.update_policy'")
      .field("output_topic", "str", "'nuvra.policy_output'")
      .field_validator({"timeout", "max_retries"}, "after", "_at_least_zero", {"cls", "value", "info"},
                       [](py::object, py::object value, py::object info) { return at_least_zero(value, info); })
      .build();
}
