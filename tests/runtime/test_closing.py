"""A handle held by the runtime's Closing is closed on every path, and the first error wins."""

import pytest

from nuvra_core import _testing


class Handle:
    def __init__(self, close_error=None):
        self.closed = 0
        self.close_error = close_error

    def close(self):
        self.closed += 1
        if self.close_error is not None:
            raise self.close_error


def failing(_handle):
    raise KeyError("body")


@pytest.mark.parametrize(
    "body, close_error, raised",
    [
        (lambda h: "done", None, None),
        (failing, None, KeyError),
        # a failing close must not hide the body's error ...
        (failing, OSError("close"), KeyError),
        # ... but is the caller's error when the body succeeded (a buffered write fails there)
        (lambda h: "done", OSError("close"), OSError),
    ],
)
def test_closed_once_on_every_path(body, close_error, raised):
    handle = Handle(close_error)
    if raised is None:
        assert _testing.with_closing(handle, body) == "done"
    else:
        with pytest.raises(raised):
            _testing.with_closing(handle, body)
    assert handle.closed == 1

