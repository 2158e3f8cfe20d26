"""The committed .pyi stubs match the built modules, so a signature change is reviewed like code."""

import importlib.util
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def load_generator():
    spec = importlib.util.spec_from_file_location("stubs", ROOT / "scripts" / "stubs.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_stubs_match_built_modules():
    stubs = load_generator()
    stale = [name for name in stubs.extension_modules()
             if not stubs.stub_path(name).exists() or stubs.stub_path(name).read_text() != stubs.render(name)]
    assert not stale, f"regenerate with `{Path(sys.executable).name} scripts/stubs.py`: {stale}"
