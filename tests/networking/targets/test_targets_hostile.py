"""The target bases against hostile arguments: ids that name containers, pods and streams are
refused when UTF-8 cannot carry them, ports out of range are refused naming the argument, and an
interrupt raised by a caller's value leaves the call unchanged."""

from __future__ import annotations

import pytest
from hostile import HOSTILE_INTS, HOSTILE_TEXTS, assert_names, passes_through, raising

from nuvra_core.networking.targets import crateberth, iodock, podberth, secondberth


class Served(iodock.BaseReadWriteTarget):
    async def process_message(self, message):
        return None


TEXT_CASES = [
    ("BaseDockerTarget", "id", lambda t: crateberth.BaseDockerTarget(t, None, 1)),
    ("secondberth.BaseKuberenetesTarget", "id", lambda t: secondberth.BaseKuberenetesTarget(t, None, 1)),
    ("podberth.BaseKuberenetesTarget", "id", lambda t: podberth.BaseKuberenetesTarget(t, None, 1)),
    ("BaseReadWriteTarget", "id", lambda t: Served(t, None, 1)),
    ("ReadWriteDestination-redis_url", "redis_url", lambda t: iodock.ReadWriteDestination(t, "r", "w")),
    ("ReadWriteDestination-read_topic", "read_topic", lambda t: iodock.ReadWriteDestination("redis://h", t, "w")),
    ("ReadWriteDestination-consumer_group", "consumer_group", lambda t: iodock.ReadWriteDestination("redis://h", "r", "w", t)),
    (
        "ReadWriteDestination-consumer_name",
        "consumer_name",
        lambda t: iodock.ReadWriteDestination("redis://h", "r", "w", "g", t),
    ),
]


@pytest.mark.parametrize("text", HOSTILE_TEXTS, ids=["lone", "embedded"])
@pytest.mark.parametrize(("argument", "call"), [c[1:] for c in TEXT_CASES], ids=[c[0] for c in TEXT_CASES])
def test_a_name_utf8_cannot_carry_is_refused(argument, call, text):
    with pytest.raises(UnicodeEncodeError) as caught:
        call(text)
    assert_names(caught.value, argument)


INT_CASES = [
    ("BaseDockerTarget", "port", lambda i: crateberth.BaseDockerTarget("t", None, i)),
    ("secondberth.BaseKuberenetesTarget", "port", lambda i: secondberth.BaseKuberenetesTarget("t", None, i)),
    ("podberth.BaseKuberenetesTarget", "port", lambda i: podberth.BaseKuberenetesTarget("t", None, i)),
    ("BaseReadWriteTarget", "port", lambda i: Served("t", None, i)),
    ("get_random_string", "length", lambda i: secondberth.get_random_string(i)),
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
