"""Native space code against callers that change what it walks, sizes past 64 bits, reassigned
attributes and arrays in other layouts. Each row runs in a child interpreter, so a crash is a
failing row rather than the end of the run."""

import json
import textwrap

import pytest

from tests.helpers.hostile import assert_no_signal, in_child

PRELUDE = """
import gc, json, sys, threading, time
import gymnasium as gym
import numpy as np
from nuvra_core.spaces import Box, Dict, Discrete, MultiBinary, MultiDiscrete, Tuple
from nuvra_core.utils.shapekit import combine_masks, filter_sample
from nuvra_core.utils.shapetool import convert_space_to_json


class Sensor:
    # A sensor whose `name` runs `hook` once: the hook is where a caller changes the list.
    def __init__(self, name, hook=None):
        self._name, self._hook = name, hook

    @property
    def name(self):
        hook, self._hook = self._hook, None
        if hook:
            hook()
        return self._name


class Sample(dict):
    # A sample (a mapping, or a sequence by position) whose item access runs `hook` first.
    def __init__(self, items, hook):
        super().__init__(items if isinstance(items, dict) else {})
        self._items, self._hook = items, hook

    def __getitem__(self, key):
        hook, self._hook = self._hook, None
        if hook:
            hook()
        return self._items[key]


def reshaped(space, shape):
    # A space whose `shape` a caller reassigned after construction.
    space._shape = shape
    return space


def sensors(*names, clear_on=0):
    out = [Sensor(n) for n in names]
    out[clear_on]._hook = lambda: (out.clear(), gc.collect())
    return out


def shown(value):
    if isinstance(value, dict):
        return {str(k): shown(v) for k, v in value.items()}
    if isinstance(value, (tuple, list)):
        return [shown(v) for v in value]
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    return value if isinstance(value, (int, float, str, bool, type(None))) else repr(value)


try:
    result = run()
    print(json.dumps({"ok": shown(result)}))
except Exception as e:
    print(json.dumps({"error": type(e).__name__, "message": str(e)}))
"""


def outcome(body):
    # The row defines `run`; the prelude, after it, defines what `run` uses and then calls it.
    source = textwrap.dedent(body) + PRELUDE
    result = in_child(source, timeout=60)
    assert_no_signal(result)
    assert result.returncode == 0, result.stderr[-3000:]
    return json.loads(result.stdout.strip().splitlines()[-1])


