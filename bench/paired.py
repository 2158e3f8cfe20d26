"""Kit and baseline measured in alternating rounds, the figure being the median of the pairs' ratios.

A noisy neighbour then slows both sides of a pair rather than one side of the whole figure. Which
side goes first changes every round, so neither always runs warm. Each benchmark prints its figures
through `show`, in one form: `<label>: <median> (quartiles <q1>-<q3>, <n> pairs)`; bench/builds.py
reads that form to set two builds against each other.
"""

import statistics
import timeit

ROUNDS = 15


class Pairs:
    """The kit's and the baseline's measure of each round, in order."""

    def __init__(self):
        self.kit, self.base = [], []

    def add(self, kit, base):
        self.kit.append(kit)
        self.base.append(base)

    def ratios(self):
        return [k / b for k, b in zip(self.kit, self.base)]

    def ratio(self):
        return statistics.median(self.ratios())

    def quartiles(self):
        ratios = self.ratios()
        if len(ratios) < 2:
            return ratios[0], ratios[0]
        q1, _, q3 = statistics.quantiles(ratios, n=4, method="inclusive")
        return q1, q3


def alternate(kit, base, rounds=ROUNDS):
    """Pairs of kit() and base() (each returning its measure: a time or a rate), alternating which runs first."""
    pairs = Pairs()
    for i in range(rounds):
        if i % 2:
            b = base()
            k = kit()
        else:
            k = kit()
            b = base()
        pairs.add(k, b)
    return pairs


async def alternate_async(kit, base, rounds=ROUNDS):
    """`alternate` for coroutine functions."""
    pairs = Pairs()
    for i in range(rounds):
        if i % 2:
            b = await base()
            k = await kit()
        else:
            k = await kit()
            b = await base()
        pairs.add(k, b)
    return pairs


def per_call(kit, base, number, rounds=ROUNDS):
    """Seconds per call of kit() and base(), each round one batch of `number` calls of each."""
    return alternate(lambda: timeit.timeit(kit, number=number) / number,
                     lambda: timeit.timeit(base, number=number) / number, rounds)


def show(label, pairs, note=""):
    q1, q3 = pairs.quartiles()
    print(f"{label}: {pairs.ratio():.3f} (quartiles {q1:.3f}-{q3:.3f}, {len(pairs.kit)} pairs){note}")
