// The operations of the remote-perceptor protocol, shared by its client and server modules.
#pragma once

#include "runtime/hookservice.h"

namespace remote_perceptor {

inline const nuvra::HookService& service() {
  static const nuvra::HookService table{
      "brevantic.v1.RemotePerceptor",
      "remote-perceptor",
      {
          {"make", "Make", {"remote_url"}, false},
          {"reset", "Reset", {}, false},
          {"perceive", "Perceive", {"obs_spec", "obs"}, true},
          {"action_space_sample", "ActionSpaceSample", {}, true},
          {"step", "Step", {"action"}, true},
          {"close", "Close", {}, false},
      }};
  return table;
}

}  // namespace remote_perceptor