# A callback empties or refills what the walk holds; the walk answers from what it held at the call.
CALLBACKS = {
    "Box.convert_to_nuvra_space": ("""
        def run():
            return sorted(Box(0, 1, shape=(3,)).convert_to_nuvra_space(sensors("a", "b", "c")).spaces)
    """, {"ok": ["a", "b", "c"]}),
    "MultiBinary.convert_to_nuvra_space": ("""
        def run():
            return sorted(MultiBinary(3).convert_to_nuvra_space(sensors("a", "b", "c")).spaces)
    """, {"ok": ["a", "b", "c"]}),
    "MultiDiscrete.convert_to_nuvra_space": ("""
        def run():
            return sorted(MultiDiscrete([2, 2, 2]).convert_to_nuvra_space(sensors("a", "b", "c")).spaces)
    """, {"ok": ["a", "b", "c"]}),
    "Tuple.convert_to_nuvra_space": ("""
        def run():
            t = Tuple((Discrete(2), Discrete(3), Discrete(4)))
            return sorted(t.convert_to_nuvra_space(sensors("a", "b", "c")).spaces)
    """, {"ok": ["a", "b", "c"]}),
    "Dict.convert_to_nuvra_space": ("""
        def run():
            d = Dict({"a": Discrete(2), "b": Discrete(3), "c": Discrete(4)})
            return sorted(d.convert_to_nuvra_space(sensors("a", "b", "c")).spaces)
    """, {"ok": ["a", "b", "c"]}),
    "Discrete.convert_to_nuvra_space": ("""
        def run():
            return sorted(Discrete(2).convert_to_nuvra_space(sensors("a")).spaces)
    """, {"ok": ["a"]}),
    "Tuple.get_sample_as_nuvra_sensors": ("""
        def run():
            s = sensors("a", "b", "c", clear_on=1)
            return Tuple((Discrete(2),) * 3).get_sample_as_nuvra_sensors(Sample([1, 0, 1], s.clear), s)
    """, {"ok": {"a": 1, "b": 0, "c": 1}}),
    "Box.get_sample_as_nuvra_sensors": ("""
        def run():
            s = [Sensor("a"), Sensor("b"), Sensor("c")]
            return Box(0, 1, shape=(3,)).get_sample_as_nuvra_sensors(Sample([0.5, 0.25, 1.0], s.clear), s)
    """, {"ok": {"a": 0.5, "b": 0.25, "c": 1.0}}),
    "MultiBinary.get_sample_as_nuvra_sensors": ("""
        def run():
            s = [Sensor("a"), Sensor("b"), Sensor("c")]
            return MultiBinary(3).get_sample_as_nuvra_sensors(Sample([1, 0, 1], s.clear), s)
    """, {"ok": {"a": 1, "b": 0, "c": 1}}),
    "MultiDiscrete.get_sample_as_nuvra_sensors via __int__": ("""
        def run():
            s = [Sensor("a"), Sensor("b"), Sensor("c")]
            class Clearing:
                def __int__(self):
                    s.clear(); gc.collect()
                    return 1
            return MultiDiscrete([2, 2, 2]).get_sample_as_nuvra_sensors([Clearing(), 0, 1], s)
    """, {"ok": {"a": 1, "b": 0, "c": 1}}),
    "filter_sample whose key's __eq__ clears the sample": ("""
        def run():
            class Key:
                def __hash__(self):
                    return 1
                def __eq__(self, other):
                    sample.clear(); gc.collect()
                    return True
            sample = {Key(): np.arange(3.0)}
            return list(filter_sample(sample, ["a"]).values())
    """, {"ok": [[0.0, 1.0, 2.0]]}),
    "_get_perceptor_space whose perceptor empties the list": ("""
        def run():
            import asyncio
            from nuvra_core.utils.shapekit import _get_perceptor_space
            class Perceptor:
                def __init__(self, key):
                    self.key = key
                def get_name(self):
                    return self.key
                async def perceive(self, spec, values):
                    perceptors.clear(); gc.collect()
                    await asyncio.sleep(0)
                    return {self.key: 1.0}
            perceptors = [Perceptor("x"), Perceptor("y")]
            return sorted(asyncio.run(_get_perceptor_space(perceptors, Dict(a=Discrete(2)))))
    """, {"ok": ["x", "y"]}),
}

# Each Dict operation reads its sample by key; that read clears the Dict's own `spaces`.
# (call, the sample's items, what the call gives)
DICT_OPERATIONS = {
    "flatten_sample": ("d.flatten_sample(x)", "{'a': np.array([0.5, 0.25]), 'b': 1}", [0.5, 0.25, 0.0, 1.0]),
    "coerce_sample": ("d.coerce_sample(x)", "{'a': np.array([0.5, 0.25]), 'b': 1}", {"a": [0.5, 0.25], "b": 1}),
    "reshape": ("d.reshape(x)", "{'a': np.array([0.5, 0.25]), 'b': 1}", {"a": [0.5, 0.25], "b": 1}),
    "fit_mask": ("d.fit_mask(x)", "{'a': np.array([1, 1]), 'b': np.array([0, 1])}", {"a": [1, 1], "b": [0, 1]}),
    "unbatch_sample": ("d.unbatch_sample(x)", "{'a': np.array([[0.5, 0.25]]), 'b': np.array([[1]])}",
                       {"a": [0.5, 0.25], "b": [1]}),
    "sample(mask=)": ("d.sample(mask=x)['b']", "{'a': None, 'b': np.array([0, 1], np.int8)}", 1),
}
for name, (call, items, expected) in DICT_OPERATIONS.items():
    CALLBACKS[f"Dict.{name}"] = (f"""
        def run():
            d = Dict({{"a": Box(0, 1, shape=(2,), dtype=np.float64), "b": Discrete(2)}})
            x = Sample({items}, lambda: (d.spaces.clear(), gc.collect()))
            return {call}
    """, {"ok": expected})


@pytest.mark.parametrize("body,expected", CALLBACKS.values(), ids=CALLBACKS.keys())
def test_a_callback_changing_the_walked_container(body, expected):
    assert outcome(body) == expected


