import logging

import pytest

from nuvra_core.utils import firstgenshim as shim
from nuvra_core.utils.firstgenshim import (
    RENAME_ORCHESTRATION_BLOB,
    RENAME_TYPE_STRINGS,
    is_v1,
    normalize_training_cm,
    normalize_v1_keys,
    rename_keys,
)


def test_tables():
    assert list(RENAME_TYPE_STRINGS.items()) == [
        ("SkillTeacher", "AgentTeacher"), ("SkillTeacherGoal", "AgentTeacherGoal"),
        ("SkillController", "AgentController"), ("SkillSelector", "AgentOrchestrator"),
        ("SkillSelectorGoal", "AgentOrchestratorGoal"), ("SkillSelectorController", "AgentOrchestratorController")]
    assert shim._V1_ORCHESTRATION_BLOB_KEYS == frozenset(RENAME_ORCHESTRATION_BLOB)
    assert shim.RENAME_JOB_ENVELOPE == {"agent": "orchestration"}
    assert shim.RENAME_AGENT_METADATA == {"skill_to_train": "agent_to_train"}
    assert list(shim.RENAME_V2_TARGET.values()) == ["agent_action_topic", "agent_node_local", "agent_to_train"]


def test_rename_moves_the_value_and_leaves_the_input():
    skills = [{"type": "SkillTeacher"}]
    data = {"skills": skills, "other": 1}
    renamed = rename_keys(data, RENAME_ORCHESTRATION_BLOB)
    assert renamed == {"other": 1, "agents": skills} and renamed["agents"] is skills
    assert data == {"skills": skills, "other": 1}


def test_rename_without_old_keys_returns_the_input():
    data = {"agents": []}
    assert rename_keys(data, RENAME_ORCHESTRATION_BLOB) is data


def test_old_and_new_key_keeps_new_and_warns(caplog):
    current = [{"type": "AgentTeacher"}]
    with caplog.at_level(logging.WARNING, logger="nuvra_core.utils.firstgenshim"):
        renamed = rename_keys({"skills": [1], "agents": current}, RENAME_ORCHESTRATION_BLOB)
    assert renamed == {"agents": current}
    assert "'skills'" in caplog.text and "'agents'" in caplog.text


@pytest.mark.parametrize("data, expected", [({"skills": None}, True), ({"skill_groups": []}, True),
                                            ({"agents": []}, False), ({}, False)])
def test_is_v1(data, expected):
    assert is_v1(data) is expected


def test_normalize_selector_document():
    entry = {"type": "SkillSelector", "name": "s"}
    data = {"skill_selectors": [entry]}
    out = normalize_v1_keys(data)
    assert out == {"batonhands": [{"type": "AgentOrchestrator", "name": "s"}]}
    assert entry["type"] == "SkillSelector" and data == {"skill_selectors": [entry]}


def test_normalize_without_v1_key_translates_nothing():
    data = {"agents": [{"type": "SkillTeacher"}]}
    assert normalize_v1_keys(data) is data


def test_normalize_keeps_group_entries_and_unchanged_entries():
    pair = [{"type": "SkillTeacher"}, {"type": "SkillController"}]
    current, untyped = {"type": "AgentTeacher"}, {"name": "x"}
    out = normalize_v1_keys({"skills": [], "skill_groups": [pair], "skills_coordinated": [current, untyped]})
    assert out["agents"] == [] and out["squadsets"] == [pair] and out["squadsets"][0] is pair
    assert out["agents_coordinated"][0] is current and out["agents_coordinated"][1] is untyped


@pytest.mark.parametrize("call, message", [
    (lambda: normalize_v1_keys({"skills": ["text"]}), "entry"),
    (lambda: normalize_v1_keys(None), "data"),
    (lambda: rename_keys({}, None), "key_map"),
    (lambda: normalize_training_cm([]), "cm"),
    (lambda: is_v1("skills"), "data"),
    (lambda: shim._normalize_entry_type({"type": {}}), "unhashable"),
])
def test_type_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_training_payload():
    cm = {"agent": {"skill_to_train": "a", "skills": []},
          "target": {"v2": {"skill_node_local": False, "nodeSelector": {"agentpool": "x"}}}}
    out = normalize_training_cm(cm)
    assert out == {"orchestration": {"agent_to_train": "a", "skills": []},
                   "target": {"v2": {"nodeSelector": {"agentpool": "x"}, "agent_node_local": False}}}
    assert "agent" in cm and "skill_node_local" in cm["target"]["v2"]
    assert normalize_training_cm(out) is out


@pytest.mark.parametrize("cm", [{"target": None}, {"target": {"v2": "text"}}, {"spec": {"agent": {}}}])
def test_training_payload_left_alone(cm):
    assert normalize_training_cm(cm) is cm


def test_training_payload_with_both_envelope_keys():
    current = {"skill_to_train": "b"}
    assert normalize_training_cm({"agent": {"x": 1}, "orchestration": current}) == {
        "orchestration": {"agent_to_train": "b"}}
    assert current == {"skill_to_train": "b"}
