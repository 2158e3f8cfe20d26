"""Manifest, folder loading and module copies of the plug-in kit."""

import copy
import logging
import os
import subprocess
import sys
import tomllib

import pytest
from addonkit_plugins import ENTRY, clean_imports, make_plugin, manifest  # noqa: F401  (fixture)

from nuvra_core.utils import addonkit
from nuvra_core.utils.addonkit import (
    _resolve_plugin_section,
    fake_deepcopy_module_with_override,
    get_description,
    get_name,
    get_root_dir,
    get_toml,
    get_type,
    get_version,
    inspect_plugin,
    load_cls_from_path,
    parse_plugin_toml,
    unregister_module,
)

TYPES = (
    "perceptor, agent-teacher, agent-controller, agent-coach, orchestrator-controller, "
    "orchestrator-teacher, sim, agent-coordinated-set, agent-coordinated-population"
)
NO_TABLE = "pyproject.toml is missing [nuvra] section (also checked [brevantic])"


def missing(key, table):
    return f"pyproject.toml is missing required key '{key}' under the [{table}] section"


# --- manifest ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("toml", "errors"),
    [
        ('[project]\nversion = "1"\n', [missing("name", "project"), NO_TABLE]),
        ('[brevantic]\ntype = "sim"\n[project]\nname = "a"\nversion = "1"\n', [missing("entrypoint", "brevantic")]),
        (
            '[nuvra]\nname = "x"\n[brevantic]\ntype = "sim"\nentrypoint = "a:B"\n'
            '[project]\nname = "a"\nversion = "1"\n',
            [missing("type", "nuvra"), missing("entrypoint", "nuvra")],
        ),
        ('[nuvra]\ntype = "sim"\nentrypoint = "a:B"\n', ["pyproject.toml is missing [project] section"]),
        (
            '[project]\n[nuvra]\nentrypoint = "a:B"\n',
            [missing("name", "project"), missing("version", "project"), missing("type", "nuvra")],
        ),
        (manifest(plugin_type="teacher"), [f"Invalid type 'teacher', must be one of: {TYPES}"]),
        (manifest(plugin_type="Perceptor"), [f"Invalid type 'Perceptor', must be one of: {TYPES}"]),
        ('[project]\nname = 3\nversion = "1"\n[nuvra]\ntype = "sim"\nentrypoint = "a:B"\n',
         ["pyproject.toml value 'name' must be str, not int"]),
        (
            'project = 1\n[nuvra]\ntype = "sim"\nentrypoint = "a:B"\n',
            ["pyproject.toml [project] must be a table, not int"],
        ),
    ],
)
def test_check_reports_problems(tmp_path, toml, errors):
    make_plugin(tmp_path, toml, {})
    assert parse_plugin_toml(str(tmp_path)) == (False, errors, None, None)


def test_check_success(tmp_path):
    make_plugin(tmp_path, manifest(plugin_type="skill-teacher", deps=["numpy>=1"]), {})
    assert parse_plugin_toml(str(tmp_path)) == (True, [], ENTRY, ["numpy>=1"])
    make_plugin(tmp_path, manifest(entrypoint="no_colon"), {})
    assert parse_plugin_toml(str(tmp_path)) == (True, [], "no_colon", [])


def test_check_of_folders(tmp_path):
    (tmp_path / "file").write_text("")
    for path in (str(tmp_path / "file"), str(tmp_path / "missing")):
        assert parse_plugin_toml(path) == (False, [f"Root folder '{path}' does not exist"], None, None)
    (tmp_path / "pyproject.toml").mkdir()
    assert parse_plugin_toml(str(tmp_path)) == (False, ["pyproject.toml file is missing"], None, None)


def test_syntax_error_is_raised(tmp_path):
    make_plugin(tmp_path, "[project\n", {})
    with pytest.raises(tomllib.TOMLDecodeError):
        parse_plugin_toml(str(tmp_path))


