"""The committed .pyi stubs match the built modules, so a signature change is reviewed like code."""

import sys
from pathlib import Path

from stub_generator import ROOT, load_generator


def test_stubs_match_built_modules():
    stubs = load_generator()
    stale = [name for name in stubs.extension_modules()
             if not stubs.stub_path(name).exists() or stubs.stub_path(name).read_text() != stubs.render(name)]
    assert not stale, f"regenerate with `{Path(sys.executable).name} scripts/stubs.py`: {stale}"
