// shapekit: the enriched observation space (simulator sensors, mapped sensors, perceptor
// outputs and agent outputs, each under its name).
#include "nuvra_core/utils/shapekit.h"
#include "runtime/argcheck.h"
#include "runtime/spacekit.h"

namespace shapekit {
namespace {

bool holds(py::handle space, py::handle key) { return space.attr("spaces").contains(key); }

nuvra::Task perceptor_space(py::object perceptors, py::object spec) {
  nuvra::require_list(perceptors, "perceptors");
  py::dict spaces;
  // The list may change while a perceptor runs: walk what it held at the call.
  const py::tuple held = nuvra::spaces::snapshot(perceptors);
  for (auto perceptor : held) {
    py::object p = py::reinterpret_borrow<py::object>(perceptor);
    py::object output = co_await perceive_or_compute(p, spec, spec.attr("sample")());
    for (auto kv : output.attr("items")()) {
      py::object key = kv[py::int_(0)];
      if (spaces.contains(key))
        nuvra::spaces::plain_error("Perceptor " + nuvra::str_text(perceptor_name(p)) + " has a key " +
                                   nuvra::str_text(key) + " that already exists in the sensor space dictionary! " +
                                   nuvra::str_text(spaces));
      spaces[key] = infer_space(kv[py::int_(1)]);
    }
  }
  co_return spaces;
}

bool callable_attr(py::handle obj, const char* name) {
  return nuvra::has_attr(obj, name) && PyCallable_Check(obj.attr(name).ptr());
}

nuvra::Task executed_space(py::object processor, py::object spec) {
  py::object result = co_await processor.attr("_execute")(spec.attr("sample")());
  co_return infer_space(result);
}

nuvra::Task agent_space(py::object processor, py::object spec) {
  if (callable_attr(processor, "get_action_space")) co_return processor.attr("get_action_space")();
  if (callable_attr(processor, "_execute")) co_return co_await executed_space(processor, spec);
  bool fallback = false;
  py::object space;
  try {
    space = processor.attr("get_action_space")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError)) throw;
    fallback = true;
  }
  if (fallback) space = co_await executed_space(processor, spec);
  co_return space;
}

nuvra::Task get_nuvra_space_info(py::object spec, py::object sensors, py::object perceptors, py::object processors) {
  nuvra::require_list(sensors, "sensors");
  nuvra::require_list(perceptors, "perceptors");
  nuvra::require_list(processors, "agent_processors");
  py::object dict_cls = nuvra::import("nuvra_core.spaces", "Dict");
  py::object enriched = dict_cls(py::dict());
  py::list unmapped, mapped;
  const py::tuple all_sensors = nuvra::spaces::snapshot(sensors);  // has_lambda() may change the list
  for (auto s : all_sensors)
    if (!nuvra::truth(s.attr("has_lambda")())) unmapped.append(s);
  if (py::len(unmapped) > 0) enriched = spec.attr("convert_to_nuvra_space")(unmapped);
  for (auto s : all_sensors)
    if (nuvra::truth(s.attr("has_lambda")())) mapped.append(s);
  for (auto s : mapped) {
    py::object value = sensor_to_array(s.attr("sense")(spec.attr("sample")()));
    py::object name = s.attr("name");
    if (holds(enriched, name))
      nuvra::spaces::plain_error("Sensor " + nuvra::str_text(name) +
                                 " already exists in the nuvra_space dictionary!");
    enriched[name] = infer_space(value);
  }
  py::object outputs = co_await perceptor_space(perceptors, enriched);
  for (const auto& [key, space] : nuvra::spaces::entries(outputs)) {
    if (holds(enriched, key))
      nuvra::spaces::plain_error("Perceptor " + nuvra::str_text(key) +
                                 " already exists in the nuvra_space dictionary!");
    enriched[key] = space;
  }
  const py::tuple held = nuvra::spaces::snapshot(processors);
  for (auto p : held) {
    py::object processor = py::reinterpret_borrow<py::object>(p);
    py::object name = processor.attr("get_agent_name")();
    py::object space = co_await agent_space(processor, spec);
    enriched[name] = space;
  }
  co_return enriched;
}

}  // namespace

void init_enriched(py::module_& m) {
  nuvra::def(m, "get_nuvra_space_info", {"sensor_space_spec", "sensors", "perceptors", "agent_processors"},
             get_nuvra_space_info,
             "The observation space of an agent: simulator sensors, mapped sensors, perceptor and agent outputs.");
  nuvra::def(m, "_get_perceptor_space", {"perceptors", "sensor_space_spec"}, perceptor_space,
             "The inferred space of each perceptor output key.");
}

}  // namespace shapekit