def test_manifest_is_read_as_utf8(tmp_path):
    toml = manifest(name="café-agent").replace('version = "0.1.0"', 'version = "0.1.0"\ndescription = "naïve ✓"')
    make_plugin(tmp_path, toml, {})
    code = (
        "import locale, sys\n"
        "from nuvra_core.utils.addonkit import get_description, get_name\n"
        "assert locale.getencoding() != 'utf-8', locale.getencoding()\n"
        "print(get_name(sys.argv[1]), get_description(sys.argv[1]))\n"
    )
    env = {**os.environ, "LC_ALL": "C", "LANG": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0",
           "PYTHONIOENCODING": "utf-8"}
    done = subprocess.run([sys.executable, "-X", "utf8=0", "-c", code, str(tmp_path / "pyproject.toml")],
                          env=env, capture_output=True, text=True, encoding="utf-8")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "café-agent naïve ✓"


@pytest.mark.parametrize(
    ("data", "section"),
    [({"brevantic": {}}, "brevantic"), ({"nuvra": {}, "brevantic": {}}, "nuvra"), ({}, "nuvra")],
)
def test_resolve_plugin_section(data, section):
    assert _resolve_plugin_section(data) == section


def test_section_constants_are_read_at_use(monkeypatch):
    monkeypatch.setattr(addonkit, "PLUGIN_SECTION", "custom")
    assert _resolve_plugin_section({"custom": {}, "nuvra": {}}) == "custom"


def test_getters(tmp_path):
    toml = str(make_plugin(tmp_path, manifest(plugin_type="skill-coach"), {}) / "pyproject.toml")
    assert (get_name(toml), get_version(toml), get_description(toml)) == ("abc", "0.1.0", "")
    assert get_type(toml) == "agent-coach"
    assert get_type(toml, ["agent-coach"]) == "agent-coach"
    with pytest.raises(Exception, match="^Invalid type 'agent-coach', must be one of: sim$"):
        get_type(toml, ["sim"])
    assert get_toml(toml)["project"]["name"] == "abc"


@pytest.mark.parametrize(
    ("toml", "getter", "message"),
    [
        ('[nuvra]\ntype = "sim"\n', get_version, missing("version", "project")),
        ('[nuvra]\ntype = "sim"\n', get_name, "pyproject.toml is missing [project] section"),
        ('[nuvra]\ntype = "sim"\n', get_description, "pyproject.toml is missing [project] section"),
        ("[project]\n", get_type, NO_TABLE.replace("[nuvra] section", "required key 'type' under the [nuvra] section")),
        ('[project]\nversion = 1.5\n', get_version, "pyproject.toml value 'version' must be str, not float"),
    ],
)
def test_getter_errors(tmp_path, toml, getter, message):
    make_plugin(tmp_path, toml, {})
    with pytest.raises(Exception) as caught:
        getter(str(tmp_path / "pyproject.toml"))
    assert str(caught.value) == message


@pytest.mark.parametrize("function", [parse_plugin_toml, get_name, get_toml, inspect_plugin, get_root_dir])
def test_path_arguments_are_text(function, tmp_path):
    with pytest.raises(TypeError, match="must be str, not PosixPath"):
        function(tmp_path)


def test_inspect_plugin(tmp_path):
    make_plugin(tmp_path, manifest(deps=["x"]), {})
    assert inspect_plugin(str(tmp_path)) == (ENTRY, ["x"])
    make_plugin(tmp_path, '[project]\nname = "a"\n', {})
    with pytest.raises(Exception) as caught:
        inspect_plugin(str(tmp_path))
    assert str(caught.value) == (
        f"Invalid plugin structure, could not initialize, errors: {missing('version', 'project')}, {NO_TABLE}"
    )


# --- folder loading ---------------------------------------------------------------------


def test_get_root_dir(tmp_path, caplog):
    (tmp_path / "only").mkdir()
    (tmp_path / "file.txt").write_text("")
    with caplog.at_level(logging.WARNING, logger="nuvra_core"):
        assert get_root_dir(str(tmp_path)) == str(tmp_path / "only")
        assert not caplog.records
        (tmp_path / "second").mkdir()
        assert get_root_dir(str(tmp_path)) in (str(tmp_path / "only"), str(tmp_path / "second"))
        assert caplog.records[-1].getMessage() in (
            "Could not determine the root directory, got: 'only, second' directories",
            "Could not determine the root directory, got: 'second, only' directories",
        )


