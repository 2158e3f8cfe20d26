"""The kit's per-user folders for a user without a usable home: plug-in environments and the policy
server's model cache go into one private folder of the process (mkdtemp), said in one line, and
removed when the process that made it ends, however it ends. The children run as uid 65534."""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest
from eventually import wait_until
from http_routes import RouteServer

NOBODY = 65534

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="running a child as uid 65534 needs root"),
    pytest.mark.skipif(shutil.which("setpriv") is None, reason="needs setpriv to run a child as uid 65534"),
]

# Reading and searching any folder, and nothing more: the kit's interpreter lies under a folder
# only root may enter here, as it need not for a user of the kit. Writing stays uid 65534's own.
AS_NOBODY = ["setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY), "--clear-groups",
             "--inh-caps", "+dac_read_search", "--ambient-caps", "+dac_read_search"]

CHILD = """
import asyncio, os, sys, time
async def made(what, arg):
    if what == "plugin-venvs":
        from nuvra_core.utils.addonkit import create_venv_and_install
        return await create_venv_and_install([], "pkg.mod")
    from nuvra_core.networking.remote_policy.mindtide import RemotePolicyEventBase
    return await RemotePolicyEventBase("p", "redis://127.0.0.1:1")._download_model(arg + "/m.onnx")
what, arg, ending = sys.argv[1:]
first, second = asyncio.run(made(what, arg)), asyncio.run(made(what, arg))
print(first, second, os.getuid(), flush=True)
if ending == "killed":
    time.sleep(600)
sys.stdin.readline()  # the test has looked at the folder: an ordinary exit removes it at once
"""


# What a sanitized build needs in each interpreter it starts (scripts/sanitize.sh), where it is set.
SANITIZER = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "NUVRA_UBSAN_LOG")


def home_env(home, tmp_path):
    env = {"PATH": "/usr/bin:/bin", "PIP_NO_INDEX": "1", **{k: os.environ[k] for k in SANITIZER if k in os.environ}}
    if home == "a file":
        (tmp_path / "home").write_text("")
        env["HOME"] = str(tmp_path / "home")
    elif home is not None:
        env["HOME"] = home
    return env


@pytest.mark.parametrize("what, home, ending", [
    ("plugin-venvs", "/nonexistent", "exits"),
    ("plugin-venvs", None, "exits"),
    ("plugin-venvs", "a file", "killed"),
    ("policy-models", "/nonexistent", "exits"),
    ("policy-models", "/nonexistent", "killed"),
], ids=["venv-nonexistent-home", "venv-no-HOME", "venv-home-is-a-file-killed", "models-nonexistent-home",
        "models-killed"])
