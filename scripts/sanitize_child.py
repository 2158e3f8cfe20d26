"""Installed into the sanitized venv with a .pth line, so it runs as every interpreter there starts.

libubsan, loaded beside libasan, ignores UBSAN_OPTIONS's log_path: its reports would go to the
stderr of whatever process hit them, where a test may swallow them. This points them at the file
NUVRA_UBSAN_LOG names (the runtime adds the pid), as ASan's log_path does for its own.
"""
import ctypes
import os

_path = os.environ.get("NUVRA_UBSAN_LOG")
if _path:
    try:
        ctypes.CDLL("libubsan.so.1", mode=os.RTLD_NOLOAD).__sanitizer_set_report_path(_path.encode())
    except (OSError, AttributeError):
        pass  # not preloaded here: nothing to point
