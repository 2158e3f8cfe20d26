"""The system temporary folder moved into the test's own folder, so a test sees all that is left in it."""

import tempfile

import pytest


@pytest.fixture
def system_tmp(tmp_path, monkeypatch):
    root = tmp_path / "system-tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root
