"""Two builds of the kit against each other, such as two optimisation levels: each benchmark runs
alternately under each build's interpreter, and its figures are set side by side.

    python bench/builds.py [--runs N] A_PYTHON B_PYTHON bench/serialization.py [bench/more.py ...]

Every figure is the kit against a baseline that does not depend on the build (paired.py's form), so
load that changes between runs cancels much as it does within one. Per figure it prints A's and
B's median over the runs and the median of the runs' B / A, paired run by run; the build that goes
first changes every run.
"""

import argparse
import re
import statistics
import subprocess
import sys

FIGURE = re.compile(r"^(?P<label>.+?): (?P<value>[0-9.]+) \(quartiles ")


def figures(python, script):
    out = subprocess.run([python, script], capture_output=True, text=True, check=True).stdout
    return {m["label"]: float(m["value"]) for m in map(FIGURE.match, out.splitlines()) if m}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("a")
    parser.add_argument("b")
    parser.add_argument("scripts", nargs="+")
    args = parser.parse_args()
    for script in args.scripts:
        runs = []
        for i in range(args.runs):
            first, second = (args.a, args.b) if i % 2 == 0 else (args.b, args.a)
            one, two = figures(first, script), figures(second, script)
            runs.append((one, two) if i % 2 == 0 else (two, one))
        print(f"{script} ({args.runs} runs each)")
        for label in runs[0][0]:
            a = [r[0][label] for r in runs]
            b = [r[1][label] for r in runs]
            print(f"  {label}: A {statistics.median(a):.3f}  B {statistics.median(b):.3f}  "
                  f"B/A {statistics.median(y / x for x, y in zip(a, b)):.3f} "
                  f"(runs {min(y / x for x, y in zip(a, b)):.3f}-{max(y / x for x, y in zip(a, b)):.3f})")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
