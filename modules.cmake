# The deliverables, one row each: "import.path|source.cpp[,more.cpp]".
set(NUVRA_MODULES
  # runtime and platform layer
  "nuvra_core._native|src/runtime/native_module.cpp"
  "nuvra_core._testing|src/nuvra_core/_testing.cpp"
  "nuvra_core.settings|src/nuvra_core/settings.cpp"
  "nuvra_core.utils.logger|src/nuvra_core/utils/logger.cpp"
  "nuvra_core.utils.coroutine|src/nuvra_core/utils/coroutine.cpp"
  "nuvra_core.schemas.formroot|src/nuvra_core/schemas/formroot.cpp"

  # core utilities
  "nuvra_core.utils.singleton|src/nuvra_core/utils/singleton.cpp"
  "nuvra_core.utils.dotbag|src/nuvra_core/utils/dotbag.cpp"
  "nuvra_core.utils.rankedbag|src/nuvra_core/utils/rankedbag.cpp"
  "nuvra_core.utils.loopkit|src/nuvra_core/utils/loopkit.cpp,src/nuvra_core/utils/loopkit_bridge.cpp,src/nuvra_core/utils/loopkit_relays.cpp"
  "nuvra_core.utils.faultkit|src/nuvra_core/utils/faultkit.cpp"

  # configuration models

  # network utilities
  "nuvra_core.networking.wirekit|src/nuvra_core/networking/wirekit.cpp,src/nuvra_core/networking/wirekit_ports.cpp"
  "nuvra_core.networking.hypertool|src/nuvra_core/networking/hypertool.cpp"
  "nuvra_core.networking.phaselist|src/nuvra_core/networking/phaselist.cpp"
  "nuvra_core.networking.exception|src/nuvra_core/networking/exception.cpp"
  "nuvra_core.networking.grpc|src/nuvra_core/networking/grpc.cpp"

  # plug-ins and scaffolding

  # serialization

  # telemetry, sensors, perceptors, scenarios
  "nuvra_core.orchestration.sensors.evenprobe|src/nuvra_core/orchestration/sensors/evenprobe.cpp"
  "nuvra_core.orchestration.sensors.sensor|src/nuvra_core/orchestration/sensors/sensor.cpp"
  "nuvra_core.orchestration.scenario.knobspec|src/nuvra_core/orchestration/scenario/knobspec.cpp"
  "nuvra_core.orchestration.scenario.scenario|src/nuvra_core/orchestration/scenario/scenario.cpp"

  # spaces and space utilities

)

foreach(row IN LISTS NUVRA_MODULES)
  string(REPLACE "|" ";" fields "${row}")
  list(POP_FRONT fields import_path)
  string(REPLACE "," ";" sources "${fields}")
  nuvra_add_module(${import_path} ${sources})
endforeach()
