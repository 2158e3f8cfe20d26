import pytest

from nuvra_core.utils import faraddonneeds
from nuvra_core.utils.faraddonneeds import pip_requirement_for_remote_isolation as rule


@pytest.mark.parametrize(
    "dep",
    [
        None,
        "",
        "  \t ",
        "nuvra-core",
        "NUVRA-CORE",
        "nuvra-core[extra]",
        "nuvra-core ; python_version < '4'",
        "  nuvra-cli  ",
        "nuvra-api",
        "nuvra-train",
        "nuvra-inference [gpu]",
        "brevantic-core",
        "Brevantic-Core>=2",
        "mybrevanticlib",
    ],
)
def test_skipped(dep):
    assert rule(dep) is None


@pytest.mark.parametrize(
    ("dep", "requirement"),
    [
        ("  numpy>=1.26 ; python_version < '3.13'  ", "numpy>=1.26 ; python_version < '3.13'"),
        ("nuvra-core>=1.0", "nuvra-core>=1.0"),
        ("nuvra_cli", "nuvra_cli"),
        ("Requests[Socks]", "Requests[Socks]"),
        ("numpy; extra == 'brevantic'", "numpy; extra == 'brevantic'"),
        ("; python_version > '3'", "; python_version > '3'"),
    ],
)
def test_installed_as_written(dep, requirement):
    assert rule(dep) == requirement


def test_skip_set_is_immutable_and_hyphenated():
    assert faraddonneeds._RUNTIME_SKIP_BASES == frozenset(
        {"nuvra-core", "nuvra-api", "nuvra-train", "nuvra-inference", "nuvra-cli"}
    )
    assert isinstance(faraddonneeds._RUNTIME_SKIP_BASES, frozenset)


@pytest.mark.parametrize("dep", [3, b"numpy", ["numpy"]])
def test_non_text_is_refused(dep):
    with pytest.raises(TypeError, match="'dep' must be str"):
        rule(dep)
