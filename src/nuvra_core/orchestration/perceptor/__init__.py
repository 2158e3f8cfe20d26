from nuvra_core.orchestration.perceptor.perceptor import Perceptor, PerceptorSchema  # noqa: F401
from nuvra_core.orchestration.perceptor.sightbody import PerceptorImpl  # noqa: F401
from nuvra_core.orchestration.perceptor.sightchoices import PerceptorOptions  # noqa: F401
