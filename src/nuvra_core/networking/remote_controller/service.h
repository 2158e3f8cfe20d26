// The operations of the remote-controller protocol, shared by its client and server modules.
#pragma once

#include "runtime/hookservice.h"

namespace remote_controller {

inline const nuvra::HookService& service() {
  static const nuvra::HookService table{
      "brevantic.v1.RemoteController",
      "remote-controller",
      {
          {"make", "Make", {"remote_url", "version"}, false},
          {"reset", "Reset", {}, false},
          {"compute_action", "ComputeAction", {"transformed_sensors"}, true},
          {"compute_success_criteria", "ComputeSuccessCriteria", {"transformed_sensors", "action"}, true},
          {"compute_termination", "ComputeTermination", {"transformed_sensors", "action"}, true},
          {"transform_sensors", "TransformSensors", {"sensors", "action"}, true},
          {"filtered_sensor_space", "FilteredSensorSpace", {}, true},
          {"action_space_sample", "ActionSpaceSample", {}, true},
          {"step", "Step", {"action"}, true},
          {"close", "Close", {}, false},
      }};
  return table;
}

}  // namespace remote_controller
