#!/usr/bin/env bash
# Sets up everything, then runs the example orchestration end to end on this machine: its own
# redis-server, the demo simulator as a child, the simulator node, the agent node and the
# historian; shows a progress bar, a table of the run, the Parquet file and a reward plot.
# Options go to the run (--episodes N, --redis-url URL, --output-dir DIR, --dry-run, --help).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python -m nuvra_core.examples.local_run "$@"
