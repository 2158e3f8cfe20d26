// nuvra_core.metrics.gaugesetup: the metrics settings of a run.
#include "runtime/module.h"

NUVRA_MODULE(gaugesetup, m) {
  m.doc() = "Metrics settings.";
  nuvra::Model(m, "MetricsConfig")
      .doc("How often metrics are logged.")
      .field("log_every_x_steps", "int", "500")
      .staticmethod("create", {"config: Union[Dict[str, Any], 'MetricsConfig', None]"},
                    [m](py::object config) -> py::object {
                      py::object cls = m.attr("MetricsConfig");
                      if (py::isinstance(config, cls)) return config;
                      if (py::isinstance(config, nuvra::import("collections.abc", "Mapping")))
                        return cls.attr("model_validate")(config);
                      return cls();
                    })
      .build();
}
