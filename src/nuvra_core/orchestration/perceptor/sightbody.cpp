// nuvra_core.orchestration.perceptor.sightbody: PerceptorImpl, the base of perceptor implementations.
#include <string>

#include "runtime/module.h"
#include "runtime/pickling.h"
#include "runtime/spacekit.h"

namespace {

using nuvra::spaces::not_implemented;

nuvra::Task compute(py::object, py::object, py::object) {
  not_implemented();
  co_return py::none();
}

template <class F>
py::object abstract_method(py::module_& m, const char* name, std::vector<std::string> params, const char* doc, F body) {
  py::object fn = nuvra::function(nuvra::FunctionSpec{.name = name,
                                                      .qualname = std::string("PerceptorImpl.") + name,
                                                      .module = m,
                                                      .params = std::move(params),
                                                      .doc = doc},
                                  std::move(body));
  return nuvra::import("abc", "abstractmethod")(fn);
}

py::object display_name(py::object self) {
  if (nuvra::has_attr(self, "name")) return self.attr("name");
  return py::type::of(self).attr("__name__");
}

}  // namespace

NUVRA_MODULE(sightbody, m) {
  m.doc() = "The base class of perceptor implementations.";
  nuvra::Class(m, "PerceptorImpl", {nuvra::import("abc", "ABC")})
      .doc(
          "Base of every perceptor implementation: derive from it and supply compute and filtered_sensor_space."
          "")
      .init({"self"}, [](py::object) {})
      .attr("compute",
            abstract_method(m, "compute", {"self", "obs_spec", "obs"},
                            "Compute the return value for this perceptor based on the Sensor space", compute))
      .attr("filtered_sensor_space",
            abstract_method(m, "filtered_sensor_space", {"self", "obs"}, "Return the Sensor space part that is needed",
                            [](py::object, py::object) -> py::object { not_implemented(); }))
      .method("_get_name", {"self"}, display_name)
      .method("__str__", {"self"},
              [](py::object self) { return "Perceptor: " + nuvra::str_text(display_name(self)); })
      .method("__repr__", {"self"},
              [](py::object self) { return "Perceptor: " + nuvra::str_text(display_name(self)); })
      .method("__getstate__", {"self"}, [](py::object self) { return nuvra::attribute_state(self); })
      .method("__setstate__", {"self", "state"},
              [](py::object self, py::object state) { nuvra::merge_attribute_state(self, state); })
      .build();
}
