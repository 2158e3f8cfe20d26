// nuvra_core.orchestration.perceptor.sightchoices: PerceptorOptions, the options of one perceptor.
#include "runtime/module.h"

NUVRA_MODULE(sightchoices, m) {
  m.doc() = "The validated options of a perceptor.";
  nuvra::Model(m, "PerceptorOptions")
      .doc(
          "Where a perceptor's implementation lives when it does not come with the perceptor, and the spaces it "
          "works on.")
      .field("remote_address", "Optional[str]", "None")
      .field("sensor_space", "Optional[str]", "None")
      .field("action_space", "Optional[str]", "None")
      .build();
}
