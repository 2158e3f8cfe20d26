"""Classes sent by value: written by SerializerJson.serialize_cls, rebuilt by DeserializerJson."""

import base64
import importlib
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


def user_module_from(source, name, tmp_path, monkeypatch):
    """A user module of that source, imported from a folder of the test's own; forgotten afterwards."""
    (tmp_path / f"{name}.py").write_text(source)
    monkeypatch.syspath_prepend(str(tmp_path))
    module = importlib.import_module(name)
    monkeypatch.setitem(sys.modules, name, module)  # so taken out again when the test ends
    return module


@pytest.fixture
def user_module(tmp_path, monkeypatch):
    return user_module_from(USER_MODULE, "user_plugin_mod", tmp_path, monkeypatch)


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


HERE = "%d.%d" % sys.version_info[:2]
OTHER = "3.99"

# A metaclass of the user's: unpickling the class runs it, so a refused record must not get that far.
METACLASS_MODULE = textwrap.dedent("""
    import builtins

    class Noting(type):
        def __init__(cls, *args):
            builtins.noted_builds = getattr(builtins, "noted_builds", 0) + 1
            super().__init__(*args)

    class Built(metaclass=Noting):
        def run(self):
            return "ran"
""")


@pytest.fixture
def noting_module(tmp_path, monkeypatch):
    return user_module_from(METACLASS_MODULE, "noting_mod", tmp_path, monkeypatch)


def test_a_class_carried_by_value_notes_the_interpreter_and_one_by_name_does_not(user_module):
    assert SerializerJson.serialize_cls(user_module.Greeter)["cls_python"] == HERE
    assert SerializerJson.serialize_cls(SerializerJson)["cls_python"] is None


@pytest.mark.parametrize(
    "noted, refusal",
    [
        (OTHER, f"as it was written with CPython {OTHER} and this is CPython {HERE}; "),
        (None, f"as its record does not say which CPython wrote it (it has no \"cls_python\", as records of older "
               f"kits) and this is CPython {HERE} (add \"cls_python\": \"{HERE}\" to the record only if CPython "
               f"{HERE} wrote it); "),
        ("missing", "as its record does not say which CPython wrote it"),
    ],
    ids=["another version", "null", "no key"],
)
def test_code_of_another_or_an_unknown_interpreter_is_refused_before_it_runs(noting_module, noted, refusal):
    import builtins

    record = SerializerJson.serialize_cls(noting_module.Built)
    builds = getattr(builtins, "noted_builds", 0)
    if noted == "missing":
        del record["cls_python"]
    else:
        record["cls_python"] = noted
    with pytest.raises(ValueError) as caught:
        DeserializerJson.deserialize_cls(record)
    text = str(caught.value)
    assert text.startswith("Could not deserialize the given class: 'Built' " + refusal)
    assert text.endswith("a class carried by value holds bytecode that only the CPython version that wrote it can "
                         f"run: write it again with CPython {HERE}") and "\n" not in text
    assert getattr(builtins, "noted_builds", 0) == builds  # its metaclass never ran
    record["cls_python"] = HERE
    assert DeserializerJson.deserialize_cls(record)().run() == "ran"


@pytest.mark.parametrize("noted", [OTHER, None, "missing"], ids=["another version", "null", "no key"])
def test_a_class_named_by_reference_loads_whatever_the_record_notes(noted):
    record = SerializerJson.serialize_cls(SerializerJson)
    if noted == "missing":
        del record["cls_python"]
    else:
        record["cls_python"] = noted
    assert DeserializerJson.deserialize_cls(record) is SerializerJson


def test_a_module_the_class_refers_to_is_named_as_missing(tmp_path, monkeypatch):
    (tmp_path / "hunt_helper.py").write_text("def reward():\n    return 1.0\n")
    (tmp_path / "hunt_mod.py").write_text("import hunt_helper\n\nclass Hunter:\n    def reward(self):\n"
                                          "        return hunt_helper.reward()\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    import hunt_mod

    record = SerializerJson.serialize_cls(hunt_mod.Hunter)
    # The class's own module travels with it; the one it imports is referred to by name and is gone.
    for name in ("hunt_mod", "hunt_helper"):
        sys.modules.pop(name)
    (tmp_path / "hunt_helper.py").unlink()
    with pytest.raises(ValueError) as caught:
        DeserializerJson.deserialize_cls(record)
    assert str(caught.value) == ("Could not deserialize the given class: 'Hunter' as the module 'hunt_helper' it "
                                 "refers to is missing: No module named 'hunt_helper'")
    assert isinstance(caught.value.__context__, ModuleNotFoundError)
