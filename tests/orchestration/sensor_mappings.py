"""Mappings written in a real source file, so their lambda text can be read back."""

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