def test_a_user_without_a_usable_home_gets_a_private_folder_gone_with_the_process(tmp_path, what, home, ending):
    http = RouteServer()
    http.add("GET", "/m.onnx", 200, b"model")
    child = subprocess.Popen(AS_NOBODY + [sys.executable, "-c", CHILD, what, http.base, ending], cwd="/",
                             env=home_env(home, tmp_path), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        line = child.stdout.readline()
        first, second, uid = line.split()
        assert uid == str(NOBODY), line
        folder = Path(first).parent
        root = folder.parent
        # Both calls of one process use its one private folder, the user's own and closed to others.
        assert Path(second).parent == folder and folder.name == what and root.name.startswith("nuvra_core-")
        assert root.stat().st_uid == NOBODY and root.stat().st_mode & 0o777 == 0o700
        assert Path(first).exists()
        if ending == "killed":
            child.send_signal(signal.SIGKILL)
        else:
            child.stdin.write("\n")
            child.stdin.flush()
        child.wait(timeout=60)
        told = child.stderr.read().splitlines()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        http.close()
    # The policy server's module logs with the kit's own format, and its download in a line of its own.
    told = [line for line in told if "No usable home" in line]
    assert len(told) == 1 and re.search(
        rf"No usable home for the {what} folder \(.+\): using {re.escape(str(folder))}, which goes when this "
        r"process ends$", told[0]), told
    # An ordinary exit removes it before the process is gone; after a kill its remover does, soon after.
    assert not root.exists() if ending == "exits" else wait_until(lambda: not root.exists(), timeout=30)


def test_a_forked_child_has_a_folder_of_its_own_and_the_parents_outlives_it(tmp_path):
    code = """
import os, sys
from nuvra_core.utils.addonkit import create_venv_and_install
import asyncio
parent = asyncio.run(create_venv_and_install([], "p"))
pid = os.fork()
if pid == 0:
    print("child", asyncio.run(create_venv_and_install([], "c")), flush=True)
    sys.exit(0)
os.waitpid(pid, 0)
print("parent", parent, os.path.exists(parent), flush=True)
"""
    done = subprocess.run(AS_NOBODY + [sys.executable, "-c", code], cwd="/", env=home_env("/nonexistent", tmp_path),
                          capture_output=True, text=True, timeout=120)
    lines = dict(line.split(" ", 1) for line in done.stdout.splitlines())
    child = Path(lines["child"])
    parent_path, parent_exists = lines["parent"].rsplit(" ", 1)
    parent = Path(parent_path)
    # The child ends first: the folder it made goes, the parent's stays until the parent ends.
    assert parent_exists == "True" and child.parent.parent != parent.parent
    assert wait_until(lambda: not child.parent.parent.exists() and not parent.parent.parent.exists(), timeout=10)


def hostile_folder(tmp_path, how):
    """A folder that another local user (uid 65533) can change: their own, or anyone's to write
    without the sticky bit. uid 65534 can write in it."""
    folder = tmp_path / how
    folder.mkdir()
    if how == "others-own":
        os.chown(folder, NOBODY - 1, NOBODY - 1)
        folder.chmod(0o777)
    else:
        folder.chmod(0o777)  # no sticky bit: anyone may rename what another made there
    tmp_path.chmod(0o755)
    return folder


# With such a TMPDIR, another user renamed the kit's nuvra_core-XXXX folder and put a link to a folder
# of theirs in its place: downloads landed there and the remover deleted nothing. Likewise with
# XDG_CACHE_HOME below a folder of theirs.
@pytest.mark.parametrize("setting", ["TMPDIR", "XDG_CACHE_HOME"])
@pytest.mark.parametrize("how", ["others-own", "open-to-all"])
def test_a_folder_another_user_can_change_holds_nothing_of_the_kit(tmp_path, setting, how):
    http = RouteServer()
    http.add("GET", "/m.onnx", 200, b"model")
    hostile = hostile_folder(tmp_path, how)
    env = home_env("/nonexistent", tmp_path)
    if setting == "TMPDIR":
        env["TMPDIR"] = str(hostile)
    else:
        (hostile / "cache").mkdir()
        os.chown(hostile / "cache", NOBODY, NOBODY)
        env["XDG_CACHE_HOME"] = str(hostile / "cache")
    try:
        done = subprocess.run(AS_NOBODY + [sys.executable, "-c", CHILD, "policy-models", http.base, "exits"], cwd="/",
                              env=env, capture_output=True, text=True, timeout=120)
    finally:
        http.close()
    assert done.returncode == 0, done.stderr
    first = Path(done.stdout.split()[0])
    # Kept where only uid 65534 and root can change anything: a private folder of the process in /tmp.
    assert first.parent.parent.parent == Path("/tmp") and first.parent.parent.name.startswith("nuvra_core-")
    assert not any(hostile.rglob("*.onnx")) and not any(p.name.startswith("nuvra_core-") for p in hostile.iterdir())
    reason = f"{hostile} belongs to another user" if how == "others-own" else f"others may write in {hostile}"
    if setting == "TMPDIR":
        assert f"The temporary folder {hostile} can be changed by another user ({reason}): the kit's private " \
               "folder is made in /tmp instead" in done.stderr
    else:
        assert f"No usable home for the policy-models folder ({reason}, so another user could change the folder)" \
               in done.stderr
