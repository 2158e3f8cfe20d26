// The parts of nuvra_core.utils.shapekit, each bound by its own init function.
#pragma once

#include "runtime/module.h"

namespace shapekit {

// Value-to-space inference and sensor-value conversion (used by the other parts too).
py::object infer_space(py::handle value);
py::object sensor_to_array(py::handle value);
py::object make_np_array(py::handle value, py::handle dtype);
py::dict give_dimensions(py::handle values);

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
