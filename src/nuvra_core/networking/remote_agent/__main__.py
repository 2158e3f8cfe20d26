from nuvra_core.networking.remote_agent.hostdoor import main

raise SystemExit(main())
