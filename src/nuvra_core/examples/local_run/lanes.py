"""The agent node's per-lane component of the local run: a policy that needs no training.

Each step the selector picks one of its two teachers by a seeded random choice and the chosen
teacher's hand-written controller gives the action; at the next answer that teacher's goal gives
the reward, success and termination of the observation its action led to. The component holds its policy from construction, so the agent node answers every
step of a lane at once.
"""

from __future__ import annotations

import random

# The demo simulator's actions and the readings the orchestration's sensors name.
LEFT, STAY, RIGHT = 0, 1, 2
SELECTION_WEIGHTS = {"advance": 0.6, "hold": 0.4}
HOLD_AT = 4.0


def controller(teacher: str, position: float) -> int:
    if teacher == "advance":
        return RIGHT
    if position < HOLD_AT - 0.5:
        return RIGHT
    return LEFT if position > HOLD_AT + 0.5 else STAY


def lane_component(seed: int):
    """The component class for one run: lanes draw their choices from `seed` and their lane number."""

    class HandWrittenLane:
        lanes = 0

        def __init__(self, context, observation_schema_bundle=None):
            self.context = context
            self.orchestration = context.orchestration
            self.selector = context.agent
            self.teachers = {name: self.orchestration.agents[name].get_impl_cls_instance() for name in SELECTION_WEIGHTS}
            self.policy = "hand-written controllers"
            self.rng = random.Random(seed * 1000 + HandWrittenLane.lanes)
            HandWrittenLane.lanes += 1
            self.done = False
            self.acting = None  # (teacher, action) of the step under way

        async def init(self):
            return None

        async def set_observation_schema_bundle(self, bundle):
            return None

        async def compute_step(self, sim_sensors, sim_reward, sim_terminated, truncated, info, previous_action,
                               episode_step):
            readings = sim_sensors["readings"]
            sensors = {"position": float(readings[0]), "steps": float(readings[1])}
            reward, success, terminated = 0.0, False, bool(sim_terminated)
            if self.acting is not None:
                # The teacher whose action led here judges where it led; a reset has no such step.
                name, action = self.acting
                goal = self.teachers[name]
                reward = float(await goal.compute_reward(sensors, action, sim_reward))
                success = bool(await goal.compute_success_criteria(sensors, action))
                terminated = terminated or bool(await goal.compute_termination(sensors, action))
            names = list(SELECTION_WEIGHTS)
            teacher = self.rng.choices(names, weights=[SELECTION_WEIGHTS[n] for n in names])[0]
            action = controller(teacher, sensors["position"])
            self.acting = (teacher, action)
            self.done = terminated or bool(truncated)
            return {"action": action, "sensors_filtered": sensors, "nuvra_obs": [sensors["position"], sensors["steps"]],
                    "teacher_reward": reward, "teacher_success": success, "teacher_terminated": terminated,
                    "truncated": bool(truncated), "top_orchestrator_action": teacher, "policy_action": action}

        async def reset(self):
            self.done = False
            self.acting = None

        def is_done(self):
            return self.done

        def get_name(self):
            return "hand-written-lane"

        def get_agent_name(self):
            return self.selector.get_name()

        def get_action_space(self):
            return None

        def get_agent_sensor_space(self):
            return None

        def get_brevantic_sensor_space(self):
            return None

        def get_teacher(self):
            return None

        def get_agent(self):
            return self.selector

    return HandWrittenLane
