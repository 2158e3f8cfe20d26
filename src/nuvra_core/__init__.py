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
