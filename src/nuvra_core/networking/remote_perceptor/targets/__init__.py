from nuvra_core.networking.remote_perceptor.targets.farsightcrate import RemotePerceptorDocker
from nuvra_core.networking.remote_perceptor.targets.farsightpod import RemotePerceptorKubernetes

__all__ = ["RemotePerceptorDocker", "RemotePerceptorKubernetes"]
