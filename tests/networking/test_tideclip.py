"""Stream trimming: id forms through an injected client, real trims on a real Redis."""

from __future__ import annotations

import logging
import uuid

import pytest
import redis.asyncio as aioredis

from nuvra_core.networking import tideclip


class Groups:
    """A client that reports the given group records (forms a real server never reports) and
    records the XTRIM calls it is sent."""

    def __init__(self, groups, evicted=5, fail=None):
        self.groups, self.evicted, self.fail, self.trims = groups, evicted, fail, []

    async def xinfo_groups(self, topic):
        if self.fail:
            raise self.fail
        return self.groups

    async def xtrim(self, topic, **kw):
        self.trims.append((topic, kw))
        return self.evicted


@pytest.mark.parametrize(
    "groups, threshold",
    [
        ([{"last-delivered-id": b"5-1"}, {"last-delivered-id": b"3-9"}], "3-9"),
        ([{"last-delivered-id": "10-0"}, {"last-delivered-id": "9-5"}], "9-5"),
        ([{"last-delivered-id": "12-3"}, {"last-delivered-id": "0-0"}], None),
        ([{"last-delivered-id": "0-0"}, {"last-delivered-id": "12-3"}], None),
        ([{"last-delivered-id": "0-1"}], "0-1"),
        ([{"last-delivered-id": "42"}], "42"),
        ([{"last-delivered-id": "7"}, {"last-delivered-id": "7-0"}], "7"),
        ([{b"last-delivered-id": b"8-2"}], "8-2"),
        ([{"name": "g"}], None),
        ([], None),
    ],
)
async def test_threshold_is_the_smallest_last_delivered_id(groups, threshold):
    client = Groups(groups)
    assert await tideclip.min_last_delivered_id(client, "s") == threshold
    assert await tideclip.trim_consumed_entries(client, "s", limit=7) == (5 if threshold else 0)
    assert client.trims == ([("s", {"minid": threshold, "approximate": True, "limit": 7})] if threshold else [])


@pytest.mark.parametrize("raw, pair", [("12-5", (12, 5)), ("42", (42, 0)), ("7-", (7, 0)), ("0-0", (0, 0))])
def test_parse_stream_id(raw, pair):
    assert tideclip._parse_stream_id(raw) == pair


async def test_bad_ids_reach_the_caller_and_unreadable_groups_do_not(caplog):
    with pytest.raises(ValueError):
        await tideclip.trim_consumed_entries(Groups([{"last-delivered-id": "x-1"}]), "s")
    with pytest.raises(TypeError, match="topic"):
        await tideclip.trim_consumed_entries(Groups([]), b"s")
    with caplog.at_level(logging.DEBUG, "nuvra_core.networking.tideclip"):
        assert await tideclip.trim_consumed_entries(Groups([], fail=ConnectionError("down")), "s") == 0
    assert caplog.messages == ["trim: cannot read groups for 's': down"]


async def test_trim_topics_trims_each_name_once_and_reports_non_zero_counts():
    client = Groups([{"last-delivered-id": "3-0"}])
    assert await tideclip.trim_topics(client, ["a", "b", "a"]) == {"a": 5, "b": 5}
    assert [t for t, _ in client.trims] == ["a", "b"]
    assert await tideclip.trim_topics(Groups([{"last-delivered-id": "3-0"}], evicted=0), ["a"]) == {}
    assert await tideclip.trim_topics(client, []) == {}


@pytest.fixture
async def exact(redis_server):
    """A client on a server whose stream nodes hold one entry, so approximate trims are exact."""
    c = aioredis.from_url(redis_server.url)
    old = (await c.config_get("stream-node-max-entries"))["stream-node-max-entries"]
    await c.config_set("stream-node-max-entries", 1)
    yield c
    await c.config_set("stream-node-max-entries", old)
    await c.aclose()


async def test_real_trim_keeps_what_a_group_has_not_been_handed_or_not_acknowledged(exact):
    topic = f"t-{uuid.uuid4().hex[:8]}"
    ids = [await exact.xadd(topic, {"n": i}) for i in range(10)]
    await exact.xgroup_create(topic, "fast", id="0")
    await exact.xgroup_create(topic, "slow", id="0")
    fast = await exact.xreadgroup("fast", "c", {topic: ">"}, count=8)
    await exact.xack(topic, "fast", *[i for i, _ in fast[0][1]])
    slow = await exact.xreadgroup("slow", "c", {topic: ">"}, count=6)
    await exact.xack(topic, "slow", *[i for i, _ in slow[0][1][:2]])  # entries 2 to 5 still pending
    assert await tideclip.min_last_delivered_id(exact, topic) == ids[2].decode()
    assert await tideclip.trim_consumed_entries(exact, topic) == 2
    assert [i for i, _ in await exact.xrange(topic)] == ids[2:]
    assert await tideclip.trim_consumed_entries(exact, "no-such-stream") == 0
