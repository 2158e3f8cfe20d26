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

  # telemetry, sensors, perceptors, scenarios

  # spaces and space utilities
  "nuvra_core.spaces.space|src/nuvra_core/spaces/space.cpp"
  "nuvra_core.spaces.discrete|src/nuvra_core/spaces/discrete.cpp"
  "nuvra_core.spaces.pickvector|src/nuvra_core/spaces/pickvector.cpp"
  "nuvra_core.spaces.flagvector|src/nuvra_core/spaces/flagvector.cpp"
  "nuvra_core.spaces.dict|src/nuvra_core/spaces/dict.cpp"
  "nuvra_core.spaces.sequence|src/nuvra_core/spaces/sequence.cpp"
  "nuvra_core.spaces.box|src/nuvra_core/spaces/box.cpp"
  "nuvra_core.spaces.tuple|src/nuvra_core/spaces/tuple.cpp"
  "nuvra_core.spaces.text|src/nuvra_core/spaces/text.cpp"
  "nuvra_core.spaces.convert|src/nuvra_core/spaces/convert.cpp"
  "nuvra_core.utils.probekit|src/nuvra_core/utils/probekit.cpp"
  "nuvra_core.utils.shapekit|src/nuvra_core/utils/shapekit.cpp,src/nuvra_core/utils/shapekit_enriched.cpp,src/nuvra_core/utils/shapekit_sensors.cpp,src/nuvra_core/utils/shapekit_filters.cpp,src/nuvra_core/utils/shapekit_actions.cpp,src/nuvra_core/utils/shapekit_masks.cpp"
  "nuvra_core.utils.shapetool|src/nuvra_core/utils/shapetool.cpp"

)

foreach(row IN LISTS NUVRA_MODULES)
  string(REPLACE "|" ";" fields "${row}")
  list(POP_FRONT fields import_path)
  string(REPLACE "," ";" sources "${fields}")
  nuvra_add_module(${import_path} ${sources})
endforeach()
