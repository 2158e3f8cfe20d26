import os
from pathlib import Path

import pytest

from nuvra_core.utils.oldpathmend import (
    _DEFAULT_PAIRS,
    _SKIP_DIR_NAMES,
    normalize_legacy_plugin_type,
    rewrite_legacy_brevantic_imports_in_tree,
    rewrite_legacy_brevantic_text,
)

rewrite_tree = rewrite_legacy_brevantic_imports_in_tree


def write(path: Path, text: str, newline: str = "\n") -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(text.replace("\n", newline).encode())
    return path


@pytest.mark.parametrize(
    ("legacy", "current"),
    [
        ("skill-coordinated-population", "agent-coordinated-population"),
        ("selector-teacher", "orchestrator-teacher"),
        ("skill-teacher", "agent-teacher"),
        ("agent-teacher", "agent-teacher"),
        ("perceptor", "perceptor"),
        ("Skill-Teacher", "Skill-Teacher"),
        (" skill-teacher", " skill-teacher"),
    ],
)
def test_plugin_types(legacy, current):
    assert normalize_legacy_plugin_type(legacy) == current


@pytest.mark.parametrize(
    ("function", "args", "name"),
    [
        (normalize_legacy_plugin_type, (None,), "plugin_type"),
        (rewrite_legacy_brevantic_text, (b"x", ()), "text"),
        (rewrite_tree, (Path("."),), "root"),
    ],
)
def test_text_arguments(function, args, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        function(*args)


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        (
            "from brevantic_core.agent.skill_selector import SkillSelector",
            "from nuvra_core.orchestration.batonhand import AgentOrchestrator",
        ),
        (
            "from nuvra_core.agent.skill_selector import SkillSelector",
            "from nuvra_core.orchestration.batonhand import AgentOrchestrator",
        ),
        (
            "from brevantic_core.agent.skill import SkillTeacher, SkillController",
            "from nuvra_core.orchestration.agent import AgentTeacher, AgentController",
        ),
        ('dependencies = ["brevantic-core>=0.4"]', 'dependencies = ["nuvra-core>=0.4"]'),
        ("class MySkillSet(SelectorBase): skill = 1", "class MyAgentSet(AgentOrchestratorBase): skill = 1"),
        ("import brevantic; brevantic_core", "import brevantic; nuvra_core"),
    ],
)
def test_default_table(text, expected):
    assert rewrite_legacy_brevantic_text(text, _DEFAULT_PAIRS) == expected
    # What the table produced never matches it again.
    assert rewrite_legacy_brevantic_text(expected, _DEFAULT_PAIRS) == expected


def test_table_shape():
    assert len(_DEFAULT_PAIRS) == 23
    olds = [old for old, _ in _DEFAULT_PAIRS]
    assert not any(old in later for i, old in enumerate(olds) for later in olds[i + 1 :])
    assert not any(old in new for old in olds for _, new in _DEFAULT_PAIRS)
    assert {"build", "dist", "__pycache__", ".git"} <= _SKIP_DIR_NAMES


def test_pairs_apply_in_order_and_bad_pairs_fail():
    assert rewrite_legacy_brevantic_text("ab", [("a", "b"), ("bb", "c")]) == "c"
    assert rewrite_legacy_brevantic_text("", [("", "x")]) == "x"
    with pytest.raises(ValueError, match="pairs"):
        rewrite_legacy_brevantic_text("a", [("a", "b", "c")])


@pytest.fixture
def legacy_tree(tmp_path):
    root = tmp_path / "plugin"
    write(root / "pyproject.toml", '[nuvra]\ntype = "skill-coordinated-population"\n')
    write(root / "pkg" / "agent.py", "from brevantic_core.agent.skill import Skill\n", "\r\n")
    write(root / "pkg" / "same.py", "x = 1\n", "\r\n")
    (root / "pkg" / "__pycache__").mkdir()
    (root / "__pycache__").mkdir()
    write(root / "notes.txt", "brevantic_core")
    write(root / "setup.PY", "brevantic_core")
    write(root / "build" / "gen.py", "brevantic_core")
    write(root / "deep" / "dist" / "gen.py", "brevantic_core")
    write(root / "Build" / "gen.py", "brevantic_core")
    (root / "bad.py").write_bytes(b"brevantic_core = b'\xff\xfe'\n")
    return root