# Another thread changes the container between the walk's calls into Python.
THREADS = {
    f"Dict.{call}": f"""
        key = lambda i: "".join(["key-", str(i)])  # keys made at run time are freed with their entry
        # Kinds whose operations run Python code (Gymnasium's, NumPy's), where the thread switches.
        kinds = (lambda: Discrete(3), lambda: Box(0, 1, shape=(2,)), {kinds})
        d = Dict({{key(i): kinds[i % 3]() for i in range(6)}})
        def churn():
            while not stop.is_set():
                for i in range(3):
                    d.spaces.pop(key(i), None)  # the popped key and space are freed here
                    d.spaces[key(i)] = kinds[i % 3]()
        work = lambda: d.{call}()
    """
    for call, kinds in {"sample": "lambda: MultiBinary(3)", "to_json": "lambda: MultiBinary(3)",
                        "get_action_mask_space": "lambda: Discrete(4)",  # MultiBinary has no mask space
                        "get_no_action_mask": "lambda: MultiBinary(3)", "flatten": "lambda: MultiBinary(3)"}.items()
}
for kind, space in {"Box": "Box(0, 1, shape=(4,))", "MultiDiscrete": "MultiDiscrete([2] * 4)",
                    "MultiBinary": "MultiBinary(4)"}.items():
    THREADS[f"{kind}.convert_to_nuvra_space"] = f"""
        space = {space}
        names = [Sensor(n) for n in "abcd"]
        def churn():
            while not stop.is_set():
                fresh = [Sensor(n) for n in "abcd"]
                names[:] = []  # the old sensors are freed here
                time.sleep(0)  # the walk meets the empty list
                names[:] = fresh
                time.sleep(0)  # and the full one
        work = lambda: space.convert_to_nuvra_space(names)
    """


@pytest.mark.parametrize("setup", THREADS.values(), ids=THREADS.keys())
def test_another_thread_changing_the_walked_container(setup):
    body = "def run():\n" + textwrap.indent(textwrap.dedent(setup) + textwrap.dedent("""
        sys.setswitchinterval(1e-6)
        stop = threading.Event()
        runs = errors = 0
        t = threading.Thread(target=churn, daemon=True)
        t.start()
        deadline = time.monotonic() + 0.7
        while time.monotonic() < deadline:
            try:
                work()
                runs += 1
            except Exception:  # a list met at the wrong length is an error; only a crash is not
                errors += 1
        stop.set()
        t.join()
        return runs > 0
    """), "    ")
    assert outcome(body) == {"ok": True}


SIZES = {
    "MultiDiscrete([2**62] * 4)._flat_size()": ("OverflowError", "flat size of MultiDiscrete("),
    "MultiDiscrete([2**62] * 4).flatten()": ("OverflowError", "flat size of MultiDiscrete("),
    "MultiDiscrete([2**62] * 4).flatten_sample([2**40, 0, 0, 0])": ("OverflowError", "flat size of MultiDiscrete("),
    "MultiDiscrete([2**63 - 1, 2**63 - 1, 2]).flatten_sample([5, 0, 0])": (
        "OverflowError", "flat size of MultiDiscrete([9223372036854775807 9223372036854775807 2]) passes 2**63 - 1"),
    "MultiDiscrete([2**62] * 3)._flat_size()": ("OverflowError", "flat size of MultiDiscrete("),
    "MultiDiscrete([2**62] * 3).get_boundaries()": ("OverflowError", "flat size of MultiDiscrete("),
    "MultiBinary([2**32, 2**32])._flat_size()": ("OverflowError", "flat size of MultiBinary("),
    "MultiBinary([2**32, 2**32]).flatten()": ("OverflowError", "flat size of MultiBinary("),
    "Tuple((MultiDiscrete([2**61] * 2),) * 2)._flat_size()": ("OverflowError", "flat size of Tuple("),
    "Dict(a=MultiDiscrete([2**61] * 2), b=MultiDiscrete([2**61] * 2))._flat_size()": (
        "OverflowError", "flat size of Dict("),
    "Tuple((MultiBinary(2**62), MultiBinary(2**62))).flat_action_size()": (
        "OverflowError", "flat action size of Tuple("),
    "convert_space_to_json(reshaped(Box(0, 1, shape=(2,)), (2**32, 2**32)), is_condensed_enabled=False)": (
        "OverflowError", "index count of the shape"),
    "convert_space_to_json(gym.spaces.Graph(reshaped(Box(0, 1, shape=(2,)), (2**32, 2**32)), None))": (
        "OverflowError", "node size of Graph("),
    "Discrete(2**62).flatten_sample(0)": ("MemoryError", "flat sample of Discrete(4611686018427387904)"),
    "Discrete(2**62).get_no_action_mask()": ("MemoryError", ""),
    "MultiDiscrete([2**62]).get_boundaries()": ("MemoryError", ""),
}


