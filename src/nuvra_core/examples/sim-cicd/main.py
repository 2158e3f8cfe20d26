"""Entry script of the sim-cicd image: serves the demo simulator on HOST:PORT over gRPC."""

import asyncio
import os

from module.sim import CicdSim
from nuvra_core.networking.sim.server import serve

if __name__ == "__main__":
    host = os.environ.get("HOST", "0.0.0.0")
    port = int(os.environ.get("PORT", "1337"))
    # Says where it listens once bound; a port in use ends it in one line, exit 2.
    asyncio.run(serve(CicdSim(), host, port, "grpc", name="sim-cicd"))
