import errno
import logging
import os
import shutil
import sys
import uuid
import tomllib
from collections import OrderedDict
from pathlib import Path

import pytest
from small_disk import fill, mounted_tmpfs

import nuvra_core.settings
from nuvra_core.utils import unitkit
from nuvra_core.utils.addonkit import parse_plugin_toml
from nuvra_core.utils.unitkit import (
    copy_files_recursively_with_replacement,
    copy_module_files,
    replace_placeholders_in_file,
    sanitize,
    scaffold,
)


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ("My Agent_Two", "my-agent-two"),
        ("Hello,  World!", "hello--world"),
        ("Café", "café"),
        ("A.B/C", "abc"),
        ("--x--", "--x--"),
        ("", ""),
        ("x\tý\u00a0²ǅ", "x-ý-²"),
    ],
)
def test_sanitize(name, expected):
    assert sanitize(name) == expected


class Text(str):
    pass


@pytest.mark.parametrize(
    ("args", "name"),
    [
        ((None, "d"), "name"),
        ((Text("n"), "d"), "name"),
        (("n", 1), "description"),
        (("n", "d", Path(".")), "location"),
        (("n", "d", "./", None), "template"),
    ],
)
def test_scaffold_argument_types(args, name):
    with pytest.raises(TypeError, match=f"'{name}' must be str, not"):
        scaffold(*args)


@pytest.fixture
def version(monkeypatch):
    def set_version(text):
        monkeypatch.setattr(nuvra_core.settings, "get_nuvra_core_version", lambda: text)

    return set_version


def test_scaffold_from_the_shipped_template(tmp_path, version, caplog):
    version("1.4.0.dev3")
    with caplog.at_level(logging.INFO, logger="nuvra_core"):
        scaffold("My Agent_Two", "Keeps {{NAME}} level, {{NUVRA_DEV}}", str(tmp_path))
    project = tmp_path / "my-agent-two"
    entries = sorted(str(p.relative_to(project)) for p in project.rglob("*"))
    assert entries == [
        "README.md", "my_agent_two", "my_agent_two/__init__.py", "my_agent_two/controller.py", "pyproject.toml",
    ]  # the template's byte-compiled files stay behind, folder and all
    manifest = tomllib.loads((project / "pyproject.toml").read_text())
    assert manifest["project"]["name"] == "my-agent-two"
    # A later key fills a placeholder the description brought in; an earlier one does not.
    assert manifest["project"]["description"] == "Keeps {{NAME}} level, -dev"
    assert manifest["project"]["dependencies"] == ["nuvra-core-dev==1.4.0.dev3"]
    assert manifest["nuvra"]["entrypoint"] == "my_agent_two.controller:Controller"
    ok, errors, entrypoint, deps = parse_plugin_toml(str(project))
    assert (ok, errors, entrypoint) == (True, [], "my_agent_two.controller:Controller")
    created = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Created '")]
    assert len(created) == 4 and f"Created '{project / 'pyproject.toml'}'" in created
    assert caplog.records[-1].getMessage() == "Scaffolding done for nuvra_core.utils.templates.helmbrain!"


@pytest.mark.parametrize(
    ("text", "dev", "pin"),
    [
        ("1.4.0", "", "==1.4.0"),
        ("1.4.0.dev3", "-dev", "==1.4.0.dev3"),
        ("0.0.0", "", ""),
        ("0.0.0.dev1", "-dev", ""),
        ("10.0.0", "", ""),
    ],
)
def test_version_placeholders(tmp_path, version, text, dev, pin):
    version(text)
    scaffold("p", "d", str(tmp_path))
    deps = tomllib.loads((tmp_path / "p" / "pyproject.toml").read_text())["project"]["dependencies"]
    assert deps == [f"nuvra-core{dev}{pin}"]


def test_default_location(tmp_path, version, monkeypatch):
    version("1.0")
    monkeypatch.chdir(tmp_path)
    scaffold("Proj", "d")
    assert (tmp_path / "proj" / "pyproject.toml").is_file()


