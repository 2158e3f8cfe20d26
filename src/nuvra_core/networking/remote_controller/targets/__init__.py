from nuvra_core.networking.remote_controller.targets.farhelmpod import RemoteControllerKubernetes

__all__ = ["RemoteControllerKubernetes"]
