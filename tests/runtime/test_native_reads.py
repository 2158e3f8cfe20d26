"""Native code that reads an array's memory in place gets the values NumPy reads: arrays in the
other byte order, unaligned or strided give what their native, contiguous copies give. Each row
runs in a child process, so a bad read that crashes fails its row and not the suite."""

from __future__ import annotations

import pytest
from hostile import assert_no_signal, in_child

# (row, source binding `got` to the result for the odd array and `want` to it for its native copy)
ROWS = [
    ("Dict.flatten_sample joins a big-endian part", """
        from nuvra_core.spaces import Box, Dict
        space = Dict({"a": Box(0, 1, shape=(2,), dtype=np.float64), "b": Box(0, 1, shape=(1,), dtype=np.float64)})
        part = np.array([0.25, 0.5], ">f8")
        got = space.flatten_sample({"a": part, "b": np.array([0.75])})
        want = space.flatten_sample({"a": part.astype("=f8"), "b": np.array([0.75])})
    """),
    ("Dict.flatten_sample joins an unaligned part", """
        from nuvra_core.spaces import Box, Dict
        space = Dict({"a": Box(0, 1, shape=(3,), dtype=np.float64), "b": Box(0, 1, shape=(1,), dtype=np.float64)})
        part = np.frombuffer(b"\\0" + np.array([0.1, 0.2, 0.3]).tobytes(), dtype="<f8", count=3, offset=1)
        got = space.flatten_sample({"a": part, "b": np.array([0.5])})
        want = space.flatten_sample({"a": part.copy(), "b": np.array([0.5])})
    """),
    ("RunningMeanStd merges strided float32 moments", """
        from nuvra_core.orchestration.sensors.evenprobe import RunningMeanStd
        mean, var = np.arange(6, dtype=np.float32)[::2], np.arange(1, 7, dtype=np.float32)[::2]
        a, b = RunningMeanStd(shape=(3,)), RunningMeanStd(shape=(3,))
        a.update_from_moments(mean, var, 10)
        b.update_from_moments(mean.copy(), var.copy(), 10)
        got, want = a.mean + a.var, b.mean + b.var
    """),
    ("RunningMeanStd merges big-endian float32 moments", """
        from nuvra_core.orchestration.sensors.evenprobe import RunningMeanStd
        mean, var = np.array([1, 2, 3], ">f4"), np.array([4, 5, 6], ">f4")
        a, b = RunningMeanStd(shape=(3,)), RunningMeanStd(shape=(3,))
        a.update_from_moments(mean, var, 10)
        b.update_from_moments(mean.astype("=f4"), var.astype("=f4"), 10)
        got, want = a.mean + a.var, b.mean + b.var
    """),
]


@pytest.mark.parametrize("source", [row[1] for row in ROWS], ids=[row[0] for row in ROWS])
def test_an_array_is_read_as_numpy_reads_it(source):
    body = "\n".join(line[8:] for line in source.strip("\n").splitlines())
    done = in_child("import numpy as np\n" + body + "\nprint(np.array_equal(got, want), list(np.ravel(got)))\n")
    assert_no_signal(done)
    assert done.returncode == 0 and done.stdout.startswith("True"), done.stdout + done.stderr
