"""Native runtime against plain Python, in alternating rounds of one run. Prints the median native/Python
ratio of the rounds (goal: <= 1.0)."""

import asyncio
import statistics
import timeit
from typing import List

import pydantic
from paired import alternate, per_call, show

from nuvra_core import _testing


class PyCounter:
    def __init__(self, start: int = 0):
        self.value = start

    def add(self, a, b):
        return a + b


async def py_add(a, b):
    return a + b


class PyPoint(pydantic.BaseModel):
    model_config = pydantic.ConfigDict(validate_assignment=True)
    x: int
    y: int = 0
    tags: List[str] = pydantic.Field(default_factory=list, description="labels")

    @pydantic.field_validator("x", mode="after")
    @classmethod
    def x_not_negative(cls, v):
        if v < 0:
            raise ValueError("x must not be negative")
        return v

    @pydantic.model_validator(mode="after")
    def check_sum(self):
        if self.x + self.y > 1000:
            raise ValueError("too far")
        return self


def awaits(fn, n):
    async def body():
        for i in range(n):
            await fn(i, 1)

    def run():
        asyncio.run(body())

    return run


def per_await(fn, n):
    run = awaits(fn, n)
    return lambda: timeit.timeit(run, number=1) / n


def main():
    native, python = _testing.Counter(), PyCounter()
    rows = [
        ("method call", per_call(lambda: native.add(1, 2), lambda: python.add(1, 2), 200_000)),
        ("await coroutine", alternate(per_await(_testing.add_async, 20_000), per_await(py_add, 20_000))),
        ("model instance", per_call(lambda: _testing.Point(x=1, y=2), lambda: PyPoint(x=1, y=2), 50_000)),
    ]
    for name, pairs in rows:
        show(f"{name} native/python", pairs, f"  native {statistics.median(pairs.kit) * 1e9:.1f} ns, "
             f"python {statistics.median(pairs.base) * 1e9:.1f} ns")


if __name__ == "__main__":
    main()