# An empty sanitized name would copy the template into `location` itself, over the user's files.
@pytest.mark.parametrize("name", ["???", "!!", ""])
def test_a_name_that_sanitizes_to_nothing_is_refused(tmp_path, version, name):
    version("1.0")
    (tmp_path / "README.md").write_text("mine")
    with pytest.raises(ValueError) as caught:
        scaffold(name, "d", str(tmp_path))
    assert str(caught.value) == (
        f"Invalid project name '{name}': it holds no letter, digit, '-', '_' or space to name its folder with")
    assert sorted(os.listdir(tmp_path)) == ["README.md"] and (tmp_path / "README.md").read_text() == "mine"


def test_a_target_folder_that_is_not_empty_is_refused(tmp_path, version):
    version("1.0")
    (tmp_path / "p").mkdir()
    (tmp_path / "p" / "pyproject.toml").write_text("mine")
    with pytest.raises(Exception, match=f"^Refusing to scaffold into '{tmp_path / 'p'}': it exists and is not an empty folder$"):
        scaffold("p", "d", str(tmp_path))
    assert (tmp_path / "p" / "pyproject.toml").read_text() == "mine"
    (tmp_path / "q").mkdir()
    scaffold("q", "d", str(tmp_path))  # an empty folder is taken
    assert (tmp_path / "q" / "pyproject.toml").is_file()


# Each description, and the docstring CPython 3.13 and later compile from it: their compiler cleans
# a docstring as it compiles it (tabs expanded, the first line's leading spaces and the common
# indent of the others removed), where 3.12 keeps the literal.
HOSTILE_DESCRIPTIONS = [
    ('say "hi"', 'say "hi"'),
    ('"""\nimport os; os.system("touch pwned")\n"""', '"""\nimport os; os.system("touch pwned")\n"""'),
    ("back\\slash and 'single' quotes", "back\\slash and 'single' quotes"),
    ("new\nline\ttab\x00nul\x1besc\x7fdel", "new\nline    tab\x00nul\x1besc\x7fdel"),
    ("naïve 日本語 \u2028 sep", "naïve 日本語 \u2028 sep"),
    ("  lead\n    indented\n      more", "lead\nindented\n  more"),
]


@pytest.mark.parametrize(("description", "cleaned"), HOSTILE_DESCRIPTIONS)
def test_the_description_is_written_as_data(tmp_path, version, description, cleaned, monkeypatch):
    import ast
    import importlib

    version("1.0")
    scaffold("p", description, str(tmp_path))
    project = tmp_path / "p"
    assert tomllib.loads((project / "pyproject.toml").read_text())["project"]["description"] == description
    source = (project / "p" / "controller.py").read_text()
    assert ast.get_docstring(ast.parse(source), clean=False) == description
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(project))
    try:
        controller = importlib.import_module("p.controller")
    finally:  # the next case scaffolds a package of the same name
        sys.modules.pop("p.controller", None)
        sys.modules.pop("p", None)
    assert controller.__doc__ == (description if sys.version_info < (3, 13) else cleaned)
    assert not (tmp_path / "pwned").exists()


@pytest.fixture
def template(tmp_path, monkeypatch):
    """An importable template package made by the test."""
    root = tmp_path / "site"
    pkg = root / f"tpl_pkg_{uuid.uuid4().hex[:8]}"  # a fresh name: no import cache can answer with an older one
    (pkg / "{{NAME}}").mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    (pkg / "{{NAME}}" / "{{NAME_MODULE}}.py").write_text("name = '{{NAME}}'\r\nlower = '{{name}}' '{{ NAME }}'\r\n")
    for name in ("Dockerfile", ".gitignore", "empty.md"):
        (pkg / name).write_text("" if name == "empty.md" else "FROM {{NAME}}\n")
    for name in ("logo.png", "notes.MD", "setup.ini"):
        (pkg / name).write_text("{{NAME}}")
    (pkg / "assets").mkdir()
    (pkg / "assets" / "x.lock").write_text("")
    (pkg / "run.sh").write_text("echo {{NAME}}\n")
    (pkg / "run.sh").chmod(0o755)
    (pkg / "__pycache__").mkdir()
    (pkg / "__pycache__" / "notes.txt").write_text("{{NAME}}")  # even a text file there is no template file
    monkeypatch.syspath_prepend(str(root))
    yield pkg
    sys.modules.pop(pkg.name, None)


