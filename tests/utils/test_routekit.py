import json
import os
import types

import pytest

from nuvra_core.utils import routekit
from nuvra_core.utils.routekit import NUVRA_BASE_DIR_PLACEHOLDER as P, full_path, resolve_base_dir_placeholder


@pytest.fixture
def base_dir(monkeypatch):
    def set_to(value):
        monkeypatch.setattr(routekit, "settings", types.SimpleNamespace(NUVRA_BASE_DIR=value))

    return set_to


def test_placeholder_text():
    assert P == "$NUVRA_BASE_DIR"


def test_document_without_placeholder_is_returned_unchanged_while_unset(monkeypatch):
    monkeypatch.delenv("NUVRA_BASE_DIR", raising=False)
    doc = '{"a": "/abs/path"}'
    assert resolve_base_dir_placeholder(doc) is doc


def test_every_occurrence_is_replaced_from_the_environment(monkeypatch):
    monkeypatch.setenv("NUVRA_BASE_DIR", "/data/run/")
    doc = json.dumps({"a": P + "/agents/a/checkpoint", "b": [P + "/impl.py"], "c": P + "X"})
    assert json.loads(resolve_base_dir_placeholder(content=doc)) == {
        "a": "/data/run/agents/a/checkpoint", "b": ["/data/run/impl.py"], "c": "/data/runX",
    }


@pytest.mark.parametrize(
    "setting, expected",
    [
        ("~/runs", lambda: os.path.expanduser("~") + "/runs"),
        ("runs/../exp", lambda: os.getcwd() + "/exp"),
        ("", os.getcwd),
        ("/", lambda: "/"),
    ],
)
def test_base_directory_is_made_absolute(monkeypatch, tmp_path, setting, expected):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("NUVRA_BASE_DIR", setting)  # through the real settings: "" is set, not unset
    assert json.loads(resolve_base_dir_placeholder(json.dumps([P])))[0] == expected()


@pytest.mark.parametrize("setting", ['/data/say "hi"', "/data/back\\slash", "/data/tab\there", "/data/ünï"])
def test_base_directory_is_json_escaped(base_dir, setting):
    base_dir(setting)
    doc = json.dumps({"path": P + "/model"})
    assert json.loads(resolve_base_dir_placeholder(doc)) == {"path": setting + "/model"}


def test_unset_setting_raises_until_it_is_given(monkeypatch):
    monkeypatch.delenv("NUVRA_BASE_DIR", raising=False)
    doc = json.dumps([P])
    with pytest.raises(ValueError) as info:
        resolve_base_dir_placeholder(doc)
    assert str(info.value).startswith(
        "Orchestration configuration contains '$NUVRA_BASE_DIR' placeholder, but the environment variable "
        "'NUVRA_BASE_DIR' is not set."
    )
    monkeypatch.setenv("NUVRA_BASE_DIR", "/base")
    assert resolve_base_dir_placeholder(doc) == '["/base"]'


class Text(str):
    pass


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: resolve_base_dir_placeholder(b"$NUVRA_BASE_DIR"), "content"),
        (lambda: resolve_base_dir_placeholder(Text("x")), "content"),
        (lambda: full_path(3), "path"),
        (lambda: full_path(Text("/x")), "path"),
    ],
)
def test_non_text_is_refused(call, name):
    with pytest.raises(TypeError, match=f"argument '{name}' must be str"):
        call()


def test_setting_holding_non_text_fails_with_type_error(base_dir):
    base_dir(42)
    with pytest.raises(TypeError, match="argument 'path'"):
        resolve_base_dir_placeholder(P)


def test_full_path():
    assert full_path("/already/normal") == "/already/normal"
    assert full_path(path="/a//b/./c/../d/") == "/a/b/d"
