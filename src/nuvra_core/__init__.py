"""nuvra_core: build, train and run agent orchestrations."""

from nuvra_core._native import (  # noqa: F401
    NuvraConnectionError,
    NuvraError,
    NuvraFileNotFoundError,
    NuvraKeyError,
    NuvraNotImplementedError,
    NuvraRuntimeError,
    NuvraTimeoutError,
    NuvraTypeError,
    NuvraValueError,
)


def _distribution_version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("nuvra_core")
    except PackageNotFoundError:  # imported from a source tree that was never installed
        return "0+unknown"


__version__ = _distribution_version()
del _distribution_version
