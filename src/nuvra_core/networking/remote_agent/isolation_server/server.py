"""The remote-agent isolation server: a teacher plug-in fetched on make() and served over the
remote-agent protocol.

Run as a program it serves until SIGTERM or SIGINT:
    python server.py --host 0.0.0.0 --port 1706 [--protocol grpc]
Imported (make_in_process), it only defines IsolationServer.
"""

import asyncio

from nuvra_core.networking.remote_agent.isolation_server.hostbody import ServerImpl
from nuvra_core.networking.remote_agent.server import serve
from nuvra_core.networking.sim.server import server_options


class IsolationServer(ServerImpl):
    """The plug-in-fetching remote agent, defined here so a path to this file names it."""


def main(argv=None) -> int:
    args = server_options("python server.py", "Serve the remote-agent isolation server (a teacher plug-in fetched on make()) until SIGTERM or SIGINT.", "0.0.0.0", 1706, argv)
    if args is None:
        return 2
    asyncio.run(serve(IsolationServer, args.host, args.port, args.protocol))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
