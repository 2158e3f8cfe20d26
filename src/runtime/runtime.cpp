#include "runtime/module.h"

namespace nuvra {

void init_runtime() {
  static bool ready = false;
  if (ready) return;
  py::module_::import("nuvra_core._native");
  ready = true;
}

}  // namespace nuvra
