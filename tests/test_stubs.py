"""The committed .pyi stubs match the built modules, so a signature change is reviewed like code, and the
generator writes defaults and annotations as valid Python with what they name imported."""

import subprocess
import sys
from typing import Annotated, Any, Callable, Dict, List, Optional, Tuple, Union

import numpy
import pytest

from stub_generator import ROOT, load_generator


def test_stubs_match_built_modules():
    # In a fresh interpreter: what earlier tests of this worker set on a module is no signature.
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "stubs.py"), "--check"], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


def native_default():
    from nuvra_core.orchestration.agent.goals.utils import from_json

    return from_json


@pytest.mark.parametrize("value, text", [
    (0.1, "0.1"), ("<nuvra_core>/x", "'<nuvra_core>/x'"), ((1, "a"), "(1, 'a')"), (None, "None"),
    (float("inf"), "..."), (object(), "..."), (numpy.float32, "..."), (native_default(), "..."),
], ids=["float", "text", "tuple", "none", "inf", "object", "class", "native-function"])
def test_a_default_is_written_as_a_literal_or_as_ellipsis(value, text):
    assert load_generator().value_text(value) == text


@pytest.mark.parametrize("annotation, text, typing_names, modules", [
    (Optional[List[Dict[str, Any]]], "Optional[list[dict[str, Any]]]", {"Any", "Optional"}, set()),
    (Union[int, str, None], "Optional[Union[int, str]]", {"Optional", "Union"}, set()),
    (Annotated[List[Annotated[int, "tag"]], "meta"], "list[int]", set(), set()),
    (Dict[str, numpy.ndarray], "dict[str, numpy.ndarray]", set(), {"numpy"}),
    (Callable[[int], str], "Callable[[int], str]", {"Callable"}, set()),
    (Tuple[int, ...], "tuple[int, ...]", set(), set()),
    (type(len), "Any", set(), set()),  # a builtins type with no public name
], ids=["optional-list", "union-none", "nested-annotated", "numpy", "callable", "tuple", "builtin-private"])
def test_an_annotation_is_written_with_what_it_names_imported(annotation, text, typing_names, modules):
    imports = load_generator().Imports("nuvra_core.some_module", set())
    assert imports.type_text(annotation) == text
    assert typing_names <= imports.typing and modules <= imports.names
