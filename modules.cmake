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
  "nuvra_core.networking.wirekit|src/nuvra_core/networking/wirekit.cpp,src/nuvra_core/networking/wirekit_ports.cpp,src/nuvra_core/networking/wirekit_urls.cpp,src/nuvra_core/networking/wirekit_download.cpp,src/nuvra_core/networking/wirekit_archive.cpp,src/nuvra_core/networking/wirekit_install.cpp"
  "nuvra_core.networking.hypertool|src/nuvra_core/networking/hypertool.cpp"
  "nuvra_core.networking.phaselist|src/nuvra_core/networking/phaselist.cpp"
  "nuvra_core.networking.exception|src/nuvra_core/networking/exception.cpp"
  "nuvra_core.networking.grpc|src/nuvra_core/networking/grpc.cpp"

  # plug-ins and scaffolding
  "nuvra_core.utils.faraddonneeds|src/nuvra_core/utils/faraddonneeds.cpp"

  # serialization

  # telemetry, sensors, perceptors, scenarios

  # spaces and space utilities

)

foreach(row IN LISTS NUVRA_MODULES)
  string(REPLACE "|" ";" fields "${row}")
  list(POP_FRONT fields import_path)
  string(REPLACE "," ";" sources "${fields}")
  nuvra_add_module(${import_path} ${sources})
endforeach()
