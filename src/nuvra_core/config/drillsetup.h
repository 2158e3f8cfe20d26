// The parts of nuvra_core.config.drillsetup, bound in this order by its module entry.
#pragma once

#include <pybind11/pybind11.h>

namespace drillsetup {
void init_target(pybind11::module_& m);    // TrainerTargetConfig and its time-outs
void init_trainer(pybind11::module_& m);   // TrainerConfig, flags, trainer, post-processing, resources
void init_learning(pybind11::module_& m);  // ModelConfig, LearningConfig, ModelIOConfig
void init_goals(pybind11::module_& m);     // goal schemas, CLSSchema, AgentImplDataSchema
}  // namespace drillsetup
