"""Walks over a caller's value end with an error, never a signal: a dict that holds itself, or one
nested 100,000 levels deep, handed to the kit's dictionaries with attribute access and its
flattening. Each row runs in a child process, so a crash fails its row and not the suite."""

from __future__ import annotations

import pytest
from hostile import assert_no_signal, in_child

DEEP = "value = {}\nfor _ in range(100_000):\n    value = {'k': value}"
SELF = "value = {}; value['self'] = value"
ODICT_SELF = "value = OrderedDict(); value['self'] = value"

# (row, the value's making, the call). Python's own form of each recurses: RecursionError.
ROWS = [
    ("AttrDict of a dict holding itself", SELF, "AttrDict(value)"),
    ("AttrDict keyword holding itself", SELF, "AttrDict(inner=value)"),
    ("AttrDict of a dict 100,000 deep", DEEP, "AttrDict(value)"),
    ("AttrDict keyword 100,000 deep", DEEP, "AttrDict(inner=value)"),
    ("AttrDict of a dict holding a dict holding itself", SELF, "AttrDict({'outer': value})"),
    ("AttrDict of pairs holding itself", SELF, "AttrDict([('self', value)])"),
    ("OrderedAttrDict of an OrderedDict holding itself", ODICT_SELF, "OrderedAttrDict(value)"),
    ("OrderedAttrDict.from_ordered_dict holding itself", ODICT_SELF, "OrderedAttrDict.from_ordered_dict(value)"),
    ("flatten_object_numpy of a list holding itself", "value = []; value.append(value)", "flatten_object_numpy(value)"),
    ("flatten_object_numpy of a dict 100,000 deep", DEEP, "flatten_object_numpy(value)"),
]


@pytest.mark.parametrize("making, call", [row[1:] for row in ROWS], ids=[row[0] for row in ROWS])
def test_a_self_holding_or_very_deep_value_is_refused(making, call):
    done = in_child(f"""
from collections import OrderedDict
from nuvra_core.utils.dotbag import AttrDict
from nuvra_core.utils.rankedbag import OrderedAttrDict
from nuvra_core.utils.shapekit import flatten_object_numpy
{making}
try:
    {call}
except (RecursionError, ValueError) as e:
    print("refused", type(e).__name__)
else:
    print("accepted")
""")
    assert_no_signal(done)
    assert done.returncode == 0 and done.stdout.startswith("refused"), done.stdout + done.stderr


def test_nesting_within_the_limit_still_converts_every_level():
    done = in_child("""
from nuvra_core.utils.dotbag import AttrDict
value = 1
for _ in range(200):
    value = {'k': value}
d = AttrDict(value)
depth = 0
while isinstance(d, AttrDict):
    d, depth = d.k, depth + 1
print(depth, d)
""")
    assert_no_signal(done)
    assert done.stdout.split() == ["200", "1"], done.stdout + done.stderr


def test_after_a_refusal_the_thread_converts_again():
    done = in_child(f"""
from nuvra_core.utils.dotbag import AttrDict
{SELF}
for _ in range(3):
    try:
        AttrDict(value)
    except RecursionError:
        pass
print(AttrDict({{'a': {{'b': 1}}}}).a.b)
""")
    assert_no_signal(done)
    assert done.stdout.strip() == "1", done.stdout + done.stderr
