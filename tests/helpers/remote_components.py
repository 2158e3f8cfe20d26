"""Implementations of the remote perceptor and remote controller interfaces, for tests.

``PERCEPTOR`` and ``CONTROLLER`` are the paths of this module's sibling scripts below, each
defining one concrete ``ServerNuvra`` subclass, so ``make_in_process`` and the server utilities'
path route can load them. Each records its calls in ``calls`` (served in process only), offers
the sample-and-step exchange that benchmarks time, and fails on request: an observation or
sensors holding the key "boom" raise ``ValueError("boom")``.
"""

from pathlib import Path

HERE = Path(__file__).parent / "remote_scripts"
PERCEPTOR = str(HERE / "perceptor.py")
CONTROLLER = str(HERE / "controller.py")
