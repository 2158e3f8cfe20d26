"""A program may put the kit's spaces in place of Gymnasium's own classes, in every Gymnasium module
that names them: the kit's spaces keep Gymnasium's classes as their bases and work on.

Each row runs in a child process: a space that reached its own class through the substituted name
would recurse until the native stack overflows, which must fail the row, not the suite.
"""

import subprocess
import sys
import textwrap

import pytest

SUBSTITUTE = """
import sys
import numpy as np
import gymnasium.spaces as gym_spaces
from gymnasium.spaces import utils as gym_utils
import nuvra_core.spaces as kit

KINDS = ("Box", "Discrete", "MultiDiscrete", "MultiBinary", "Dict", "Tuple", "Text", "Sequence")
original = {name: getattr(gym_spaces, name) for name in KINDS}
replaced = 0
for module in list(sys.modules.values()):
    if not getattr(module, "__name__", "").startswith("gymnasium"):
        continue
    for name in KINDS:
        if getattr(module, name, None) is original[name]:
            setattr(module, name, getattr(kit, name))
            replaced += 1
assert gym_spaces.Box is kit.Box and replaced > len(KINDS)
"""

# (name, expression building the space with the substituted names, whether it has a flat form)
SPACES = [
    ("Box", "gym_spaces.Box(0, 1)", True),
    ("Box with shape", "gym_spaces.Box(low=-1.0, high=1.0, shape=(2, 3), dtype=np.float32)", True),
    ("Discrete", "gym_spaces.Discrete(4)", True),
    ("MultiDiscrete", "gym_spaces.MultiDiscrete([2, 3])", True),
    ("MultiBinary", "gym_spaces.MultiBinary(3)", True),
    ("Dict", "gym_spaces.Dict({'b': gym_spaces.Box(0, 1, (2,)), 'a': gym_spaces.Discrete(3)})", True),
    ("Dict by keywords", "gym_spaces.Dict(x=gym_spaces.Discrete(2), y=gym_spaces.MultiBinary(2))", True),
    ("Tuple", "gym_spaces.Tuple([gym_spaces.Discrete(2), gym_spaces.Dict({'x': gym_spaces.Box(0, 1)})])", True),
    ("Text", "gym_spaces.Text(max_length=5)", False),
    ("Sequence", "gym_spaces.Sequence(gym_spaces.Discrete(2))", False),
]


def run_child(source):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("expression,flat", [(e, f) for _, e, f in SPACES], ids=[n for n, _, _ in SPACES])
def test_kit_spaces_work_in_place_of_gymnasiums(expression, flat):
    source = SUBSTITUTE + textwrap.dedent(f"""
        space = {expression}
        assert isinstance(space, kit.Space) or type(space) is kit.Sequence, type(space)
        space.seed(3)
        sample = space.sample()
        assert space.contains(sample), sample
        assert sample in space
        if {flat}:
            flat = gym_utils.flatten(space, sample)
            flat_space = gym_utils.flatten_space(space)
            assert flat_space.contains(flat.astype(flat_space.dtype)), (flat, flat_space)
            assert gym_utils.unflatten(space, flat) in space
            assert len(space.flatten_sample(sample)) == space.flatten().shape[0]
        if hasattr(space, "to_json"):
            assert kit.from_json(space.to_json()) == space
        print("ok")
    """)
    result = run_child(source)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout[-2000:]}\n{result.stderr[-4000:]}"
    assert result.stdout.strip().endswith("ok")


def test_masked_box_sample_in_place_of_gymnasiums():
    # The kit's Box answers a mask of ones itself and hands any other mask to Gymnasium's Box.
    result = run_child(SUBSTITUTE + textwrap.dedent("""
        space = gym_spaces.Box(0, 1, (2,))
        assert space.sample(mask=np.ones(2, dtype=np.int8)) in space
        try:
            space.sample(mask=np.zeros(2, dtype=np.int8))
        except Exception as exc:
            assert not isinstance(exc, RecursionError), exc
        print("ok")
    """))
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stderr[-4000:]}"
