"""Per-step space work against Gymnasium's own (and NumPy where Gymnasium has no such operation).

Prints, for each space and operation, the median of the kit's time divided by the baseline's over
alternating rounds of one run.
"""

import numpy as np
from gymnasium.spaces import utils
from paired import per_call, show

from nuvra_core import spaces
from nuvra_core.utils import shapekit

def ratio(kit, base, number=5000):
    return per_call(kit, base, number)


# The leanest NumPy code that gives what the kit gives, one function per kind (no dispatch on the
# kind inside the timed call). Each returns new int8 arrays, as the kit does: a view of the
# caller's mask would change when the caller's mask changes.
def numpy_fit_discrete(mask):
    return np.array(mask, dtype=np.int8)


def numpy_fit_multi_discrete(nvec, mask):
    flat = np.asarray(mask, dtype=np.int8).reshape(-1)
    parts, start = [], 0
    for n in nvec.tolist():
        parts.append(flat[start:start + n].copy())
        start += n
    return tuple(parts)


def numpy_combine(a, b):
    # int8 masks multiply to int8: the operator is NumPy's leanest form of the kit's product.
    if isinstance(a, np.ndarray):
        return a * b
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
    d_mask, md_mask = np.ones(8, dtype=np.int8), np.ones(24, dtype=np.int8)
    nvec = multi_discrete.nvec
    rows.append(("Discrete", "fit_mask", ratio(lambda: discrete.fit_mask(d_mask), lambda: numpy_fit_discrete(d_mask))))
    rows.append(("MultiDiscrete(8)", "fit_mask",
                 ratio(lambda: multi_discrete.fit_mask(md_mask), lambda: numpy_fit_multi_discrete(nvec, md_mask))))
    mb_mask = np.ones(32, dtype=np.int8)
    rows.append(("MultiBinary(32)", "combine_masks",
                 ratio(lambda: shapekit.combine_masks(mb_mask, mb_mask), lambda: mb_mask * mb_mask)))
    action = spaces.Dict({"d": discrete, "m": multi_discrete})
    for name, space in [("Discrete", discrete), ("MultiDiscrete(8)", multi_discrete), ("Dict", action)]:
        mask = space.get_no_action_mask()
        rows.append((name, "combine_masks",
                     ratio(lambda: shapekit.combine_masks(mask, mask), lambda: numpy_combine(mask, mask))))
    dict_mask = {"d": np.ones(8, np.int8), "m": np.ones(24, np.int8)}
    rows.append(("Dict", "fit_mask", ratio(lambda: action.fit_mask(dict_mask),
                                           lambda: {"d": numpy_fit_discrete(dict_mask["d"]),
                                                    "m": numpy_fit_multi_discrete(nvec, dict_mask["m"])})))
    for space, operation, pairs in rows:
        show(f"{space} {operation} kit/baseline", pairs)
    worst = max(rows, key=lambda r: r[2].ratio())
    print(f"worst: {worst[0]} {worst[1]} {worst[2].ratio():.3f}")


if __name__ == "__main__":
    main()
