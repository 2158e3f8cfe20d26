from nuvra_core.orchestration.agent.goals.choiraim import CoordinatedGoal
from nuvra_core.orchestration.agent.goals.highaim import MaximizeGoal
from nuvra_core.orchestration.agent.goals.holdaim import MaintainGoal
from nuvra_core.orchestration.agent.goals.lowaim import MinimizeGoal
from nuvra_core.orchestration.agent.goals.nearaim import ApproachGoal
from nuvra_core.orchestration.agent.goals.shunaim import AvoidGoal

__all__ = ["ApproachGoal", "AvoidGoal", "CoordinatedGoal", "MaintainGoal", "MaximizeGoal", "MinimizeGoal"]
