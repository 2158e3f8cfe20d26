import logging

import pytest

from nuvra_core.utils.needskit import generate_requirements_from_pyprojects as merge

LOGGER = "nuvra_core.utils.needskit"


@pytest.fixture
def project(tmp_path):
    counter = iter(range(1000))

    def write(text):
        path = tmp_path / f"p{next(counter)}" / "pyproject.toml"
        path.parent.mkdir()
        path.write_text(text)
        return path

    return write


def deps(*requirements):
    return "[project]\nname = 'x'\ndependencies = [" + ", ".join(repr(r) for r in requirements) + "]\n"


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]


def test_empty_input(caplog):
    assert merge([]) == [] and errors(caplog) == []


def test_merge_keeps_distinct_texts_once(project, caplog):
    a = project(deps("numpy>=1.26", "Requests", "torch"))
    b = project(deps("numpy>=1.26", "requests", "torch ==2.1", "torch"))
    result = merge([str(a), b])
    assert sorted(result) == sorted(["numpy>=1.26", "Requests", "requests", "torch", "torch ==2.1"])
    assert len(result) == len(set(result)) and errors(caplog) == []


@pytest.mark.parametrize(
    "text",
    ["[tool.x]\nkey = 1\n", "[project]\nname = 'x'\n", "", "[project]\noptional-dependencies = {a = ['b']}\n"],
    ids=["no-project", "no-dependencies", "empty", "only-optional"],
)
def test_files_without_dependencies_contribute_nothing(project, caplog, text):
    assert merge([project(text)]) == [] and errors(caplog) == []


@pytest.mark.parametrize(
    "bad, detail",
    [(None, "No such file or directory"), ("[project\nname =", ""), ("project = 'text'\n", "")],
    ids=["missing", "syntax-error", "project-not-a-table"],
)
def test_bad_files_are_logged_and_skipped(project, tmp_path, caplog, bad, detail):
    good = project(deps("pydantic>=2"))
    path = tmp_path / "missing.toml" if bad is None else project(bad)
    assert merge([good, path, project(deps("redis"))]) in (["pydantic>=2", "redis"], ["redis", "pydantic>=2"])
    [line] = errors(caplog)
    assert line.startswith(f"Error reading or decoding {path} error: ") and detail in line


def test_arguments():
    with pytest.raises(TypeError):
        merge(5)
    with pytest.raises(TypeError):
        merge()
    with pytest.raises(TypeError):
        merge([], [])
