"""The system temporary folder moved into the test's own folder, so a test sees all that is left in it."""

import tempfile

import pytest


@pytest.fixture
def system_tmp(tmp_path, monkeypatch):
    root = tmp_path / "system-tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


@pytest.fixture(scope="session")
def plugin_home(tmp_path_factory):
    """This process's folder of unpacked plug-ins (inside its private folder), found by loading one
    plug-in before any test moves the temporary folder."""
    import asyncio
    from pathlib import Path

    from addonkit_plugins import make_archive, make_plugin, manifest

    from nuvra_core.utils import addonkit

    source = tmp_path_factory.mktemp("probe")
    files = {"probe_pkg/__init__.py": "", "probe_pkg/mod.py": "class Thing:\n    pass\n"}
    folder = make_plugin(source / "probe", manifest(entrypoint="probe_pkg.mod:Thing"), files)
    module, _, _ = asyncio.run(addonkit.load_from_file(str(make_archive(folder, source / "probe.tar.gz"))))
    home = Path(module.__file__).parents[3]
    addonkit._discard_plugin(module)
    return home
