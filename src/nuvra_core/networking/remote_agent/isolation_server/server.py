"""The remote-agent isolation server: a teacher plug-in fetched on make() and served over the
remote-agent protocol.

Run as a program it serves until SIGTERM or SIGINT:
    python server.py --host 0.0.0.0 --port 1706 [--protocol grpc]
Imported (make_in_process), it only defines IsolationServer.
"""

import argparse
import asyncio

from nuvra_core.networking.remote_agent.isolation_server.hostbody import ServerImpl
from nuvra_core.networking.remote_agent.server import serve


class IsolationServer(ServerImpl):
    """The plug-in-fetching remote agent, defined here so a path to this file names it."""


def main(argv=None):
    parser = argparse.ArgumentParser(description="Serve the remote-agent isolation server.")
    parser.add_argument("--host", default="0.0.0.0")
    parser.add_argument("--port", type=int, default=1706)
    parser.add_argument("--protocol", choices=("grpc", "http"), default="grpc")
    args = parser.parse_args(argv)
    asyncio.run(serve(IsolationServer, args.host, args.port, args.protocol))


if __name__ == "__main__":
    main()
