"""Per-step space work against Gymnasium's own (and NumPy where Gymnasium has no such operation).

Prints, for each space and operation, the kit's time divided by the baseline's, measured in one run.
"""

import timeit

import numpy as np
from gymnasium.spaces import utils

from nuvra_core import spaces
from nuvra_core.utils import shapekit

REPEATS = 7


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=REPEATS)) / number


def ratio(kit, base, number=20000):
    return best(kit, number) / best(base, number)


def numpy_fit(space, mask):
    """A NumPy implementation of fitting a flat mask to each kind's structure."""
    if isinstance(space, spaces.Discrete):
        return np.asarray(mask, dtype=np.int8).reshape(int(space.n))
    if isinstance(space, spaces.MultiDiscrete):
        flat = np.asarray(mask, dtype=np.int8).reshape(-1)
        return tuple(np.split(flat, np.cumsum(space.nvec)[:-1]))
    return np.asarray(mask, dtype=np.int8).reshape(-1)


def numpy_combine(a, b):
    if isinstance(a, np.ndarray):
        return np.multiply(a, b, dtype=np.int8)
    if isinstance(a, dict):
        return {k: numpy_combine(a[k], b[k]) for k in a}
    return tuple(numpy_combine(x, y) for x, y in zip(a, b))


def main():
    discrete = spaces.Discrete(8)
    multi_discrete = spaces.MultiDiscrete([3] * 8)
    multi_binary = spaces.MultiBinary(32)
    box = spaces.Box(low=-1.0, high=1.0, shape=(4,), dtype=np.float32)
    composite = spaces.Dict({"d": discrete, "m": multi_discrete, "b": multi_binary, "box": box})
    rows = []
    for name, space in [("Discrete", discrete), ("MultiDiscrete(8)", multi_discrete),
                        ("MultiBinary(32)", multi_binary), ("Dict", composite)]:
        space.seed(0)
        sample = space.sample()
        flat = utils.flatten(space, sample)
        kit_flat = space.flatten_sample(sample)
        rows.append((name, "flatten", ratio(lambda: space.flatten_sample(sample), lambda: utils.flatten(space, sample))))
        rows.append((name, "unflatten",
                     ratio(lambda: space.unflatten_sample(kit_flat), lambda: utils.unflatten(space, flat))))
    for name, space in [("Discrete", discrete), ("MultiDiscrete(8)", multi_discrete)]:
        flat_mask = np.ones(utils.flatdim(space), dtype=np.int8)
        rows.append((name, "fit_mask", ratio(lambda: space.fit_mask(flat_mask), lambda: numpy_fit(space, flat_mask))))
    mb_mask = np.ones(32, dtype=np.int8)
    rows.append(("MultiBinary(32)", "combine_masks",
                 ratio(lambda: shapekit.combine_masks(mb_mask, mb_mask), lambda: numpy_combine(mb_mask, mb_mask))))
    action = spaces.Dict({"d": discrete, "m": multi_discrete})
    for name, space in [("Discrete", discrete), ("MultiDiscrete(8)", multi_discrete), ("Dict", action)]:
        mask = space.get_no_action_mask()
        rows.append((name, "combine_masks",
                     ratio(lambda: shapekit.combine_masks(mask, mask), lambda: numpy_combine(mask, mask))))
    dict_mask = {"d": np.ones(8, np.int8), "m": np.ones(24, np.int8)}
    rows.append(("Dict", "fit_mask", ratio(lambda: action.fit_mask(dict_mask),
                                           lambda: {k: numpy_fit(action[k], v) for k, v in dict_mask.items()})))
    print(f"{'space':<18}{'operation':<16}{'kit / baseline':>14}")
    for space, operation, value in rows:
        print(f"{space:<18}{operation:<16}{value:>14.3f}")
    print(f"worst ratio: {max(r[2] for r in rows):.3f}")


if __name__ == "__main__":
    main()
