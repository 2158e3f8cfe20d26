"""SimStrategy: the status kept by the base, its time stamp, the hooks and the harmless defaults."""

from __future__ import annotations

import time

import pytest

from nuvra_core.networking.phaselist import SimStatus
from nuvra_core.networking.strategy import SimStrategy


def test_status_and_its_time_follow_set_status_and_direct_assignment():
    s = SimStrategy()
    assert s.get_status() is SimStatus.SIM_REQUESTED
    first = s.get_status_ts()
    time.sleep(0.01)
    assert s.get_status_ts() == first  # the time of the last change, not of the call
    s.set_status(SimStatus.SIM_STARTED)
    second = s.get_status_ts()
    assert s.get_status() is SimStatus.SIM_STARTED and second > first
    time.sleep(0.01)
    s._status = SimStatus.SIM_CREATING  # targets assign it directly
    assert s.get_status() is SimStatus.SIM_CREATING and s._status is SimStatus.SIM_CREATING
    assert s.get_status_ts() > second


@pytest.mark.parametrize("hook, args", [("get_id", ()), ("start", ()), ("start", ("v1",)), ("stop", ())])
def test_missing_target_operations_raise_the_hook_error(hook, args):
    with pytest.raises(NotImplementedError, match=hook):
        getattr(SimStrategy(), hook)(*args)


def test_defaults_for_targets_that_leave_them_out():
    s = SimStrategy()
    assert s.get_address() is None and s.print_logs() is None
    assert SimStrategy.ensure_is_available() is True
    s.is_port_opened = True  # readiness marks the managers store on targets
    assert s.is_port_opened


def test_construction_is_passed_on_to_further_bases():
    class Mixin:
        def __init__(self):
            super().__init__()
            self.mixed = True

    class Target(SimStrategy, Mixin):
        def __init__(self):
            super().__init__()

    t = Target()
    assert t.mixed and t.get_status() is SimStatus.SIM_REQUESTED
