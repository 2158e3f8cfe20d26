"""The agent node (EventAgentProcessor under EventBase.start()) as a child of this interpreter,
for tests that need processors of one group in separate processes and kill one by its pid.

``AgentNode(url, topics, consumer, hang=False)`` starts it; its lane component answers every step
with the action "act" at once, or, with ``hang``, never (a step stuck in the node). The claim
threshold comes from ``NUVRA_PENDING_CLAIM_IDLE_S`` in ``env``. ``kill()`` sends SIGKILL,
``stop()`` SIGTERM then SIGKILL, both to this child's pid alone.

Run as a script it is the child: ``agent_node.py <url> <input> <output> <group> <consumer> [hang]``.
"""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys

ACTION = ("act", {}, {}, 0.0, False, False, False)


class AgentNode:
    def __init__(self, url: str, topics: dict, consumer: str, hang: bool = False, env: dict | None = None):
        args = [sys.executable, __file__, url, topics["input_topic"], topics["output_topic"],
                topics["consumer_group"], consumer] + (["hang"] if hang else [])
        self.consumer = consumer
        self.process = subprocess.Popen(args, env={**os.environ, **(env or {})}, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def kill(self) -> None:
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait(10)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()


def _serve(url, input_topic, output_topic, group, consumer, hang):
    from nuvra_core.networking.config.brainrelayframe import AgentProcessorContext
    from nuvra_core.networking.remote_agent.v2.brainrelay import EventAgentProcessor

    class Lane:
        def __init__(self, context, observation_schema_bundle=None):
            self.policy = "fixed"

        async def init(self):
            pass

        async def compute_step(self, **kw):
            if hang:
                await asyncio.Event().wait()
            return ACTION

        def is_done(self):
            return False

    class Agent:
        def get_name(self):
            return "agent"

    async def main():
        context = AgentProcessorContext()
        context.agent = Agent()
        node = EventAgentProcessor(context, Lane, redis_url=url, input_topic=input_topic, output_topic=output_topic,
                                   consumer_group=group, consumer_name=consumer)
        await node.init()
        await node.start()

    asyncio.run(main())


if __name__ == "__main__":
    _serve(*sys.argv[1:6], hang=sys.argv[6:] == ["hang"])
