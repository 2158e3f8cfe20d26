"""Argument values that test how a native callable treats the errors and values a caller hands it.

Hostile objects
    ``raising(*dunders, error=KeyboardInterrupt)`` makes an object whose named dunders raise
    ``error`` (a class; a fresh instance per call) and record the call: ``obj.called`` lists the
    dunders called in order, ``obj.raised`` the exception instances raised. Only the named dunders
    exist on its class, so ``raising("__index__")`` is an integer-like value whose ``__index__``
    raises and nothing else about it is unusual. ``"__getattr__"`` makes every missing attribute
    raise (what ``hasattr`` and ``getattr(o, n, default)`` meet); ``attributes=("read",)`` makes
    those names properties that raise. ``everything(error)`` has all of ``DUNDERS`` at once.

    Make hostile objects inside the test body, not in ``parametrize``: pytest looks attributes up
    on parameter values (``__name__``) while it collects, and a raising ``__getattr__`` would stop
    the collection. Parametrize over the names in ``DUNDERS`` instead.

    ``obj.disarm()`` makes every dunder behave as ``object``'s again (for assertion output).

Checks
    ``passes_through(call, *objects)``: runs ``call()``; where a dunder of one of ``objects`` was
    called, the very exception it raised must leave the call (KeyboardInterrupt must not become
    ImportError, TypeError, SystemError, or a normal return). Returns the exception that left, or
    None. ``no_half_raised(call)``: whatever leaves the call is no SystemError (a C-API error
    read as a result). ``assert_no_binding_text(text_or_exc)``: no text of the binding layer
    ("Unable to cast", "PYBIND11", "stol", ...).

Values
    ``HOSTILE_TEXTS`` (lone surrogates), ``HOSTILE_INTS`` (just outside 64 bits), ``IndexRaisingInt``.

Crash shapes
    ``in_child(source)`` runs Python source in a fresh interpreter and returns the CompletedProcess;
    ``assert_no_signal(result)`` fails when the child died of a signal (SIGSEGV of a deep walk).
    ``SHAPES`` maps names to source snippets binding ``value`` to a self-holding or very deep value.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap

DUNDERS = (
    "__str__",
    "__repr__",
    "__index__",
    "__int__",
    "__float__",
    "__bool__",
    "__len__",
    "__iter__",
    "__eq__",
    "__hash__",
    "__fspath__",
    "__getattr__",
)

HOSTILE_TEXTS = ("\ud800", "a\udcffb")
HOSTILE_INTS = (2**63, -(2**63) - 1, 2**64)

BINDING_TEXTS = (
    "Unable to cast",
    "PYBIND11",
    "Unable to convert call argument",
    "incompatible function arguments",
    "std::",
)
_STD_CONVERSION = re.compile(r"\bsto(i|l|ll|ul|ull|f|d|ld)\b")


class Hostile:
    """Base of the classes ``raising`` makes; see the module text."""

    _armed = True

    def __init__(self, error=KeyboardInterrupt):
        object.__setattr__(self, "error", error)
        object.__setattr__(self, "called", [])
        object.__setattr__(self, "raised", [])

    def _raise(self, name):
        self.called.append(name)
        exc = self.error(f"hostile {name}")
        self.raised.append(exc)
        raise exc

    def disarm(self):
        object.__setattr__(self, "_armed", False)
        return self


def _plain(name):
    """What `object` (or a plain value) answers for a dunder, used once disarmed."""
    return {
        "__str__": lambda self: "<hostile>",
        "__repr__": lambda self: "<hostile>",
        "__index__": lambda self: 0,
        "__int__": lambda self: 0,
        "__float__": lambda self: 0.0,
        "__bool__": lambda self: True,
        "__len__": lambda self: 0,
        "__iter__": lambda self: iter(()),
        "__eq__": lambda self, other: self is other,
        "__hash__": lambda self: id(self) >> 4,
        "__fspath__": lambda self: "hostile",
    }[name]


def _dunder(name):
    plain = _plain(name)

    def method(self, *args):
        if self._armed:
            self._raise(name)
        return plain(self, *args)

    method.__name__ = name
    return method


def _getattr(self, name):
    if self._armed:
        self._raise("__getattr__")
    raise AttributeError(name)


def _raising_property(attr):
    def get(self):
        if self._armed:
            self._raise(attr)
        raise AttributeError(attr)

    return property(get)


def raising(*dunders, error=KeyboardInterrupt, attributes=()):
    """An object whose `dunders` (names from DUNDERS) and `attributes` raise `error` when called."""
    body = {}
    for name in dunders:
        if name not in DUNDERS:
            raise ValueError(f"not a hostile dunder: {name}")
        body[name] = _getattr if name == "__getattr__" else _dunder(name)
    if "__eq__" in body and "__hash__" not in body:
        body["__hash__"] = object.__hash__
    for attr in attributes:
        body[attr] = _raising_property(attr)
    label = "_".join(n.strip("_") for n in dunders + tuple(attributes)) or "plain"
    cls = type(f"Hostile_{label}", (Hostile,), body)
    return cls(error)


def everything(error=KeyboardInterrupt):
    return raising(*DUNDERS, error=error)


class IndexRaisingInt(int):
    """An int whose __index__ and __int__ raise (what a conversion through them meets)."""

    error = ValueError

    def __index__(self):
        raise self.error("hostile __index__")

    def __int__(self):
        raise self.error("hostile __int__")


def index_raising_int(value=1, error=ValueError):
    cls = type("IndexRaisingInt", (IndexRaisingInt,), {"error": error})
    return cls(value)


def passes_through(call, *objects):
    """Runs call(); the exception a hostile dunder raised leaves it unchanged. Returns what left."""
    for obj in objects:
        obj.called.clear()
        obj.raised.clear()
    left = None
    try:
        call()
    except BaseException as exc:  # noqa: B036 - the point is to see KeyboardInterrupt
        left = exc
    raised = [exc for obj in objects for exc in obj.raised]
    called = [name for obj in objects for name in obj.called]
    for obj in objects:
        obj.disarm()
    if raised:
        assert left is not None, f"{called} raised but the call returned normally"
        assert any(left is exc for exc in raised), (
            f"{called} raised {raised[0]!r} but {type(left).__name__}: {left} left the call"
        )
    return left


def no_half_raised(call):
    """Runs call(); what leaves it is no SystemError. Returns what left, or None."""
    try:
        call()
    except SystemError as exc:
        raise AssertionError(f"SystemError left the call: {exc}") from exc
    except BaseException as exc:  # noqa: B036
        return exc
    return None


def assert_no_binding_text(value):
    text = value if isinstance(value, str) else f"{type(value).__name__}: {value}"
    for word in BINDING_TEXTS:
        assert word not in text, f"binding-layer text {word!r} in {text!r}"
    assert not _STD_CONVERSION.search(text), f"bare C++ conversion name in {text!r}"


def assert_names(exc, argument):
    """The refusal `exc` is an ordinary exception whose message names `argument`."""
    assert isinstance(exc, Exception), f"{exc!r} is no ordinary exception"
    assert_no_binding_text(exc)
    assert argument in str(exc), f"{argument!r} not named in {type(exc).__name__}: {exc}"


SHAPES = {
    "dict holding itself": "value = {}; value['self'] = value",
    "list holding itself": "value = []; value.append(value)",
    "deep dict": "value = {}\nfor _ in range(100_000):\n    value = {'k': value}",
    "deep list": "value = []\nfor _ in range(100_000):\n    value = [value]",
}


def in_child(source, timeout=60, env=None):
    """Runs `source` (dedented) in a fresh interpreter; returns the CompletedProcess."""
    child_env = dict(os.environ)
    child_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=child_env,
    )


def assert_no_signal(result):
    assert result.returncode >= 0, (
        f"child died of signal {-result.returncode}\nstdout:\n{result.stdout[-2000:]}\nstderr:\n{result.stderr[-4000:]}"
    )
