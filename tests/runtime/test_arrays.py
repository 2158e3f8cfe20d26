"""Arrays the native paths hand out: each result is its own array, whatever was done to earlier ones."""

import weakref

import numpy as np
import pytest

from nuvra_core import spaces
from nuvra_core.utils import shapekit


def test_live_results_are_separate_arrays():
    space = spaces.Discrete(8)
    first, second = space.get_no_action_mask(), space.get_no_action_mask()
    first[:] = 0
    assert first is not second
    assert second.tolist() == [1] * 8
    mask = np.ones(8, np.int8)
    combined = [shapekit.combine_masks(mask, mask) for _ in range(40)]  # more than are kept for reuse
    assert len({id(a) for a in combined}) == 40
    assert all(a.tolist() == [1] * 8 for a in combined)


def reshape(a):
    a.shape = (2, 4)


def freeze(a):
    a.flags.writeable = False


def retype(a):
    a.dtype = np.uint8


@pytest.mark.parametrize("alter", [reshape, freeze, retype], ids=["shape", "writeable", "dtype"])
def test_an_altered_result_is_never_handed_out_again(alter):
    space = spaces.Discrete(8)
    old = space.fit_mask(np.ones(8, np.int8))
    alter(old)
    old_id = id(old)
    del old
    new = [space.fit_mask(np.ones(8, np.int8)) for _ in range(3)]
    for a in new:
        assert (a.shape, a.dtype, a.flags.writeable, a.flags.c_contiguous) == ((8,), np.int8, True, True)
    assert old_id not in {id(a) for a in new}


def test_a_result_still_seen_through_a_view_or_weak_reference_is_not_reused():
    space = spaces.Discrete(8)
    viewed = space.fit_mask(np.ones(8, np.int8))
    view = viewed[:4]
    del viewed
    watched = space.fit_mask(np.ones(8, np.int8))
    ref = weakref.ref(watched)
    del watched
    for _ in range(3):
        fresh = space.fit_mask(np.zeros(8, np.int8))
        assert not np.shares_memory(fresh, view)
        assert fresh is not ref()
    assert view.tolist() == [1] * 4 and ref().tolist() == [1] * 8