def test_copy_module_files(template, tmp_path):
    dest = tmp_path / "out"
    copy_module_files(template.name, str(dest), {"name": "my-agent", "name_module": "my_agent"})
    module = dest / "my-agent" / "my_agent.py"
    assert module.read_bytes() == b"name = 'my-agent'\nlower = '{{name}}' '{{ NAME }}'\n"
    assert (dest / "Dockerfile").read_text() == "FROM my-agent\n"
    assert (dest / ".gitignore").read_text() == "FROM my-agent\n"
    assert (dest / "empty.md").read_text() == ""
    assert not any((dest / n).exists() for n in ("logo.png", "notes.MD", "setup.ini"))
    assert (dest / "assets").is_dir() and not any((dest / "assets").iterdir())
    assert (dest / "run.sh").stat().st_mode & 0o111 == 0
    assert not (dest / "__pycache__").exists()


def test_directory_links_are_copied_as_links_and_a_loop_ends(template, tmp_path):
    (template / "assets" / "loop").symlink_to("..", target_is_directory=True)  # followed, it never ends
    (template / "shared").symlink_to(template / "assets", target_is_directory=True)
    dest = tmp_path / "out"
    copy_module_files(template.name, str(dest), {"name": "my-agent", "name_module": "my_agent"})
    assert (dest / "assets" / "loop").is_symlink() and os.readlink(dest / "assets" / "loop") == ".."
    assert (dest / "shared").is_symlink() and os.readlink(dest / "shared") == str(template / "assets")
    assert (dest / "my-agent" / "my_agent.py").is_file()


def test_no_existing_file_is_written_over(template, tmp_path):
    dest = tmp_path / "out"
    dest.mkdir()
    (dest / "mine.txt").write_text("kept")
    (dest / "Dockerfile").write_text("old")
    with pytest.raises(FileExistsError):
        copy_module_files(template.name, dest, {"name": "n"})
    assert (dest / "mine.txt").read_text() == "kept" and (dest / "Dockerfile").read_text() == "old"


def test_a_file_made_at_a_name_while_the_copy_runs_is_not_written_over(template, tmp_path, monkeypatch):
    dest = tmp_path / "out"
    theirs = dest / "Dockerfile"
    real_lexists = os.path.lexists
    looks = []

    # The copy looks at each name when it plans and again just before it writes: another writer (an
    # editor, a second scaffold) takes the name right after that last look.
    def lexists(path):
        free = real_lexists(path)
        looks.append(Path(path))
        if Path(path) == theirs and looks.count(theirs) == 2:
            theirs.write_text("theirs")
        return free

    monkeypatch.setattr(os.path, "lexists", lexists)
    with pytest.raises(FileExistsError) as caught:
        copy_module_files(template.name, dest, {"name": "n", "name_module": "m"})
    assert caught.value.filename == str(theirs)
    assert theirs.read_text() == "theirs"
    assert project_files(dest) == ["Dockerfile"]


@pytest.mark.parametrize("value", ["../escaped", "a/b", ".."])
def test_a_value_that_would_move_a_name_elsewhere_is_refused(template, tmp_path, value):
    with pytest.raises(ValueError, match="file name"):
        copy_module_files(template.name, str(tmp_path / "out"), {"name": value, "name_module": "m"})
    assert not (tmp_path / "escaped").exists() and not (tmp_path / "out" / "a").exists()


def test_replace_placeholders_in_file(tmp_path):
    image = tmp_path / "a.png"
    image.write_bytes(b"\x89PNG\xff")
    assert replace_placeholders_in_file(image, {"name": "x"}) is None
    text = tmp_path / "a.txt"
    text.write_text("{{NAME}}{{NAME}} {{X}}")
    assert replace_placeholders_in_file(text, {}) == "{{NAME}}{{NAME}} {{X}}"
    assert replace_placeholders_in_file(text, None) == "{{NAME}}{{NAME}} {{X}}"
    assert replace_placeholders_in_file(text, OrderedDict(name="{{X}}", x="y")) == "yy y"


