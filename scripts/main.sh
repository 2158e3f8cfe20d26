#!/usr/bin/env bash
# Sets up everything, then shows the installed kit: its version and where its modules are.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python - <<'PY'
import pkgutil

import nuvra_core
from nuvra_core.settings import get_nuvra_core_version

print(f"nuvra_core {get_nuvra_core_version()} at {nuvra_core.__path__[0]}")
for module in pkgutil.walk_packages(nuvra_core.__path__, "nuvra_core."):
    if not module.ispkg:
        print(f"  {module.name}")
PY
