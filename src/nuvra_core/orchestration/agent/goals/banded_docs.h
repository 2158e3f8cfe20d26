// Docstrings of the goal kinds whose reward is the banded curve (approach and maintain).
#pragma once

#include "runtime/docstrings.h"

namespace goal_docs {
namespace py = pybind11;

inline void document_banded_goal(py::handle cls, const char* success, const char* can_terminate) {
  nuvra::document_methods(
      cls, {{"compute_reward",
             "The step's reward: -log10(e + 1e-9) / 8 for the squared error e between sensor value and target, "
             "plus `scale` while the value lies inside the band."},
            {"compute_success_criteria", success},
            {"can_terminate", can_terminate},
            {"compute_termination", "False: reaching the stop value or the stop steps does not end an episode here."},
            {"to_json", "The goal's JSON form: its kind, sensor, name, target, band and scale."},
            {"from_json", "A goal rebuilt from its JSON form (a dictionary)."}});
}

}  // namespace goal_docs
