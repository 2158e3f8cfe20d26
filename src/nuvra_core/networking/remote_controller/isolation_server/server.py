"""The remote-controller isolation server: a controller plug-in fetched on make(remote_url, version) and
served over the remote-controller protocol, each hook forwarded to the plug-in's instance.

Run as a program it serves until SIGTERM or SIGINT (calls in flight cancelled; a second signal, or a
stop longer than 5 s, ends it naming the hook still running):
    python server.py --host 0.0.0.0 --port 1708 [--protocol grpc]
Imported (make_in_process), it only defines IsolationServer.
"""

import asyncio

from nuvra_core.networking.remote_controller.hostnative import ServerNuvra
from nuvra_core.networking.remote_controller.server import serve
from nuvra_core.networking.sim.server import server_options
from nuvra_core.utils import addonkit


class IsolationServer(ServerNuvra):
    def __init__(self):
        self.module = None
        self.remote_url = None
        self.version = None
        self.instance = None

    async def make(self, remote_url, version):
        module, cls, deps, instance = await addonkit._instance_from_url(remote_url)
        # Only a whole load replaces the controller being served; the one it replaces is taken back.
        replaced, self.module = self.module, module
        self.remote_url, self.version, self.instance = remote_url, version, instance
        if replaced is not None and replaced is not module:
            addonkit._discard_plugin(replaced)

    def _loaded(self):
        if self.instance is None:
            raise RuntimeError("No controller loaded: call make(remote_url, version) first")
        return self.instance

    async def reset(self):
        reset = getattr(self._loaded(), "reset", None)
        if reset is not None:
            await reset()

    # The controller interface's compute_action takes the last action too; the protocol sends none.
    async def compute_action(self, transformed_sensors):
        return await self._loaded().compute_action(transformed_sensors, None)

    async def compute_success_criteria(self, transformed_sensors, action):
        return await self._loaded().compute_success_criteria(transformed_sensors, action)

    async def compute_termination(self, transformed_sensors, action):
        return await self._loaded().compute_termination(transformed_sensors, action)

    # The interface's transform_sensors takes the sensors alone.
    async def transform_sensors(self, sensors, action):
        return await self._loaded().transform_sensors(sensors)

    async def filtered_sensor_space(self):
        return await self._loaded().filtered_sensor_space()


def main(argv=None) -> int:
    args = server_options("python server.py", "Serve the remote-controller isolation server (a controller plug-in fetched on make(remote_url, version)) until SIGTERM or SIGINT.", "0.0.0.0", 1708, argv)
    if args is None:
        return 2
    asyncio.run(serve(IsolationServer(), args.host, args.port, args.protocol))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
