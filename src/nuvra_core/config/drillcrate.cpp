// nuvra_core.config.drillcrate: simulators in Docker containers, with an optional registry login.
#include "runtime/module.h"
#include "runtime/secrets.h"

NUVRA_MODULE(drillcrate, m) {
  m.doc() = "The Docker target section and its registry login.";
  // The password is a secret: masked in repr, logs and dumps; revealed only for the container engine.
  nuvra::Model(m, "TrainerTargetDockerRegistryConfig")
      .doc("Login for a private image registry.")
      .field("username", "str")
      .field("password", "SecretStr")
      .field("url", "str")
      .field_serializer({"password"}, "plain", "_dump_password", {"self", "value", "info"},
                        [](py::object, py::object value, py::object info) { return nuvra::dump_secrets(value, info); })
      .build();
  nuvra::Model(m, "TrainerTargetDockerConfig")
      .doc("Simulators run in Docker containers from `image`.")
      .field("image", "str")
      .field("registry", "Optional[TrainerTargetDockerRegistryConfig]", "None")
      .field("protocol", "str", "'grpc'")
      .build();
}
