"""A Ctrl-C while the kit loads arrives as KeyboardInterrupt.

A native module's initialisation imports what it needs (py::module_::import goes through
builtins.__import__). Each child below raises KeyboardInterrupt at one of those imports while a
kit module is imported fresh; the import must end with that KeyboardInterrupt, never with the
binding layer's ImportError("initialization failed"). An ordinary error at the same point keeps
that ImportError, with the error as its cause.
"""

from __future__ import annotations

import concurrent.futures
import subprocess
import sys

import pytest

CHILD = r'''
import builtins, sys

target, at, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]
real = builtins.__import__
seen = []


def counted(frame):
    # An import made while a module loads: the frame below is the import machinery's (its own
    # work, or a native module's body it runs). Those of CPython's own extension modules (_ssl
    # importing _socket, which _ssl takes as it can) are not the kit's to answer for.
    if not frame.f_code.co_filename.startswith("<frozen importlib._bootstrap"):
        return False
    if frame.f_code.co_name != "_call_with_frames_removed":
        return True
    loading = (frame.f_locals.get("args") or (None,))[0]
    name = getattr(loading, "__name__", None) or getattr(loading, "name", None)
    return not isinstance(name, str) or name.startswith("nuvra_core")


def hooked(name, globals=None, locals=None, fromlist=(), level=0):
    if counted(sys._getframe(1)):
        seen.append(name)
        if len(seen) == at:
            builtins.__import__ = real
            raise {"interrupt": KeyboardInterrupt, "error": LookupError}[kind](f"raised at import of {name}")
    return real(name, globals, locals, fromlist, level)


builtins.__import__ = hooked
try:
    __import__(target)
except BaseException as e:
    builtins.__import__ = real
    cause = e.__cause__
    print(type(e).__name__, "|", e, "|", type(cause).__name__ if cause else "-", "|", seen[-1] if seen else "-")
    sys.exit(3)
builtins.__import__ = real
print("imported", len(seen))
'''

# The package itself, a leaf native module, one that imports much while it loads, the main job's.
TARGETS = [
    "nuvra_core",
    "nuvra_core.utils.dotbag",
    "nuvra_core.networking.serializer",
    "nuvra_core.examples.local_run.run",
]
MOST_POINTS = 40  # per target, spread evenly over its import points


def child(target, at, kind="interrupt"):
    done = subprocess.run([sys.executable, "-c", CHILD, target, str(at), kind], capture_output=True, text=True,
                          timeout=120)
    return done.returncode, done.stdout.strip(), done.stderr


def points(target):
    code, out, err = child(target, 0)
    assert code == 0 and out.startswith("imported"), out + err
    count = int(out.split()[1])
    assert count > 0, f"{target}: no import from a native module's initialisation was seen"
    step = max(1, count // MOST_POINTS)
    return list(range(1, count + 1, step))


@pytest.mark.parametrize("target", TARGETS)
def test_keyboard_interrupt_during_native_initialisation_leaves_as_itself(target):
    at = points(target)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda k: (k, *child(target, k)), at))
    wrong = [(k, out, err[-600:]) for k, code, out, err in results if code != 3 or not out.startswith("KeyboardInterrupt |")]
    assert not wrong, f"{len(wrong)} of {len(at)} points did not end as KeyboardInterrupt: {wrong[:3]}"


def test_an_ordinary_error_during_initialisation_stays_an_import_error():
    code, out, err = child("nuvra_core.utils.dotbag", 1, "error")
    assert code == 3, out + err
    kind, message, cause, _ = (part.strip() for part in out.split("|"))
    # Raised straight in a native module's body it is wrapped; raised in a Python module's own
    # import statement it is that module's error as it is.
    assert (kind, cause) in {("ImportError", "LookupError"), ("LookupError", "-")}, out