def test_get_root_dir_without_folder(tmp_path, caplog):
    (tmp_path / "file.txt").write_text("")
    with caplog.at_level(logging.WARNING, logger="nuvra_core"), pytest.raises(Exception) as caught:
        get_root_dir(str(tmp_path))
    # One line saying what the archive must hold (not IndexError, and no warning before it).
    assert str(caught.value) == ("Invalid plugin archive: it must hold one folder with the plug-in's pyproject.toml "
                                 "and code, but it holds no folder")
    assert not caplog.records


def test_prepare_plugin_root(tmp_path, caplog):
    make_plugin(tmp_path, manifest(), {"pkg/mod.py": "from brevantic_core.agent.skill import Skill\n"})
    with caplog.at_level(logging.INFO, logger="nuvra_core"):
        assert addonkit._prepare_plugin_root(str(tmp_path)) == str(tmp_path)
        assert caplog.records[-1].getMessage() == f"Rewrote legacy package imports in 1 plugin file(s) under {tmp_path}"
        count = len(caplog.records)
        addonkit._prepare_plugin_root(str(tmp_path))
        assert len(caplog.records) == count
    assert "nuvra_core.orchestration.agent import Agent" in (tmp_path / "pkg" / "mod.py").read_text()


def test_load_cls_from_path(tmp_path, clean_imports):
    make_plugin(tmp_path / "p1")
    module, cls = load_cls_from_path(str(tmp_path / "p1"), ENTRY)
    assert cls.__name__ == "Thing" and module.Thing is cls
    assert sys.modules["pkg.mod"] is module and sys.path[0] == str(tmp_path / "p1")
    assert module.__path__ == [str(tmp_path / "p1") + "/pkg"]
    unregister_module(str(tmp_path / "p1"), "pkg.mod")
    assert "pkg.mod" not in sys.modules and str(tmp_path / "p1") not in sys.path


def test_top_level_module_path(tmp_path, clean_imports):
    make_plugin(tmp_path, manifest(), {"solo_mod.py": "class Solo: pass\n"})
    module, cls = load_cls_from_path(str(tmp_path), "solo_mod:Solo")
    assert module.__path__ == [str(tmp_path) + "/"]


@pytest.mark.parametrize(
    ("entry", "message"),
    [
        ("mod", "module_path is invalid, got 'mod' but require format 'module_path:class_name'"),
        ("a:b:c", "module_path is invalid, got 'a:b:c' but require format 'module_path:class_name'"),
        ("", "module_path is invalid, got '' but require format 'module_path:class_name'"),
        ("pkg:Thing", "module_path module 'pkg' does not exist"),
        ("pkg.nope:Thing", "module_path module 'pkg.nope' does not exist"),
        ("pkg.broken:X", "could not load module_path module 'pkg.broken' does not exist (e: No module named "
                         "'not_installed_anywhere')"),
    ],
)
def test_load_cls_errors(tmp_path, clean_imports, entry, message):
    make_plugin(tmp_path, files={"pkg/__init__.py": "", "pkg/broken.py": "import not_installed_anywhere\n"})
    with pytest.raises(Exception) as caught:
        load_cls_from_path(str(tmp_path), entry)
    assert type(caught.value) is Exception and str(caught.value) == message


def test_load_cls_passes_other_errors_through(tmp_path, clean_imports):
    make_plugin(tmp_path, files={"a.py": "Alias = int\n", "b.py": "raise KeyError('inside')\n",
                                 "c.py": "from os import nothing_here\n"})
    with pytest.raises(AssertionError):
        load_cls_from_path(str(tmp_path), "a:Alias")
    with pytest.raises(AttributeError):
        load_cls_from_path(str(tmp_path), "a:Missing")
    with pytest.raises(KeyError, match="inside"):
        load_cls_from_path(str(tmp_path), "b:X")
    with pytest.raises(ImportError, match="nothing_here"):
        load_cls_from_path(str(tmp_path), "c:X")
    with pytest.raises(Exception, match=f"^path '{tmp_path}/none' does not exist$"):
        load_cls_from_path(str(tmp_path / "none"), "a:Alias")


