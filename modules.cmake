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

  # configuration models

  # network utilities

  # plug-ins and scaffolding

  # serialization
  "nuvra_core.networking.serializer|src/nuvra_core/networking/serializer.cpp"
  "nuvra_core.networking.deserializer|src/nuvra_core/networking/deserializer.cpp"
  "nuvra_core.networking.unpackarena|src/nuvra_core/networking/unpackarena.cpp"
  "nuvra_core.networking.textpacker|src/nuvra_core/networking/textpacker.cpp"
  "nuvra_core.networking.notewriter|src/nuvra_core/networking/notewriter.cpp"
  "nuvra_core.networking.remote_agent.textunpacker|src/nuvra_core/networking/remote_agent/textunpacker.cpp"
  "nuvra_core.networking.textunpacker|src/nuvra_core/networking/textunpacker.cpp"

  # telemetry, sensors, perceptors, scenarios

  # spaces and space utilities

)

foreach(row IN LISTS NUVRA_MODULES)
  string(REPLACE "|" ";" fields "${row}")
  list(POP_FRONT fields import_path)
  string(REPLACE "," ";" sources "${fields}")
  nuvra_add_module(${import_path} ${sources})
endforeach()