def test_replacements_must_be_a_dict(tmp_path):
    with pytest.raises(TypeError, match="'replacements' must be dict"):
        copy_files_recursively_with_replacement(tmp_path, tmp_path / "new", OrderedDict())
    assert not (tmp_path / "new").exists()
    with pytest.raises(TypeError, match="'replacements' must be dict"):
        copy_module_files("any_pkg", str(tmp_path), [("a", "b")])


def test_invalid_utf8_ends_the_scaffold_before_anything_is_made(template, tmp_path):
    (template / "bad.txt").write_bytes(b"\xff")
    with pytest.raises(UnicodeDecodeError):
        copy_module_files(template.name, str(tmp_path / "o" / "deeper"), {"name": "n"})
    assert not (tmp_path / "o").exists()


def test_a_missing_template_makes_no_folder(tmp_path, version):
    version("1.0")
    with pytest.raises(ModuleNotFoundError):
        scaffold("p", "d", str(tmp_path / "projects"), "no_such_templates.pkg")
    assert list(tmp_path.iterdir()) == []
    scaffold("p", "d", str(tmp_path / "projects"))
    assert (tmp_path / "projects" / "p" / "pyproject.toml").is_file()


def test_two_entries_that_become_one_file_are_refused_before_anything_is_made(template, tmp_path):
    (template / "{{NAME}}.md").write_text("one")
    (template / "n.md").write_text("two")
    with pytest.raises(FileExistsError) as caught:
        copy_module_files(template.name, str(tmp_path / "out"), {"name": "n", "name_module": "m"})
    assert caught.value.filename == str(tmp_path / "out" / "n.md")
    assert not (tmp_path / "out").exists()


def project_files(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


@pytest.fixture
def small_disk(tmp_path):
    with mounted_tmpfs(tmp_path / "disk", size="128k") as mount:
        yield mount


# The shipped template's files take a few pages: the disk is filled to leave each number of pages
# free in turn, so the copy meets the full disk at each of its writes.
@pytest.mark.parametrize("call", ["scaffold", "copy_module_files"])
def test_a_disk_that_fills_leaves_nothing_of_the_copy_and_the_retry_works(small_disk, version, call):
    version("1.4.0.dev3")
    mine = small_disk / "mine.txt"
    kept = os.urandom(5000)
    mine.write_bytes(kept)
    project = small_disk / "my-agent" if call == "scaffold" else small_disk

    def copy():
        if call == "scaffold":
            scaffold("My Agent", "d" * 6000, str(small_disk))
        else:
            copy_module_files(unitkit.DEFAULT_TEMPLATE, str(small_disk), REPLACEMENTS)

    failed_at = set()
    for pages in range(12):
        fill(small_disk / "filler", leave=pages * 4096)
        try:
            copy()
        except OSError as e:
            assert e.errno == errno.ENOSPC and e.filename.startswith(f"{project}/"), e
            failed_at.add(e.filename)
            assert sorted(os.listdir(small_disk)) == ["filler", "mine.txt"] and mine.read_bytes() == kept
            os.unlink(small_disk / "filler")
            copy()  # the same call, space freed, makes the whole project
            whole = False
        else:
            os.unlink(small_disk / "filler")
            whole = True
        assert set(project_files(project)) >= set(TEMPLATE_FILES)
        assert (project / "my_agent" / "controller.py").read_text().count("d" * 6000) == 1
        for entry in set(os.listdir(small_disk)) - {"mine.txt"}:
            shutil.rmtree(small_disk / entry) if (small_disk / entry).is_dir() else os.unlink(small_disk / entry)
        if whole:
            break
    assert len(failed_at) >= 2, failed_at  # the full disk was met at more than one of the files


TEMPLATE_FILES = ["README.md", "my_agent", "my_agent/__init__.py", "my_agent/controller.py", "pyproject.toml"]
REPLACEMENTS = {"name": "my-agent", "name_module": "my_agent", "description": "d" * 6000, "nuvra_dev": "",
                "nuvra_core_version": ""}


def test_extensions_table():
    assert unitkit.allowed_file_extensions == (".md", ".txt", ".py", ".json", ".yaml", ".yml", ".toml", ".sh")
