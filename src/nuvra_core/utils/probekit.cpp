// nuvra_core.utils.probekit: splitting sensors by whether they carry a mapping lambda.
#include "runtime/module.h"

namespace {

py::list with_lambda(py::handle sensors, bool wanted) {
  py::list out;
  for (auto s : sensors) {
    if (nuvra::truth(s.attr("has_lambda")()) == wanted) out.append(s);
  }
  return out;
}

}  // namespace

NUVRA_MODULE(probekit, m) {
  m.doc() = "Sensor filters.";
  nuvra::def(
      m, "get_mapped_sensors", {"sensors"}, [](py::handle s) { return with_lambda(s, true); },
      "The sensors that carry a mapping lambda, in order.");
  nuvra::def(
      m, "get_unmapped_sensors", {"sensors"}, [](py::handle s) { return with_lambda(s, false); },
      "The sensors without a mapping lambda, in order.");
}
