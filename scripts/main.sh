#!/usr/bin/env bash
# Sets up everything (once: again only when a source changed), then runs the example orchestration
# end to end on this machine: its own redis-server, the demo simulator as a child, the simulator
# node, the agent node and the historian; shows a progress bar, a table of the run, the Parquet
# file and a reward plot. Options go to the run (see --help); relative paths are taken from where
# this script is called.
set -euo pipefail
caller=$PWD
if [ ! -d "$caller" ]; then  # deleted under the shell: no relative path could mean anything
    echo "error: the current folder $caller was deleted: run from a folder that exists" >&2
    exit 2
fi
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/scripts/setup.sh"
cd "$repo"
source scripts/python.sh  # the venv of CPython 3.12, or of the interpreter NUVRA_PYTHON names
cd "$caller"
# -P: the caller's folder is not put on the import path, so a source tree there cannot shadow the install.
exec "$repo/$venv/bin/python" -P -m nuvra_core.examples.local_run "$@"
