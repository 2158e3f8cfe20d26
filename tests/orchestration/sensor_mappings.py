"""Mappings written in a real source file, so their lambda text can be read back."""

import json

import numpy as np

speed = lambda s: s['speed']  # noqa: E731
first_of_two, second_of_two = (lambda s: s["a"]), (lambda s: s["b"])  # noqa: E731


def doubled(s):
    return (lambda v: v * 2)(s["x"])


def plain(s):
    return s["x"]


def identity(fn):
    return fn


continued = identity(
    lambda s: s[1])


# Mappings that read names of this file, which a loaded document does not have.
GAIN = 3
scaled = lambda s: s["x"] * GAIN  # noqa: E731
rooted = lambda s: math.sqrt(s["x"]) + GAIN  # noqa: E731, F821  (math is not imported here)


def closing_over(offset):
    return lambda s: s["x"] + offset


defaulted = (lambda k: lambda s, k=k: s[k])("x")
# What a stored mapping may use: its argument, the builtins, np and json.
allowed = lambda s: np.sqrt(abs(s["x"])) + len(json.dumps([min(v for v in s.values())]))  # noqa: E731
