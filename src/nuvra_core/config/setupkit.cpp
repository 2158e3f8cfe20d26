// nuvra_core.config.setupkit: laying one configuration mapping over another.
#include "runtime/argcheck.h"
#include "runtime/module.h"
#include "runtime/nesting.h"

namespace {

bool is_mapping(py::handle value) {
  return py::isinstance(value, nuvra::once([] { return nuvra::import("collections.abc", "Mapping"); }));
}

void require_mapping(py::handle value, const char* name) {
  if (!is_mapping(value)) nuvra::argument_type_error("combine_drillsetups", name, "a mapping", value);
}

// config2 overlaid with config1: config1 prevails at every depth, mappings merge key by key.
py::dict combine(py::handle config1, py::handle config2) {
  thread_local int depth = 0;
  nuvra::WalkLevel level(depth, "A configuration mapping");
  py::dict result;
  for (auto item : config2.attr("items")()) result[item[py::int_(0)]] = item[py::int_(1)];
  for (auto item : config1.attr("items")()) {
    py::object key = item[py::int_(0)];
    py::object value = item[py::int_(1)];
    if (result.contains(key) && is_mapping(value) && is_mapping(result[key])) {
      result[key] = combine(value, result[key]);
    } else {
      result[key] = value;  // a mapping over a non-mapping replaces it, like any other value
    }
  }
  return result;
}

}  // namespace

NUVRA_MODULE(setupkit, m) {
  m.doc() = "Merging of configuration mappings.";
  nuvra::def(m, "combine_drillsetups", {"config1", "config2"},
             [](py::object config1, py::object config2) {
               require_mapping(config1, "config1");
               require_mapping(config2, "config2");
               return combine(config1, config2);
             },
             "Returns config2 overlaid with config1: config1 prevails at every depth, nested mappings merge.");
}