def test_unregister_module_tolerates_absence():
    before = list(sys.path)
    unregister_module("/nowhere/at/all", "never.loaded.module")
    assert sys.path == before


def test_same_dotted_name_in_two_plugins(tmp_path, clean_imports):
    for name in ("one", "two"):
        make_plugin(tmp_path / name, files={
            "pkg/__init__.py": "",
            "pkg/helpers.py": f"ORIGIN = {name!r}\n",
            "pkg/mod.py": "from pkg import helpers\nclass Thing:\n    origin = helpers.ORIGIN\n",
        })
    first_module, first = load_cls_from_path(str(tmp_path / "one"), ENTRY)
    second_module, second = load_cls_from_path(str(tmp_path / "two"), ENTRY)
    assert (first.origin, second.origin) == ("one", "two")
    assert first_module is not second_module
    # Loading the same folder again keeps its registered module.
    assert load_cls_from_path(str(tmp_path / "two"), ENTRY)[0] is second_module


def test_host_modules_are_never_purged(tmp_path, clean_imports):
    import json

    make_plugin(tmp_path, files={"json.py": "class Thing: pass\n"})
    with pytest.raises(AttributeError):
        load_cls_from_path(str(tmp_path), "json:Thing")
    assert sys.modules["json"] is json


# --- module copies ----------------------------------------------------------------------


@pytest.fixture
def plugin_module(tmp_path, clean_imports):
    make_plugin(tmp_path, files={
        "pkg/__init__.py": "",
        "pkg/mod.py": (
            "import os\n"
            "CAPS = [1, 2]\n"
            "lower = [3]\n"
            "shared = CAPS\n"
            "def helper():\n    return os.sep + str(lower)\n"
            "class Thing:\n    pass\n"
        ),
    })
    module, _ = load_cls_from_path(str(tmp_path), ENTRY)
    fake_deepcopy_module_with_override(module)
    return module


def test_deepcopy_keeps_path_functions_and_imports(plugin_module):
    module = plugin_module
    dup = copy.deepcopy(module)
    assert dup is not module and sys.modules["pkg.mod"] is module
    assert dup.CAPS == [1, 2] and dup.CAPS is not module.CAPS
    assert dup.lower == [3] and dup.lower is not module.lower
    assert dup.shared is dup.CAPS  # the memo is honoured
    assert dup.helper() == "/[3]" and dup.os is module.os
    assert dup.Thing is module.Thing
    assert dup.__path__ is module.__path__
    module.__path__.append("x")
    assert dup.__path__[-1] == "x"
    again = copy.deepcopy(dup)
    assert again is not dup and again.CAPS == [1, 2]
    assert copy.deepcopy(module) is not dup


def test_deepcopy_of_objects_that_refer_to_the_module(plugin_module):
    holder = {"module": plugin_module, "values": plugin_module.CAPS}
    dup = copy.deepcopy(holder)
    assert dup["module"].CAPS is dup["values"]


def test_reduce_setstate_and_recreate(plugin_module):
    module = plugin_module
    recreate, (name, state) = module.__reduce__()
    assert name == "pkg.mod" and state is module.__dict__
    module.late = 1
    assert state["late"] == 1
    assert recreate("pkg.mod", {"x": 1}) is module and module.x == 1
    with pytest.raises(KeyError):
        recreate("not.loaded.anywhere", {})
    module.__setstate__({"x": 2})
    assert module.x == 2 and module.CAPS == [1, 2]
    fake_deepcopy_module_with_override(module)
    assert module.__reduce__()[0] is not recreate
    assert copy.deepcopy(module).x == 2


def test_deepcopy_without_path_fails():
    import types

    module = types.ModuleType("bare")
    fake_deepcopy_module_with_override(module)
    with pytest.raises(AttributeError):
        copy.deepcopy(module)
