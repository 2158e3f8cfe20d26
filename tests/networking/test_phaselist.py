import json

import pytest

from nuvra_core.networking.phaselist import SimStatus


def test_members_in_life_cycle_order():
    names = [s.name for s in SimStatus]
    assert len(names) == 10
    assert names[0] == "SIM_REQUESTED" and names[-1] == "SIM_STOPPED"
    assert names.index("SIM_CLIENT_DISCONNECTED") + 1 == names.index("SIM_STOPPING")
    assert all(s.value == s.name.lower().replace("_", "-") for s in SimStatus)
    assert SimStatus.__doc__ == "Defines the SimStatus in order"


def test_members_are_their_values():
    assert SimStatus("sim-await-scale-out") is SimStatus.SIM_AWAIT_SCALE_OUT
    assert SimStatus.SIM_STOPPED == "sim-stopped"
    assert json.dumps({"state": SimStatus.SIM_STARTED}) == '{"state": "sim-started"}'


@pytest.mark.parametrize("text", ["SIM_STARTED", "started", "Sim-Started"])
def test_unknown_values_are_refused(text):
    with pytest.raises(ValueError):
        SimStatus(text)