def test_tree_rewrite(legacy_tree):
    root = legacy_tree
    assert rewrite_tree(str(root)) == 3
    assert (root / "pyproject.toml").read_text() == '[nuvra]\ntype = "agent-coordinated-population"\n'
    assert (root / "pkg" / "agent.py").read_bytes() == b"from nuvra_core.orchestration.agent import Agent\n"
    assert (root / "Build" / "gen.py").read_text() == "nuvra_core"
    # Untouched: other suffixes, skipped folders, invalid UTF-8, files already current (CRLF kept).
    for name in ("notes.txt", "setup.PY", "build/gen.py", "deep/dist/gen.py"):
        assert (root / name).read_text() == "brevantic_core"
    assert (root / "bad.py").read_bytes() == b"brevantic_core = b'\xff\xfe'\n"
    assert (root / "pkg" / "same.py").read_bytes() == b"x = 1\r\n"
    # The cache beside each rewritten file goes; the manifest's rewrite took the root's.
    assert not (root / "pkg" / "__pycache__").exists()
    assert not (root / "__pycache__").exists()
    assert rewrite_tree(str(root)) == 0


def test_caches_of_untouched_folders_stay(tmp_path):
    write(tmp_path / "sub" / "mod.py", "import brevantic_core\n")
    (tmp_path / "__pycache__").mkdir()
    (tmp_path / "other" / "__pycache__").mkdir(parents=True)
    write(tmp_path / "other" / "ok.py", "import nuvra_core\n")
    assert rewrite_tree(str(tmp_path)) == 1
    assert (tmp_path / "__pycache__").is_dir() and (tmp_path / "other" / "__pycache__").is_dir()


def test_links(tmp_path):
    outside = write(tmp_path / "outside" / "victim.py", "import brevantic_core\n")
    root = tmp_path / "plugin"
    root.mkdir()
    (root / "linked.py").symlink_to(outside)
    (root / "linked_dir").symlink_to(outside.parent, target_is_directory=True)
    assert rewrite_tree(str(root)) == 0
    assert outside.read_text() == "import brevantic_core\n"


@pytest.mark.parametrize(
    ("kwargs", "count"),
    [
        ({}, 2),
        ({"pairs": []}, 0),
        ({"extensions": ["py", "toml"]}, 2),
        ({"extensions": [".toml"]}, 1),
        ({"extensions": []}, 0),
        ({"pairs": [("brevantic_core", "zz")], "extensions": ["txt"]}, 1),
    ],
)
def test_pairs_and_extensions(tmp_path, kwargs, count):
    write(tmp_path / "a.py", "import brevantic_core\n")
    write(tmp_path / "pyproject.toml", 'dependencies = ["brevantic-core"]\n')
    write(tmp_path / "c.txt", "brevantic_core\n")
    assert rewrite_tree(str(tmp_path), **kwargs) == count


def test_roots_that_are_no_folder(tmp_path):
    write(tmp_path / "f.py", "import brevantic_core\n")
    assert rewrite_tree("") == 0
    assert rewrite_tree(str(tmp_path / "missing")) == 0
    assert rewrite_tree(str(tmp_path / "f.py")) == 0
    assert (tmp_path / "f.py").read_text() == "import brevantic_core\n"


def test_root_named_like_a_skipped_folder_is_processed(tmp_path):
    write(tmp_path / "build" / "m.py", "import brevantic_core\n")
    assert rewrite_tree(str(tmp_path / "build")) == 1


def test_bad_arguments_fail_before_the_walk(tmp_path):
    write(tmp_path / "m.py", "import brevantic_core\n")
    with pytest.raises(TypeError):
        rewrite_tree(str(tmp_path), extensions=[1])
    with pytest.raises(TypeError):
        rewrite_tree(str(tmp_path), pairs=5)
    assert (tmp_path / "m.py").read_text() == "import brevantic_core\n"


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes read-only files")
def test_write_failure_ends_the_call(tmp_path):
    target = write(tmp_path / "m.py", "import brevantic_core\n")
    target.chmod(0o444)
    with pytest.raises(PermissionError):
        rewrite_tree(str(tmp_path))
