from nuvra_core.networking.targets.crateberth import BaseDockerTarget
from nuvra_core.networking.targets.podberth import BaseKuberenetesTarget

__all__ = ["BaseDockerTarget", "BaseKuberenetesTarget"]
