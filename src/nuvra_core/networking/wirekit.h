// The parts of nuvra_core.networking.wirekit, each bound by its own init function.
#pragma once

#include "runtime/module.h"

namespace wirekit {

inline const nuvra::Logger& log() {
  static const nuvra::Logger logger("nuvra_core.networking.wirekit");
  return logger;
}

void init_ports(py::module_& m);

}  // namespace wirekit
