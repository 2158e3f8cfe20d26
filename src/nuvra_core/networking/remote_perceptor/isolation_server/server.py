"""The remote-perceptor isolation server: a perceptor plug-in fetched on make(remote_url) and served
over the remote-perceptor protocol; perceive runs the plug-in's compute(obs_spec, obs).

Run as a program it serves until SIGTERM or SIGINT (calls in flight cancelled; a second signal, or a
stop longer than 5 s, ends it naming the hook still running):
    python server.py --host 0.0.0.0 --port 1707 [--protocol grpc]
Imported (make_in_process), it only defines IsolationServer.
"""

import asyncio

from nuvra_core.networking.remote_perceptor.hostnative import ServerNuvra
from nuvra_core.networking.remote_perceptor.server import serve
from nuvra_core.networking.sim.server import server_options
from nuvra_core.utils import addonkit


class IsolationServer(ServerNuvra):
    def __init__(self):
        self.module = None
        self.remote_url = None
        self.impl_cls = None
        self.instance = None

    async def make(self, remote_url):
        module, cls, deps, instance = await addonkit._instance_from_url(remote_url)
        # Only a whole load replaces the perceptor being served; the one it replaces is taken back.
        replaced, self.module = self.module, module
        self.remote_url, self.impl_cls, self.instance = remote_url, cls, instance
        if replaced is not None and replaced is not module:
            addonkit._discard_plugin(replaced)

    def _loaded(self):
        if self.instance is None:
            raise RuntimeError("No perceptor loaded: call make(remote_url) first")
        return self.instance

    async def reset(self):
        self._loaded()
        self.instance = self.impl_cls()

    async def perceive(self, obs_spec, obs):
        return await self._loaded().compute(obs_spec, obs)


def main(argv=None) -> int:
    args = server_options("python server.py", "Serve the remote-perceptor isolation server (a perceptor plug-in fetched on make(remote_url)) until SIGTERM or SIGINT.", "0.0.0.0", 1707, argv)
    if args is None:
        return 2
    asyncio.run(serve(IsolationServer(), args.host, args.port, args.protocol))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
