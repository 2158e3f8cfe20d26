from nuvra_core.examples.local_run.run import main

raise SystemExit(main())
