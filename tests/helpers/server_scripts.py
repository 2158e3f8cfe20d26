"""Server scripts for the tests that start component servers as child processes.

Each script takes the options the kit hands a server script (``--host``, ``--port`` and, for
simulators, ``--protocol`` and ``--env_init``), ignoring the ones it does not use. ``write(dir,
kind)`` writes one and returns its path. The kinds:

- ``listens``: writes a file ``ckpt`` into its checkpoint folder (``NUVRA_CHECKPOINT_DIR``), records
  ``sys.argv``, ``sys.executable``, ``PYTHONPATH`` and that folder as JSON beside itself
  (``<script>.json``), prints a line on each pipe, then listens on 127.0.0.1:port (an open port
  means the record and both lines are written) and ends on SIGTERM.
- ``exits``: prints a line to stderr and exits with status 3 at once.
- ``stubborn``: listens like ``listens`` but ignores SIGTERM (only a kill ends it).
- ``silent``: never listens; sleeps until terminated.
- ``late``: listens like ``stubborn`` (without ignoring SIGTERM) after 6 s, longer than a start's
  default budget of 5 s.
- ``garbled``: never listens; writes bytes that are not UTF-8 to stdout and stderr, then creates
  ``<script>.written`` beside itself (both pipes hold the bytes by then).
"""

from __future__ import annotations

import json
import os

_PRELUDE = """
import json, os, signal, socket, sys, time
args = sys.argv[1:]
port = int(float(args[args.index('--port') + 1]))
"""

_LISTEN = """
sock = socket.socket()
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind(('127.0.0.1', port))
sock.listen()
"""

_BODIES = {
    "listens": """
checkpoints = os.environ.get('NUVRA_CHECKPOINT_DIR')
if checkpoints:
    with open(os.path.join(checkpoints, 'ckpt'), 'w') as f:
        f.write('step 1')
with open(__file__ + '.json', 'w') as f:
    json.dump({'argv': sys.argv, 'executable': sys.executable, 'pythonpath': os.environ.get('PYTHONPATH'),
               'checkpoints': checkpoints}, f)
print('serving on', port, flush=True)
print('a warning', file=sys.stderr, flush=True)
""" + _LISTEN + """
while True:
    time.sleep(1)
""",
    "exits": """
print('cannot start', file=sys.stderr, flush=True)
sys.exit(3)
""",
    "stubborn": """
signal.signal(signal.SIGTERM, signal.SIG_IGN)
""" + _LISTEN + """
print('stubborn on', port, flush=True)
while True:
    time.sleep(1)
""",
    "late": """
time.sleep(6)
""" + _LISTEN + """
while True:
    time.sleep(1)
""",
    "silent": """
while True:
    time.sleep(1)
""",
    "garbled": """
sys.stdout.buffer.write(b'bad \\xff\\xfe out')
sys.stdout.flush()
sys.stderr.buffer.write(b'bad \\xc3 err')
sys.stderr.flush()
open(__file__ + '.written', 'w').close()
while True:
    time.sleep(1)
""",
}


def write(directory, kind: str) -> str:
    path = os.path.join(str(directory), f"{kind}_server.py")
    with open(path, "w") as f:
        f.write(_PRELUDE + _BODIES[kind])
    return path


def recorded(path: str) -> dict:
    with open(path + ".json") as f:
        return json.load(f)
