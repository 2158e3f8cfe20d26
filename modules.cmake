# The deliverables, one row each: "import.path|source.cpp[,more.cpp][|O3]". O3 compiles a module at
# -O3 rather than -O2: those that compile a hot core of src/runtime/core/, and those whose benchmark
# ran measurably slower at -O2 (bench/builds.py against an -O3 build: _testing, spaces.dict, and
# the event nodes' tidecore, brainrelay and sightrelay).
set(NUVRA_MODULES
  # runtime and platform layer
  "nuvra_core._native|src/runtime/native_module.cpp"
  "nuvra_core._testing|src/nuvra_core/_testing.cpp|O3"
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
  "nuvra_core.utils.foldmap|src/nuvra_core/utils/foldmap.cpp"
  "nuvra_core.utils.hushkit|src/nuvra_core/utils/hushkit.cpp"
  "nuvra_core.utils.routekit|src/nuvra_core/utils/routekit.cpp"
  "nuvra_core.utils.needskit|src/nuvra_core/utils/needskit.cpp"
  "nuvra_core.utils.trialkit|src/nuvra_core/utils/trialkit.cpp"
  "nuvra_core.utils.debug|src/nuvra_core/utils/debug.cpp,src/nuvra_core/utils/debug_versions.cpp,src/nuvra_core/utils/debug_report.cpp"
  "nuvra_core.decorators.faultnet|src/nuvra_core/decorators/faultnet.cpp"
  "nuvra_core.decorators.ensure_is_initialized|src/nuvra_core/decorators/ensure_is_initialized.cpp"

  # configuration models
  "nuvra_core.drillkinds|src/nuvra_core/drillkinds.cpp"
  "nuvra_core.config.drillhere|src/nuvra_core/config/drillhere.cpp"
  "nuvra_core.config.drillcrate|src/nuvra_core/config/drillcrate.cpp"
  "nuvra_core.config.drillpod|src/nuvra_core/config/drillpod.cpp"
  "nuvra_core.config.drillpodbatch|src/nuvra_core/config/drillpodbatch.cpp"
  "nuvra_core.config.drillnative|src/nuvra_core/config/drillnative.cpp"
  "nuvra_core.config.drillmilieu|src/nuvra_core/config/drillmilieu.cpp"
  "nuvra_core.config.drillsecond|src/nuvra_core/config/drillsecond.cpp"
  "nuvra_core.config.drillsetup|src/nuvra_core/config/drillsetup.cpp,src/nuvra_core/config/drillsetup_target.cpp,src/nuvra_core/config/drillsetup_trainer.cpp,src/nuvra_core/config/drillsetup_learning.cpp,src/nuvra_core/config/drillsetup_goals.cpp"
  "nuvra_core.config.brainkind|src/nuvra_core/config/brainkind.cpp"
  "nuvra_core.config.brainsetup|src/nuvra_core/config/brainsetup.cpp,src/nuvra_core/config/brainsetup_records.cpp"
  "nuvra_core.config.setupkit|src/nuvra_core/config/setupkit.cpp"
  "nuvra_core.networking.remote_controller.callersetup|src/nuvra_core/networking/remote_controller/callersetup.cpp"
  "nuvra_core.utils.firstgenshim|src/nuvra_core/utils/firstgenshim.cpp"
  "nuvra_core.metrics.gaugesetup|src/nuvra_core/metrics/gaugesetup.cpp"

  # network utilities
  "nuvra_core.networking.wirekit|src/nuvra_core/networking/wirekit.cpp,src/nuvra_core/networking/wirekit_ports.cpp,src/nuvra_core/networking/wirekit_urls.cpp,src/nuvra_core/networking/wirekit_download.cpp,src/nuvra_core/networking/wirekit_archive.cpp,src/nuvra_core/networking/wirekit_install.cpp"
  "nuvra_core.networking.hypertool|src/nuvra_core/networking/hypertool.cpp"
  "nuvra_core.networking.phaselist|src/nuvra_core/networking/phaselist.cpp"
  "nuvra_core.networking.exception|src/nuvra_core/networking/exception.cpp"
  "nuvra_core.networking.grpc|src/nuvra_core/networking/grpc.cpp"

  # plug-ins and scaffolding
  "nuvra_core.utils.faraddonneeds|src/nuvra_core/utils/faraddonneeds.cpp"
  "nuvra_core.utils.oldpathmend|src/nuvra_core/utils/oldpathmend.cpp"
  "nuvra_core.utils.addonkit|src/nuvra_core/utils/addonkit.cpp,src/nuvra_core/utils/addonkit_manifest.cpp,src/nuvra_core/utils/addonkit_validate.cpp,src/nuvra_core/utils/addonkit_package.cpp,src/nuvra_core/utils/addonkit_load.cpp,src/nuvra_core/utils/addonkit_copies.cpp,src/nuvra_core/utils/addonkit_fetch.cpp,src/nuvra_core/utils/addonkit_venv.cpp,src/nuvra_core/utils/addonkit_store.cpp,src/nuvra_core/utils/addonkit_needs.cpp"
  "nuvra_core.utils.unitkit|src/nuvra_core/utils/unitkit.cpp"

  # serialization
  "nuvra_core.networking.serializer|src/nuvra_core/networking/serializer.cpp|O3"
  "nuvra_core.networking.deserializer|src/nuvra_core/networking/deserializer.cpp|O3"
  "nuvra_core.networking.unpackarena|src/nuvra_core/networking/unpackarena.cpp|O3"
  "nuvra_core.networking.textpacker|src/nuvra_core/networking/textpacker.cpp"
  "nuvra_core.networking.notewriter|src/nuvra_core/networking/notewriter.cpp"
  "nuvra_core.networking.remote_agent.textunpacker|src/nuvra_core/networking/remote_agent/textunpacker.cpp"
  "nuvra_core.networking.textunpacker|src/nuvra_core/networking/textunpacker.cpp"

  # telemetry, sensors, perceptors, scenarios
  "nuvra_core.orchestration.sensors.evenprobe|src/nuvra_core/orchestration/sensors/evenprobe.cpp|O3"
  "nuvra_core.orchestration.sensors.sensor|src/nuvra_core/orchestration/sensors/sensor.cpp"
  "nuvra_core.orchestration.scenario.knobspec|src/nuvra_core/orchestration/scenario/knobspec.cpp"
  "nuvra_core.orchestration.scenario.scenario|src/nuvra_core/orchestration/scenario/scenario.cpp"
  "nuvra_core.singletons.telemetry|src/nuvra_core/singletons/telemetry.cpp"
  "nuvra_core.singletons.pulseledger|src/nuvra_core/singletons/pulseledger.cpp,src/nuvra_core/singletons/pulseledger_connect.cpp,src/nuvra_core/singletons/pulseledger_threads.cpp"
  "nuvra_core.orchestration.perceptor.sightbody|src/nuvra_core/orchestration/perceptor/sightbody.cpp"
  "nuvra_core.orchestration.perceptor.sightchoices|src/nuvra_core/orchestration/perceptor/sightchoices.cpp"
  "nuvra_core.orchestration.perceptor.perceptor|src/nuvra_core/orchestration/perceptor/perceptor.cpp"

  # spaces and space utilities
  "nuvra_core.spaces.space|src/nuvra_core/spaces/space.cpp"
  "nuvra_core.spaces.discrete|src/nuvra_core/spaces/discrete.cpp|O3"
  "nuvra_core.spaces.pickvector|src/nuvra_core/spaces/pickvector.cpp|O3"
  "nuvra_core.spaces.flagvector|src/nuvra_core/spaces/flagvector.cpp"
  "nuvra_core.spaces.dict|src/nuvra_core/spaces/dict.cpp|O3"
  "nuvra_core.spaces.sequence|src/nuvra_core/spaces/sequence.cpp"
  "nuvra_core.spaces.box|src/nuvra_core/spaces/box.cpp"
  "nuvra_core.spaces.tuple|src/nuvra_core/spaces/tuple.cpp"
  "nuvra_core.spaces.text|src/nuvra_core/spaces/text.cpp"
  "nuvra_core.spaces.convert|src/nuvra_core/spaces/convert.cpp"
  "nuvra_core.utils.probekit|src/nuvra_core/utils/probekit.cpp"
  "nuvra_core.utils.shapekit|src/nuvra_core/utils/shapekit.cpp,src/nuvra_core/utils/shapekit_enriched.cpp,src/nuvra_core/utils/shapekit_sensors.cpp,src/nuvra_core/utils/shapekit_filters.cpp,src/nuvra_core/utils/shapekit_actions.cpp,src/nuvra_core/utils/shapekit_masks.cpp|O3"
  "nuvra_core.utils.shapetool|src/nuvra_core/utils/shapetool.cpp"

  # agents
  "nuvra_core.orchestration.agent.tutorbrain|src/nuvra_core/orchestration/agent/tutorbrain.cpp"
  "nuvra_core.orchestration.agent.crafttutor|src/nuvra_core/orchestration/agent/crafttutor.cpp"
  "nuvra_core.orchestration.agent.helmbrain|src/nuvra_core/orchestration/agent/helmbrain.cpp"
  "nuvra_core.orchestration.agent.mentorbrain|src/nuvra_core/orchestration/agent/mentorbrain.cpp"
  "nuvra_core.orchestration.agent.tutorscript|src/nuvra_core/orchestration/agent/tutorscript.cpp"
  "nuvra_core.orchestration.agent.agent|src/nuvra_core/orchestration/agent/agent.cpp"
  "nuvra_core.orchestration.agent.helmscript|src/nuvra_core/orchestration/agent/helmscript.cpp"
  "nuvra_core.orchestration.agent.mentorscript|src/nuvra_core/orchestration/agent/mentorscript.cpp"
  "nuvra_core.orchestration.agent.squadset|src/nuvra_core/orchestration/agent/squadset.cpp"
  "nuvra_core.orchestration.agent.batonhand|src/nuvra_core/orchestration/agent/batonhand.cpp,src/nuvra_core/orchestration/agent/batonhand_json.cpp"
  "nuvra_core.orchestration.agent.farbrainstub|src/nuvra_core/orchestration/agent/farbrainstub.cpp"
  "nuvra_core.utils.vetkit|src/nuvra_core/utils/vetkit.cpp"

  # goals
  "nuvra_core.orchestration.agent.goals.goal|src/nuvra_core/orchestration/agent/goals/goal.cpp"
  "nuvra_core.orchestration.agent.goals.nearaim|src/nuvra_core/orchestration/agent/goals/nearaim.cpp"
  "nuvra_core.orchestration.agent.goals.holdaim|src/nuvra_core/orchestration/agent/goals/holdaim.cpp"
  "nuvra_core.orchestration.agent.goals.shunaim|src/nuvra_core/orchestration/agent/goals/shunaim.cpp"
  "nuvra_core.orchestration.agent.goals.highaim|src/nuvra_core/orchestration/agent/goals/highaim.cpp"
  "nuvra_core.orchestration.agent.goals.lowaim|src/nuvra_core/orchestration/agent/goals/lowaim.cpp"
  "nuvra_core.orchestration.agent.goals.aimheading|src/nuvra_core/orchestration/agent/goals/aimheading.cpp"
  "nuvra_core.orchestration.agent.goals.choiraim|src/nuvra_core/orchestration/agent/goals/choiraim.cpp"
  "nuvra_core.orchestration.agent.goals.utils|src/nuvra_core/orchestration/agent/goals/utils.cpp"

  # coordinated agents
  "nuvra_core.orchestration.agent.choirbrain.choirset|src/nuvra_core/orchestration/agent/choirbrain/choirset.cpp,src/nuvra_core/orchestration/agent/choirbrain/choirset_spaces.cpp,src/nuvra_core/orchestration/agent/choirbrain/choirset_json.cpp"
  "nuvra_core.orchestration.agent.choirbrain.brainswarm|src/nuvra_core/orchestration/agent/choirbrain/brainswarm.cpp"
  "nuvra_core.orchestration.agent.choirbrain.choirbrain|src/nuvra_core/orchestration/agent/choirbrain/choirbrain.cpp"
  "nuvra_core.orchestration.agent.choirbrain.reader|src/nuvra_core/orchestration/agent/choirbrain/reader.cpp"

  # containers and processes
  "nuvra_core.utils.docker|src/nuvra_core/utils/docker.cpp,src/nuvra_core/utils/docker_engine.cpp,src/nuvra_core/utils/docker_images.cpp,src/nuvra_core/utils/docker_containers.cpp,src/nuvra_core/utils/docker_info.cpp,src/nuvra_core/utils/docker_sims.cpp"
  "nuvra_core.utils.crateledger|src/nuvra_core/utils/crateledger.cpp"
  "nuvra_core.networking.cratemarket|src/nuvra_core/networking/cratemarket.cpp"
  "nuvra_core.networking.farcrate|src/nuvra_core/networking/farcrate.cpp"
  "nuvra_core.networking.podkit|src/nuvra_core/networking/podkit.cpp"
  "nuvra_core.networking.podstraightkit|src/nuvra_core/networking/podstraightkit.cpp"
  "nuvra_core.networking.childrunkit|src/nuvra_core/networking/childrunkit.cpp"

  # orchestration graph
  "nuvra_core.orchestration.orchestration|src/nuvra_core/orchestration/orchestration.cpp,src/nuvra_core/orchestration/orchestration_names.cpp,src/nuvra_core/orchestration/orchestration_graph.cpp,src/nuvra_core/orchestration/orchestration_draw.cpp,src/nuvra_core/orchestration/orchestration_json.cpp,src/nuvra_core/orchestration/orchestration_init.cpp,src/nuvra_core/orchestration/orchestration_tree.cpp,src/nuvra_core/orchestration/orchestration_local.cpp,src/nuvra_core/orchestration/orchestration_export.cpp,src/nuvra_core/orchestration/orchestration_package.cpp,src/nuvra_core/orchestration/orchestration_staging.cpp"

  # event streams
  "nuvra_core.networking.tidecore|src/nuvra_core/networking/tidecore.cpp,src/nuvra_core/networking/tidecore_connect.cpp,src/nuvra_core/networking/tidecore_entries.cpp,src/nuvra_core/networking/tidecore_workers.cpp,src/nuvra_core/networking/tidecore_loop.cpp|O3"
  "nuvra_core.networking.remote_historian.v2.ledgerrelay|src/nuvra_core/networking/remote_historian/v2/ledgerrelay.cpp,src/nuvra_core/networking/remote_historian/v2/ledgerrelay_rows.cpp,src/nuvra_core/networking/remote_historian/v2/ledgerrelay_digests.cpp,src/nuvra_core/networking/remote_historian/v2/ledgerrelay_room.cpp,src/nuvra_core/networking/remote_historian/v2/ledgerrelay_flush.cpp,src/nuvra_core/networking/remote_historian/v2/ledgerrelay_seen.cpp,src/nuvra_core/networking/remote_historian/v2/ledgerrelay_merge.cpp,src/nuvra_core/networking/remote_historian/v2/ledgerrelay_compact.cpp,src/nuvra_core/networking/remote_historian/v2/ledgerrelay_folders.cpp,src/nuvra_core/networking/remote_historian/v2/ledgerrelay_intake.cpp,src/nuvra_core/networking/remote_historian/v2/ledgerrelay_cycles.cpp,src/nuvra_core/networking/remote_historian/v2/ledgerrelay_loop.cpp,src/nuvra_core/networking/remote_historian/v2/ledgerrelay_pending.cpp,src/nuvra_core/networking/remote_historian/v2/ledgerrelay_append.cpp|O3"
  "nuvra_core.networking.tideclip|src/nuvra_core/networking/tideclip.cpp"
  "nuvra_core.networking.config.brainrelayframe|src/nuvra_core/networking/config/brainrelayframe.cpp"
  "nuvra_core.networking.remote_agent.v2.brainrelay|src/nuvra_core/networking/remote_agent/v2/brainrelay.cpp,src/nuvra_core/networking/remote_agent/v2/brainrelay_lanes.cpp,src/nuvra_core/networking/remote_agent/v2/brainrelay_dispatch.cpp,src/nuvra_core/networking/remote_agent/v2/brainrelay_update.cpp|O3"
  "nuvra_core.networking.boutcaller|src/nuvra_core/networking/boutcaller.cpp"

  # training targets
  "nuvra_core.networking.strategy|src/nuvra_core/networking/strategy.cpp"
  "nuvra_core.networking.targets.iodock|src/nuvra_core/networking/targets/iodock.cpp"
  "nuvra_core.networking.targets.secondberth|src/nuvra_core/networking/targets/secondberth.cpp"
  "nuvra_core.networking.targets.crateberth|src/nuvra_core/networking/targets/crateberth.cpp"
  "nuvra_core.networking.targets.podberth|src/nuvra_core/networking/targets/podberth.cpp"
  "nuvra_core.networking.drillscout|src/nuvra_core/networking/drillscout.cpp"

  # component targets
  "nuvra_core.networking.sim.targets.worldhere|src/nuvra_core/networking/sim/targets/worldhere.cpp"
  "nuvra_core.networking.sim.targets.worldcrate|src/nuvra_core/networking/sim/targets/worldcrate.cpp"
  "nuvra_core.networking.sim.targets.worldpod|src/nuvra_core/networking/sim/targets/worldpod.cpp"
  "nuvra_core.networking.remote_agent.targets.farbraincrate|src/nuvra_core/networking/remote_agent/targets/farbraincrate.cpp"
  "nuvra_core.networking.remote_agent.targets.farbrainpod|src/nuvra_core/networking/remote_agent/targets/farbrainpod.cpp"
  "nuvra_core.networking.remote_agent.targets.farbraintide|src/nuvra_core/networking/remote_agent/targets/farbraintide.cpp"
  "nuvra_core.networking.remote_perceptor.targets.farsightcrate|src/nuvra_core/networking/remote_perceptor/targets/farsightcrate.cpp"
  "nuvra_core.networking.remote_perceptor.targets.farsightpod|src/nuvra_core/networking/remote_perceptor/targets/farsightpod.cpp"
  "nuvra_core.networking.remote_controller.targets.farhelmcrate|src/nuvra_core/networking/remote_controller/targets/farhelmcrate.cpp"
  "nuvra_core.networking.remote_controller.targets.farhelmpod|src/nuvra_core/networking/remote_controller/targets/farhelmpod.cpp"

  # component servers
  "nuvra_core.networking.remote_agent.hostnative|src/nuvra_core/networking/remote_agent/hostnative.cpp"
  "nuvra_core.networking.remote_agent.hostroot|src/nuvra_core/networking/remote_agent/hostroot.cpp"
  "nuvra_core.networking.remote_agent.server|src/nuvra_core/networking/remote_agent/server.cpp"
  "nuvra_core.networking.remote_agent.client|src/nuvra_core/networking/remote_agent/client.cpp"
  "nuvra_core.networking.remote_agent.callerhatch|src/nuvra_core/networking/remote_agent/callerhatch.cpp"
  "nuvra_core.networking.remote_agent.hostdoor|src/nuvra_core/networking/remote_agent/hostdoor.cpp"
  "nuvra_core.networking.remote_agent.isolation_server.hostbody|src/nuvra_core/networking/remote_agent/isolation_server/hostbody.cpp"
  "nuvra_core.networking.sim.hostnative|src/nuvra_core/networking/sim/hostnative.cpp"
  "nuvra_core.networking.sim.server|src/nuvra_core/networking/sim/server.cpp|O3"
  "nuvra_core.networking.sim.client|src/nuvra_core/networking/sim/client.cpp|O3"
  "nuvra_core.networking.sim.v2.worldpart|src/nuvra_core/networking/sim/v2/worldpart.cpp"
  "nuvra_core.utils.worldjudge|src/nuvra_core/utils/worldjudge.cpp"
  "nuvra_core.networking.sim.v2.worldrelay|src/nuvra_core/networking/sim/v2/worldrelay.cpp,src/nuvra_core/networking/sim/v2/worldrelay_handlers.cpp"
  "nuvra_core.networking.sim.http.faultcatcher|src/nuvra_core/networking/sim/http/faultcatcher.cpp"
  "nuvra_core.networking.sim.worldhostkit|src/nuvra_core/networking/sim/worldhostkit.cpp"
  "nuvra_core.networking.sim.worldkit|src/nuvra_core/networking/sim/worldkit.cpp"
  "nuvra_core.networking.remote_perceptor.hostnative|src/nuvra_core/networking/remote_perceptor/hostnative.cpp"
  "nuvra_core.networking.remote_perceptor.client|src/nuvra_core/networking/remote_perceptor/client.cpp"
  "nuvra_core.networking.remote_perceptor.server|src/nuvra_core/networking/remote_perceptor/server.cpp"
  "nuvra_core.networking.remote_controller.hostnative|src/nuvra_core/networking/remote_controller/hostnative.cpp"
  "nuvra_core.networking.remote_controller.client|src/nuvra_core/networking/remote_controller/client.cpp"
  "nuvra_core.networking.remote_controller.server|src/nuvra_core/networking/remote_controller/server.cpp"
  "nuvra_core.networking.remote_agent.farbrainhostkit|src/nuvra_core/networking/remote_agent/farbrainhostkit.cpp"
  "nuvra_core.networking.remote_controller.farhelmhostkit|src/nuvra_core/networking/remote_controller/farhelmhostkit.cpp"
  "nuvra_core.networking.remote_perceptor.farsighthostkit|src/nuvra_core/networking/remote_perceptor/farsighthostkit.cpp"
  # perceptor and controller processing
  "nuvra_core.networking.remote_perceptor.v2.sightpart|src/nuvra_core/networking/remote_perceptor/v2/sightpart.cpp,src/nuvra_core/networking/remote_perceptor/v2/sightpart_ops.cpp"
  "nuvra_core.networking.remote_perceptor.v2.sightrelay|src/nuvra_core/networking/remote_perceptor/v2/sightrelay.cpp,src/nuvra_core/networking/remote_perceptor/v2/sightrelay_handlers.cpp|O3"
  "nuvra_core.networking.remote_controller.v2.helmrelay|src/nuvra_core/networking/remote_controller/v2/helmrelay.cpp"
  # remote policies
  "nuvra_core.networking.remote_policy.mindtide|src/nuvra_core/networking/remote_policy/mindtide.cpp,src/nuvra_core/networking/remote_policy/mindtide_model.cpp,src/nuvra_core/networking/remote_policy/mindtide_fetch.cpp,src/nuvra_core/networking/remote_policy/mindtide_loop.cpp,src/nuvra_core/networking/remote_policy/mindtide_streams.cpp,src/nuvra_core/networking/remote_policy/mindtide_batch.cpp,src/nuvra_core/networking/remote_policy/mindtide_lane.cpp|O3"
  "nuvra_core.networking.remote_policy.callersetup|src/nuvra_core/networking/remote_policy/callersetup.cpp"
  "nuvra_core.networking.remote_policy.callerhatch|src/nuvra_core/networking/remote_policy/callerhatch.cpp"
  "nuvra_core.networking.remote_policy.client|src/nuvra_core/networking/remote_policy/client.cpp"
  "nuvra_core.networking.remote_policy.mindwarden|src/nuvra_core/networking/remote_policy/mindwarden.cpp,src/nuvra_core/networking/remote_policy/mindwarden_bulk.cpp"


  # managers
  "nuvra_core.networking.watchdog|src/nuvra_core/networking/watchdog.cpp"
  "nuvra_core.networking.wardenroot|src/nuvra_core/networking/wardenroot.cpp,src/nuvra_core/networking/wardenroot_wait.cpp,src/nuvra_core/networking/wardenroot_life.cpp"
  "nuvra_core.networking.sim.worldwarden|src/nuvra_core/networking/sim/worldwarden.cpp"
  "nuvra_core.networking.remote_agent.farbrainwarden|src/nuvra_core/networking/remote_agent/farbrainwarden.cpp"
  "nuvra_core.networking.remote_controller.farhelmwarden|src/nuvra_core/networking/remote_controller/farhelmwarden.cpp"
  "nuvra_core.networking.remote_perceptor.farsightwarden|src/nuvra_core/networking/remote_perceptor/farsightwarden.cpp"
  "nuvra_core.networking.wirewarden|src/nuvra_core/networking/wirewarden.cpp"

  # trainer
  "nuvra_core.drillcore|src/nuvra_core/drillcore.cpp,src/nuvra_core/drillcore_console.cpp,src/nuvra_core/drillcore_startup.cpp,src/nuvra_core/drillcore_handoff.cpp"

)

foreach(row IN LISTS NUVRA_MODULES)
  string(REPLACE "|" ";" fields "${row}")
  list(POP_FRONT fields import_path)
  list(POP_FRONT fields sources)
  string(REPLACE "," ";" sources "${sources}")
  nuvra_add_module(${import_path} ${sources} ${fields})
endforeach()
