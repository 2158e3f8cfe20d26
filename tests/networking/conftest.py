"""Stand-ins for the core-utility services the network modules call, used only while the
real nuvra_core.utils.faultkit and nuvra_core.utils.debug are not installed."""

import importlib
import importlib.metadata
import os
import sys
import traceback
import types

import pytest


def _faultkit_stand_in():
    def get_exception_details(e):
        if not isinstance(e, Exception):
            raise TypeError("argument 'e' must be Exception")
        kind, value, trace = sys.exc_info()
        return kind.__name__, str(e), "".join(traceback.format_exception(kind, value, trace))

    return {"get_exception_details": get_exception_details}


def _debug_stand_in():
    def get_nuvra_version_generic(name):
        version = "Not installed"
        for candidate in (name, name + "-dev"):
            try:
                version = importlib.metadata.version(candidate)
            except importlib.metadata.PackageNotFoundError:
                pass
        return "local" if version == "0.0.0" else version

    def get_nuvra_version_all():
        names = ("nuvra", "nuvra-core", "nuvra-train", "nuvra-cli", "nuvra-api")
        return tuple(get_nuvra_version_generic(n) for n in names)

    def get_nuvra_image_version():
        return os.environ.get("NUVRA_VERSION", "").strip() or "unknown"

    return {
        "get_nuvra_version_generic": get_nuvra_version_generic,
        "get_nuvra_version_all": get_nuvra_version_all,
        "get_nuvra_image_version": get_nuvra_image_version,
    }


_STAND_INS = {"nuvra_core.utils.faultkit": _faultkit_stand_in, "nuvra_core.utils.debug": _debug_stand_in}


@pytest.fixture(autouse=True)
def core_utility_stand_ins(monkeypatch):
    for name, make in _STAND_INS.items():
        try:
            importlib.import_module(name)
        except ImportError:
            module = types.ModuleType(name)
            module.__dict__.update(make())
            monkeypatch.setitem(sys.modules, name, module)
