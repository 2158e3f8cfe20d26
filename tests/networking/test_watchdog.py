"""Watchdog: one warning per resource stuck while starting, nothing changed, a daemon thread that
stops within a second and never holds the interpreter open."""

from __future__ import annotations

import gc
import logging
import subprocess
import sys
import time
import types

import pytest

from nuvra_core.networking.phaselist import SimStatus
from nuvra_core.networking.strategy import SimStrategy
from nuvra_core.networking.watchdog import Watchdog

LOGGER = "nuvra_core.networking.watchdog"


class Manager:
    resource_name = "sim"

    def __init__(self, **states):
        self.sims = {}
        for sim_id, state in states.items():
            target = SimStrategy()
            target.set_status(state)
            self.sims[sim_id] = target


@pytest.fixture
def warnings(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == "WARNING"]


@pytest.fixture
def watch():
    started = []

    def start(mgr, timeout):
        started.append(Watchdog(mgr=mgr, timeout=timeout))
        started[-1].start()
        return started[-1]

    yield start
    for w in started:
        w.stop()


def test_warns_once_about_each_resource_stuck_while_starting_and_changes_nothing(watch, warnings):
    mgr = Manager(**{"sim-a": SimStatus.SIM_INITIALIZING, "sim-b": SimStatus.SIM_STARTED,
                     "sim-c": SimStatus.SIM_AWAIT_SCALE_OUT})
    stamps = {k: t.get_status_ts() for k, t in mgr.sims.items()}
    watch(mgr, 1)
    time.sleep(2.2)
    found = warnings()
    assert sorted(line.split(" ")[0] for line in found) == ["[sim-a]", "[sim-c]"]
    assert any(line.startswith("[sim-a] sim has been in SimStatus.SIM_INITIALIZING for ") and
               line.endswith(" seconds (watchdog timeout: 1)") for line in found)
    assert {k: t.get_status_ts() for k, t in mgr.sims.items()} == stamps and list(mgr.sims) == ["sim-a", "sim-b",
                                                                                                 "sim-c"]
    # A new status that gets stuck again is worth a new warning.
    mgr.sims["sim-a"].set_status(SimStatus.SIM_CREATING)
    time.sleep(1.8)
    assert len(warnings()) == 3 and "SimStatus.SIM_CREATING" in warnings()[-1]


class Bare:
    """A target that keeps only the shown wall-clock stamp: the watchdog times it itself."""

    def __init__(self):
        self.stamp = time.time()

    def get_status(self):
        return SimStatus.SIM_CREATING

    def get_status_ts(self):
        return self.stamp


@pytest.mark.parametrize("target", [lambda: Manager(s=SimStatus.SIM_CREATING), lambda: types.SimpleNamespace(
    resource_name="sim", sims={"s": Bare()})], ids=["strategy", "bare-target"])
@pytest.mark.parametrize("step, timeout, warned", [(700.0, 600, False), (-3600.0, 1, True)],
                         ids=["forward-700s-is-not-stuck", "back-1h-still-warns"])
def test_a_stepped_wall_clock_does_not_decide_what_is_stuck(watch, warnings, monkeypatch, target, step, timeout,
                                                            warned):
    mgr = target()
    wall = time.time
    monkeypatch.setattr(time, "time", lambda: wall() + step)
    watch(mgr, timeout)
    time.sleep(2.6)
    assert bool(warnings()) is warned


def test_stop_ends_the_daemon_thread_within_a_second(watch):
    w = watch(Manager(), 600)
    assert w.daemon and w.is_alive()
    began = time.monotonic()
    w.stop()
    assert not w.is_alive() and time.monotonic() - began < 1.0
    w.stop()  # again: nothing to do


def test_a_dropped_manager_ends_its_watchdog(watch):
    mgr = Manager()
    w = watch(mgr, 1)
    assert w.mgr is mgr
    del mgr
    gc.collect()
    w.join(2)
    assert not w.is_alive() and w.mgr is None


def test_a_manager_that_takes_no_weak_reference_is_held():
    mgr = types.SimpleNamespace(sims={})
    try:
        __import__("weakref").ref(mgr)
        pytest.skip("SimpleNamespace takes weak references on this interpreter")
    except TypeError:
        pass
    assert Watchdog(mgr=mgr, timeout=5).mgr is mgr


@pytest.mark.parametrize("state, error", [({"timeout": "x"}, TypeError), ({}, KeyError), ([5], TypeError)])
def test_state_round_trip_and_refusals(state, error):
    w = Watchdog(mgr=Manager(), timeout=20)
    assert w.get_state() == {"timeout": 20}
    w.set_state({"timeout": 7.9})
    assert w.get_state() == {"timeout": 7}
    with pytest.raises(error):
        w.set_state(state)
    assert w.timeout == 7


def test_a_running_watchdog_does_not_hold_the_interpreter_open():
    script = ("from nuvra_core.config.drillsetup import TrainerConfig\n"
              "from nuvra_core.networking.wardenroot import BaseMgr\n"
              "m = BaseMgr(TrainerConfig())\nassert m.watchdog_thread.is_alive()\n")
    began = time.monotonic()
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert time.monotonic() - began < 10
