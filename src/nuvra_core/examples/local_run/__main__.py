from nuvra_core.examples.local_run.stopping import note_early_signals

note_early_signals()  # a Ctrl-C while the kit still loads is a stop like any other

from nuvra_core.examples.local_run.run import main  # noqa: E402

raise SystemExit(main())
