from nuvra_core.networking.remote_controller.targets.farhelmcrate import RemoteControllerDocker
from nuvra_core.networking.remote_controller.targets.farhelmpod import RemoteControllerKubernetes

__all__ = ["RemoteControllerDocker", "RemoteControllerKubernetes"]
