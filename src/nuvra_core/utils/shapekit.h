// The parts of nuvra_core.utils.shapekit, each bound by its own init function.
#pragma once

#include "runtime/module.h"
#include "runtime/spacekit.h"

namespace shapekit {

// Value-to-space inference and sensor-value conversion (used by the other parts too).
py::object infer_space(py::handle value);
py::object sensor_to_array(py::handle value);
py::object make_np_array(py::handle value, py::handle dtype);
py::dict give_dimensions(py::handle values);

// int(value) as the host converts it (spaces::to_int); an int beyond 64 bits is refused naming `argument`.
inline int64_t host_int(py::handle value, const char* argument) {
  if (PyLong_Check(value.ptr())) return nuvra::int_argument<int64_t>(value, argument);
  return nuvra::spaces::to_int(value);
}

// perceptor.perceive(spec, values); on an ordinary error, compute(spec, values) when it has one.
nuvra::Task perceive_or_compute(py::object perceptor, py::object spec, py::object values);
// The perceptor's get_name(), or its text.
py::object perceptor_name(py::handle perceptor);

void init_inference(py::module_& m);
void init_enriched(py::module_& m);
void init_sensors(py::module_& m);
void init_filters(py::module_& m);
void init_actions(py::module_& m);
void init_masks(py::module_& m);

}  // namespace shapekit
