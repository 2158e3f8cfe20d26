// nuvra_core.spaces.space: the interface every space of the kit implements on top of Gymnasium's.
#include "runtime/argcheck.h"
#include "runtime/module.h"
#include "runtime/spacekit.h"

namespace {

using nuvra::spaces::not_implemented;

// The interface's operations that a kind must supply, as (name, parameters).
struct Hook {
  const char* name;
  std::vector<std::string> params;
};

const std::vector<Hook>& hooks() {
  static const std::vector<Hook> rows = {
      {"flatten", {"self"}},
      {"flatten_sample", {"self", "sample"}},
      {"unflatten_sample", {"self", "sample"}},
      {"flat_action_size", {"self"}},
      {"get_action_mask_space", {"self"}},
      {"get_no_action_mask", {"self"}},
      {"convert_to_nuvra_space", {"self", "sensors"}},
      {"get_sample_as_nuvra_sensors", {"self", "sample", "sensors"}},
      {"generate_sensors", {"self"}},
      {"unbatch_sample", {"self", "sample"}},
      {"expand_dims_of_batch", {"self", "sample"}},
      {"coerce_sample", {"self", "sample"}},
      {"fit_mask", {"self", "mask"}},
      {"get_boundaries", {"self"}},
  };
  return rows;
}

// Marks an operation abstract for readers and tools without abc enforcing it: kinds that
// leave one out stay constructible and raise only when it is called.
void mark_abstract(py::object cls, const char* name) { cls.attr("__dict__")[name].attr("__isabstractmethod__") = true; }

}  // namespace

NUVRA_MODULE(space, m) {
  m.doc() = "The kit's space interface.";
  nuvra::Class c(m, "Space", {nuvra::import("gymnasium.spaces", "Space")});
  c.doc("A Gymnasium space with flattening, action masks, sensor naming and a JSON form. (public)");
  c.method("reshape", {"self", "sensors"}, [](py::handle, py::object sensors) { return sensors; });
  for (const Hook& h : hooks()) {
    switch (h.params.size()) {
      case 1:
        c.method(h.name, h.params, [](py::handle) { not_implemented(); });
        break;
      case 2:
        c.method(h.name, h.params, [](py::handle, py::handle) { not_implemented(); });
        break;
      default:
        c.method(h.name, h.params, [](py::handle, py::handle, py::handle) { not_implemented(); });
    }
  }
  c.classmethod("validate", {"cls", "v"}, [](py::object cls, py::object v) {
    nuvra::require_type(v, &PyUnicode_Type, "v");
    return cls(v);
  });
  c.method("to_json", {"self"}, [](py::handle) { not_implemented(); });
  c.staticmethod("from_json", {"json_obj"}, [](py::handle) { not_implemented(); });
  py::object cls = c.build();
  mark_abstract(cls, "reshape");
  for (const Hook& h : hooks()) mark_abstract(cls, h.name);
}
