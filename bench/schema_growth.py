"""How the agent records grow with the size of the options mapping they are given, in one run.

`AgentCoordinatedSchema(config=...)` and `AgentOrchestratorSchema(config=...)` read an options
mapping of 2k, 4k, 8k and 16k keys (the fields plus keys the options ignore). Prints the time per
key at each size and the ratio of the 16k time per key to the 2k one: about 1 when the work is
linear in the keys, 8 when it is quadratic.
"""

import time

from nuvra_core.config.brainsetup import AgentCoordinatedSchema, AgentOrchestratorSchema

SIZES = (2_000, 4_000, 8_000, 16_000)


def options(n):
    return {f"key_{i}": i for i in range(n)}


def seconds(make, n, rounds=3):
    config = options(n)
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        make(config=config)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    for name, make in (("AgentCoordinatedSchema", AgentCoordinatedSchema), ("AgentOrchestratorSchema", AgentOrchestratorSchema)):
        make(config=options(100))  # warm-up: the models' validators are built
        per_key = {n: seconds(make, n) / n for n in SIZES}
        row = "  ".join(f"{n // 1000}k: {per_key[n] * 1e6:.2f} us/key" for n in SIZES)
        print(f"{name:24s} {row}  ratio 16k/2k per key: {per_key[SIZES[-1]] / per_key[SIZES[0]]:.2f}")


if __name__ == "__main__":
    main()