@pytest.mark.parametrize("call,error,message", [(c, *v) for c, v in SIZES.items()], ids=SIZES.keys())
def test_sizes_past_64_bits(call, error, message):
    got = outcome(f"def run():\n    return {call}\n")
    assert got.get("error") == error, got
    assert message in got["message"]
    if error == "OverflowError":
        assert got["message"].endswith("passes 2**63 - 1")


REASSIGNED = {
    "Dict holding itself: flatten": ("d = Dict(a=Discrete(2)); d.spaces['self'] = d", "d.flatten()"),
    "Dict holding itself: _flat_size": ("d = Dict(a=Discrete(2)); d.spaces['self'] = d", "d._flat_size()"),
    "Dict holding itself: has_only_discrete_subspaces": (
        "d = Dict(a=Discrete(2)); d.spaces['self'] = d", "d.has_only_discrete_subspaces()"),
    "Dict holding itself: to_json": ("d = Dict(a=Discrete(2)); d.spaces['self'] = d", "d.to_json()"),
    "Tuple holding itself: flatten": ("t = Tuple((Discrete(2),)); t.spaces = (t,)", "t.flatten()"),
    "Tuple holding itself: _flat_size": ("t = Tuple((Discrete(2),)); t.spaces = (t,)", "t._flat_size()"),
    "Tuple holding itself: flat_action_size": ("t = Tuple((Discrete(2),)); t.spaces = (t,)", "t.flat_action_size()"),
    "Tuple holding itself: generate_sensors": ("t = Tuple((Discrete(2),)); t.spaces = (t,)", "t.generate_sensors()"),
    "Tuple holding itself: has_only_discrete_subspaces": (
        "t = Tuple((Discrete(2),)); t.spaces = (t,)", "t.has_only_discrete_subspaces()"),
    "Tuple and Dict holding each other: flatten": (
        "t = Tuple((Discrete(2),)); d = Dict(t=t); t.spaces = (d,)", "d.flatten()"),
    # NumPy reads such a start or nvec through the space's own __getitem__, which reads them again.
    "MultiDiscrete whose start is itself: to_json": ("m = MultiDiscrete([2, 3, 4]); m.start = m", "m.to_json()"),
    "MultiDiscrete whose nvec is itself: get_action_mask_space": (
        "m = MultiDiscrete([2, 3, 4]); m.nvec = m", "m.get_action_mask_space()"),
    "MultiDiscrete whose nvec is itself: indexed": ("m = MultiDiscrete([2, 3, 4]); m.nvec = m", "m[0]"),
}


@pytest.mark.parametrize("setup,call", REASSIGNED.values(), ids=REASSIGNED.keys())
def test_a_space_reassigned_to_hold_itself(setup, call):
    got = outcome(f"def run():\n    {setup}\n    return {call}\n")
    # Nesting bounds give ValueError, Python's recursion bound RecursionError; an nvec that cannot be
    # read as integers at all (NumPy takes the space for one object) is a TypeError naming it.
    assert got.get("error") in ("ValueError", "RecursionError", "TypeError"), got
    if got["error"] == "TypeError":
        assert got["message"].startswith("Argument 'nvec': "), got


SHORT_ATTRIBUTES = {
    "start shorter than nvec": (
        "m = MultiDiscrete([3] * 64); m.start = np.array([0])", "m.flatten_sample([0] * 64)", "ValueError",
        "start of MultiDiscrete("),
    "start empty": (
        "m = MultiDiscrete([3] * 64); m.start = np.array([], np.int64)", "m.unflatten_sample(np.zeros(192))",
        "ValueError", "has 0 entries where nvec has 64"),
    "start longer than nvec": (
        "m = MultiDiscrete([3, 3]); m.start = np.zeros(5, np.int64)", "m.coerce_sample([0, 0])", "ValueError",
        "has 5 entries"),
    "nvec with a zero count": (
        "m = MultiDiscrete([3, 3]); m.nvec = np.array([0, 3])", "m.flatten_sample([0, 0])", "ValueError",
        "count below 1"),
    "nvec negative": ("m = MultiDiscrete([3]); m.nvec = np.array([-5])", "m._flat_size()", "ValueError",
                      "count below 1"),
    "Discrete n negative": ("s = Discrete(3); s.n = np.int64(-1)", "s.flatten_sample(0)", "ValueError", "negative"),
    "MultiDiscrete shape apart from nvec": (
        "m = MultiDiscrete([2, 2, 2]); m._shape = (5,)", "convert_space_to_json(m, is_condensed_enabled=False)",
        "ValueError", "gives 5 components where nvec has 3"),
    "Box low shorter than its shape": (
        "b = Box(0, 1, shape=(3,)); b.low = np.zeros(1, np.float32)",
        "b.convert_to_nuvra_space([Sensor('a'), Sensor('b'), Sensor('c')])", "IndexError", ""),
}


