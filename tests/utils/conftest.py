import threading

import pytest



def run_in_fresh_thread(fn):
    """Runs fn on a new thread, where no event loop exists yet; returns its value or raises its error."""
    out = {}

    def body():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            out["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join(10)
    if "error" in out:
        raise out["error"]
    return out["value"]


@pytest.fixture
def in_thread():
    return run_in_fresh_thread


@pytest.fixture
def make_sensors():
    from nuvra_core.orchestration.sensors.sensor import Sensor

    def make(*names, mapping=None):
        return [Sensor(sensor_name=n, sensor_mapping=mapping) for n in names]

    return make


@pytest.fixture(scope="session")
def shapekit():
    from nuvra_core.utils import shapekit

    return shapekit


@pytest.fixture
def tools(tmp_path, monkeypatch):
    """A PATH holding only the fake tools a test writes: tools(name, shell_body) or tools.link(name)."""
    import os
    import shutil
    import stat

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    monkeypatch.setenv("PATH", str(bin_dir))

    class Tools:
        path = bin_dir

        def __call__(self, name, body):
            script = bin_dir / name
            script.write_text("#!/bin/sh\n" + body + "\n")
            script.chmod(script.stat().st_mode | stat.S_IEXEC)
            return script

        def link(self, name):
            real = shutil.which(name, path=os.defpath + ":/usr/bin:/bin")
            (bin_dir / name).symlink_to(real)

    return Tools()


@pytest.fixture
def dists(tmp_path, monkeypatch):
    """Installs fake distributions as *.dist-info folders on sys.path: dists(name, version)."""
    import importlib

    site = tmp_path / "site"
    site.mkdir()
    monkeypatch.syspath_prepend(str(site))

    def install(name, version):
        info = site / f"{name.replace('-', '_')}-{version}.dist-info"
        info.mkdir()
        (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")
        importlib.invalidate_caches()

    return install
