"""The simulator node's parts against hostile arguments: names UTF-8 cannot carry are refused
naming the argument, integers out of range likewise, and a group name is never cut short."""

from __future__ import annotations

import pytest
from hostile import HOSTILE_INTS, HOSTILE_TEXTS, assert_names, passes_through, raising

from nuvra_core.networking.sim import client
from nuvra_core.networking.sim.v2 import worldpart, worldrelay

TEXT_CASES = [
    ("Client-address", "address", lambda t: client.Client("run", "sim", "env", t)),
    ("_start_container", "sim_image", lambda t: worldpart._start_container(t, 1, "name")),
    ("EventSimProcessor", "assigned_sim_id", lambda t: worldrelay.EventSimProcessor(assigned_sim_id=t)),
    ("EventSimProcessor-input_topic", "input_topic", lambda t: worldrelay.EventSimProcessor(input_topic=t)),
]


@pytest.mark.parametrize("text", HOSTILE_TEXTS, ids=["lone", "embedded"])
@pytest.mark.parametrize(("argument", "call"), [c[1:] for c in TEXT_CASES], ids=[c[0] for c in TEXT_CASES])
def test_a_name_utf8_cannot_carry_is_refused(argument, call, text):
    with pytest.raises(UnicodeEncodeError) as caught:
        call(text)
    assert_names(caught.value, argument)


INT_CASES = [
    ("_start_container", "port", lambda i: worldpart._start_container("img", i, "name")),
    ("EventSimProcessor", "processor_idle_timeout", lambda i: worldrelay.EventSimProcessor(processor_idle_timeout=i)),
]


@pytest.mark.parametrize("integer", HOSTILE_INTS, ids=["2**63", "-2**63-1", "2**64"])
@pytest.mark.parametrize(("argument", "call"), [c[1:] for c in INT_CASES], ids=[c[0] for c in INT_CASES])
def test_an_integer_out_of_range_is_refused(argument, call, integer):
    with pytest.raises(OverflowError) as caught:
        call(integer)
    assert_names(caught.value, argument)


@pytest.mark.parametrize(("argument", "call"), [c[1:] for c in INT_CASES], ids=[c[0] for c in INT_CASES])
def test_an_interrupt_from_an_integer_argument_leaves_the_call(argument, call):
    hostile = raising("__index__")
    left = passes_through(lambda: call(hostile), hostile)
    assert hostile.called and isinstance(left, KeyboardInterrupt)


def test_an_assigned_sim_joins_the_group_named_in_full():
    group = "g" * 300
    processor = worldrelay.EventSimProcessor(consumer_group=group, assigned_sim_id="sim-1")
    assert processor.consumer_group == group + "-sim-1"
