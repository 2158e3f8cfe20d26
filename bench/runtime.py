"""Native runtime against plain Python, measured in one run. Prints native/Python ratios (goal: <= 1.0)."""

import asyncio
import timeit
from typing import List

import pydantic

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


def best(stmt, number, repeat=7):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def awaits(fn, n):
    async def body():
        for i in range(n):
            await fn(i, 1)

    def run():
        asyncio.run(body())

    return run


def main():
    native, python = _testing.Counter(), PyCounter()
    rows = [
        ("method call", best(lambda: native.add(1, 2), 200_000), best(lambda: python.add(1, 2), 200_000)),
        ("await coroutine", best(awaits(_testing.add_async, 20_000), 1) / 20_000,
         best(awaits(py_add, 20_000), 1) / 20_000),
        ("model instance", best(lambda: _testing.Point(x=1, y=2), 50_000), best(lambda: PyPoint(x=1, y=2), 50_000)),
    ]
    print(f"{'case':<18}{'native ns':>12}{'python ns':>12}{'ratio':>8}")
    for name, n, p in rows:
        print(f"{name:<18}{n * 1e9:>12.1f}{p * 1e9:>12.1f}{n / p:>8.2f}")


if __name__ == "__main__":
    main()
