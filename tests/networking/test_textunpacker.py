"""Classes sent by value: written by SerializerJson.serialize_cls, rebuilt by DeserializerJson."""

import base64
import json
import subprocess
import sys
import textwrap
import threading

import cloudpickle
import pytest

from nuvra_core.networking import textunpacker
from nuvra_core.networking.remote_agent import textunpacker as remote_textunpacker
from nuvra_core.networking.textpacker import SerializerJson
from nuvra_core.networking.textunpacker import DeserializerJson

USER_MODULE = textwrap.dedent("""
    class Greeter:
        greeting = "hello"

        def greet(self, name):
            return f"{self.greeting}, {name}"
""")


@pytest.fixture
def user_module(tmp_path, monkeypatch):
    (tmp_path / "user_plugin_mod.py").write_text(USER_MODULE)
    monkeypatch.syspath_prepend(str(tmp_path))
    import user_plugin_mod

    yield user_plugin_mod
    sys.modules.pop("user_plugin_mod", None)


def test_both_paths_give_one_class():
    assert textunpacker.DeserializerJson is remote_textunpacker.DeserializerJson


def run(script, *args, cwd):
    done = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, cwd=cwd, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_user_class_rebuilt_in_a_process_without_its_module(tmp_path):
    source_dir = tmp_path / "src"
    source_dir.mkdir()
    (source_dir / "user_plugin_mod.py").write_text(USER_MODULE)
    writer = ("import json, user_plugin_mod; from nuvra_core.networking.textpacker import SerializerJson; "
              "print(json.dumps(SerializerJson.serialize_cls(user_plugin_mod.Greeter)))")
    document = run(writer, cwd=source_dir)
    assert json.loads(document)["cls_module"] == "user_plugin_mod"
    reader = ("import json, sys; from nuvra_core.networking.textunpacker import DeserializerJson; "
              "cls = DeserializerJson.deserialize_cls(json.loads(sys.argv[1]));"
              "assert 'user_plugin_mod' not in sys.modules; print(cls().greet('wire'))")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    assert run(reader, document, cwd=elsewhere).strip() == "hello, wire"


def test_registration_lasts_for_one_call_and_keeps_the_users_own(user_module):
    d = SerializerJson.serialize_cls(user_module.Greeter)
    assert b"_make_skeleton_class" in base64.decodebytes(d["cls_src"].encode())
    assert "user_plugin_mod" not in cloudpickle.list_registry_pickle_by_value()
    cloudpickle.register_pickle_by_value(user_module)
    try:
        SerializerJson.serialize_cls(user_module.Greeter)
        assert "user_plugin_mod" in cloudpickle.list_registry_pickle_by_value()
    finally:
        cloudpickle.unregister_pickle_by_value(user_module)


def test_concurrent_calls_all_pickle_by_value(user_module):
    results = []

    def work():
        for _ in range(20):
            results.append(SerializerJson.serialize_cls(user_module.Greeter)["cls_src"])

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 80
    assert all(b"_make_skeleton_class" in base64.decodebytes(src.encode()) for src in results)
    assert "user_plugin_mod" not in cloudpickle.list_registry_pickle_by_value()


def test_round_trip_with_and_without_newlines(user_module):
    d = SerializerJson.serialize_cls(user_module.Greeter)
    assert DeserializerJson.deserialize_cls(d)().greet("x") == "hello, x"
    flat = dict(d, cls_src=d["cls_src"].replace("\n", ""), cls_module="wrong.module", cls_name="Other")
    assert DeserializerJson.deserialize_cls(flat, {"teacher": object})().greet("y") == "hello, y"


def test_kit_class_comes_back_identical():
    assert DeserializerJson.deserialize_cls(SerializerJson.serialize_cls(SerializerJson)) is SerializerJson


@pytest.mark.parametrize(
    "data, text",
    [
        ({}, "Could not deserialize the given class as no name was found: ''"),
        ({"cls_name": None, "cls_src": "x"}, "Could not deserialize the given class as no name was found: 'None'"),
        ({"cls_name": "A"}, "Could not deserialize the given class as it is empty."),
        ({"cls_name": "A", "cls_src": ""}, "Could not deserialize the given class as it is empty."),
    ],
    ids=["empty", "null name", "no source", "empty source"],
)
def test_missing_members(data, text):
    with pytest.raises(ValueError) as caught:
        DeserializerJson.deserialize_cls(data)
    assert str(caught.value) == text


def test_source_that_is_no_pickle():
    with pytest.raises(ValueError) as caught:
        DeserializerJson.deserialize_cls({"cls_name": "A", "cls_src": base64.encodebytes(b"junk").decode()})
    assert str(caught.value).startswith("Could not deserialize the given class: 'A' as it was not pickled correctly: ")
    assert caught.value.__context__ is not None


def test_dependencies_are_imported_after_the_class():
    d = SerializerJson.serialize_cls(json.JSONDecoder)
    assert DeserializerJson.deserialize_cls(dict(d, cls_deps=[["json", "JSONEncoder"]])) is json.JSONDecoder
    with pytest.raises(ImportError):
        DeserializerJson.deserialize_cls(dict(d, cls_deps=[["no_such_module_here", "X"]]))
    with pytest.raises(ValueError):
        DeserializerJson.deserialize_cls(dict(d, cls_deps=[["json"]]))


@pytest.mark.parametrize("data, ns", [(None, None), ([], None), ({"cls_name": "A"}, [])], ids=["None", "list", "bad ns"])
def test_argument_types(data, ns):
    with pytest.raises(TypeError):
        DeserializerJson.deserialize_cls(data, ns)