def test_a_negative_n_gives_no_sensor_as_range_does():
    assert outcome("def run():\n    s = MultiBinary(3); s.n = -5\n    return s.generate_sensors()\n") == {"ok": []}


@pytest.mark.parametrize("setup,call,error,message", SHORT_ATTRIBUTES.values(), ids=SHORT_ATTRIBUTES.keys())
def test_reassigned_attributes_are_checked_where_read(setup, call, error, message):
    got = outcome(f"def run():\n    {setup}\n    return {call}\n")
    assert got.get("error") == error, got
    assert message in got["message"]


UNALIGNED = "np.frombuffer(b'\\0' + np.array([1, 0, 1], np.int32).tobytes(), np.int32, offset=1)"

# Each as NumPy's own operation gives it on the same array.
LAYOUTS = {
    "Discrete.unflatten_sample of >i2": ("Discrete(3).unflatten_sample(np.array([256, 1, 0], '>i2'))", 1),
    "Discrete.unflatten_sample of a masked array": (
        "Discrete(3).unflatten_sample(np.ma.array([1, 0, 1], mask=[1, 0, 0]))", 2),
    "Discrete.unflatten_sample unaligned": (f"Discrete(3).unflatten_sample({UNALIGNED})", 0),
    "Discrete.fit_mask of >i4": ("Discrete(3).fit_mask(np.array([1, 0, 1], '>i4'))", [1, 0, 1]),
    "Discrete.fit_mask unaligned": (f"Discrete(3).fit_mask({UNALIGNED})", [1, 0, 1]),
    "Dict.flatten_sample of a >f8 part": (
        "Dict(a=Box(0, 1, shape=(2,), dtype=np.float64)).flatten_sample({'a': np.array([0.5, 1.0], '>f8')})",
        [0.5, 1.0]),
    "Dict.flatten_sample of a >f8 Box": (
        "Dict(a=Box(0, 1, shape=(2,), dtype='>f8'), b=Discrete(2)).flatten_sample("
        "{'a': np.array([0.5, 1.0], '>f8'), 'b': 1})",
        [0.5, 1.0, 0.0, 1.0]),
    "combine_masks of >i4": ("combine_masks(np.array([1, 0, 1], '>i4'), np.array([1, 1, 1], np.int32))", [1, 0, 1]),
    "combine_masks unaligned": (f"combine_masks({UNALIGNED}, np.array([1, 1, 0], np.int32))", [1, 0, 0]),
    "combine_masks of masks in dicts": (
        "combine_masks({'a': np.array([1, 1], '>i8')}, {'a': np.array([0, 1], '<i8')})", {"a": [0, 1]}),
    "MultiDiscrete.unflatten_sample with NaN": (
        "MultiDiscrete([3, 3]).unflatten_sample(np.array([0, np.nan, 1, 1, 0, 2]))", [1, 2]),
    "MultiDiscrete.unflatten_sample with NaN first": (
        "MultiDiscrete([3, 3]).unflatten_sample(np.array([np.nan, 5, 1, 1, np.nan, np.nan]))", [0, 1]),
    "MultiDiscrete.unflatten_sample of >f4": (
        "MultiDiscrete([2, 2]).unflatten_sample(np.array([0, 1, 1, 0], '>f4'))", [1, 0]),
    "MultiDiscrete.flatten_sample of >i8": (
        "MultiDiscrete([2, 3]).flatten_sample(np.array([1, 2], '>i8'))", [0, 1, 0, 0, 1]),
    "MultiDiscrete.fit_mask of >i4": ("MultiDiscrete([2, 2]).fit_mask(np.array([1, 0, 0, 1], '>i4'))",
                                      [[1, 0], [0, 1]]),
}


@pytest.mark.parametrize("call,expected", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_arrays_are_read_as_numpy_reads_them(call, expected):
    assert outcome(f"def run():\n    return {call}\n") == {"ok": expected}
