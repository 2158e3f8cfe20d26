from nuvra_core.networking.remote_perceptor.targets.farsightpod import RemotePerceptorKubernetes

__all__ = ["RemotePerceptorKubernetes"]
