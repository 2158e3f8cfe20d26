"""The kit's spaces."""

from gymnasium.spaces import Graph

from nuvra_core.spaces.space import Space
from nuvra_core.spaces.discrete import Discrete
from nuvra_core.spaces.pickvector import MultiDiscrete
from nuvra_core.spaces.flagvector import MultiBinary
from nuvra_core.spaces.dict import Dict
from nuvra_core.spaces.sequence import Sequence
from nuvra_core.spaces.box import Box
from nuvra_core.spaces.tuple import Tuple
from nuvra_core.spaces.text import Text
from nuvra_core.spaces.convert import convert_to_nuvra_space, from_json

__all__ = [
    "Box",
    "Dict",
    "Discrete",
    "Graph",
    "MultiBinary",
    "MultiDiscrete",
    "Sequence",
    "Space",
    "Text",
    "Tuple",
    "convert_to_nuvra_space",
    "from_json",
]
