"""What the exports write into a user's folder: replaced whole, on a disk that fills at each write, and refusals
decided before anything changes."""

import asyncio
import json
import os
import subprocess
import sys
import tarfile
from pathlib import Path

import pytest
from small_disk import fill, mounted_tmpfs

from nuvra_core.orchestration import Orchestration
from nuvra_core.orchestration.agent import AgentGroup, AgentOrchestrator
from nuvra_core.orchestration.agent.choirbrain import AgentCoordinatedSet
from nuvra_core.orchestration.scenario import Scenario

from .orchestration_kinds import Coach, Drive, Steer
from .test_orchestration_export import agent, checkpoint_archive

PAGE = 4096


def tree(folder):
    """Every entry below `folder`: a file's bytes, None for a folder."""
    found = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs:
            found[os.path.relpath(os.path.join(root, name), folder)] = None
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                found[os.path.relpath(os.path.join(root, name), folder)] = f.read()
    return found


@pytest.fixture
def disk(tmp_path):
    with mounted_tmpfs(tmp_path / "disk", size="4m") as mount:
        yield mount


def at_each_write(disk, write, destinations):
    """Runs `write` with the disk filled to leave 0, 1, 2 ... pages free until it succeeds: every failed try is
    a full-disk error naming one of `destinations` and leaves the disk as it was. Returns the failed tries."""
    failed = 0
    while True:
        fill(disk / "filler", leave=failed * PAGE)
        before = tree(disk)
        try:
            write()
        except OSError as e:
            assert e.errno == 28, e
            assert e.filename in destinations, e
            assert tree(disk) == before, f"try {failed}"
            failed += 1
            assert failed < 1000
        else:
            os.unlink(disk / "filler")
            return failed
        finally:
            if os.path.exists(disk / "filler"):
                os.unlink(disk / "filler")


def test_export_replaces_its_file_whole_on_a_full_disk(disk):
    o = Orchestration()
    for i in range(5):  # a document of a few pages
        o.add_agent(agent(f"a{i}"))
    target = disk / "model.json"
    target.write_bytes(b"the old document")
    (disk / "notes.txt").write_bytes(b"the user's")
    assert at_each_write(disk, lambda: o.export(str(disk / "model")), {str(target)}) >= 4
    assert json.loads(target.read_bytes()) == o.to_json()
    assert sorted(os.listdir(disk)) == ["model.json", "notes.txt"]


def remote(file_server, tag):
    """An orchestration whose assets are fetched: an agent's, a selector's and a set's checkpoints."""
    o = Orchestration()
    pilot, nav = agent("pilot"), AgentOrchestrator("nav", Drive, children=[agent("leaf")])
    team = AgentCoordinatedSet("team", Coach, agents=[agent("t1")])
    for entity in (nav, team):
        entity.add_scenario(Scenario({}))
    for entity in (pilot, nav, team):
        o.add_agent(entity)
        body = os.urandom(3 * PAGE)  # incompressible: the archive and what it unpacks take pages
        entity.set_checkpoint_uri(file_server.add(f"{tag}-{entity.get_name()}.tar.gz",
                                                  checkpoint_archive({"weights.bin": body, "tag": tag.encode()})))
    return o


def test_export_local_on_a_disk_that_fills_at_each_write_leaves_the_earlier_export(file_server, disk):
    out = disk / "out"
    asyncio.run(remote(file_server, "old").export_local(str(out)))
    (out / "agents" / "mine.txt").write_bytes(b"the user's")
    o = remote(file_server, "new")
    folders = [out / "agents/pilot/checkpoint", out / "orchestrators/nav/checkpoint",
               out / "coordinated/team/checkpoint"]
    destinations = {str(f) for f in folders} | {str(out / "orchestration.json")}
    assert at_each_write(disk, lambda: asyncio.run(o.export_local(str(out))), destinations) >= 4
    for folder in folders:
        assert (folder / "tag").read_bytes() == b"new"
    assert (out / "agents" / "mine.txt").read_bytes() == b"the user's"
    assert sorted(os.listdir(out)) == ["agents", "coordinated", "orchestration.json", "orchestrators", "perceptors"]


def test_a_failed_export_local_takes_back_the_folders_it_made(file_server, disk):
    o = remote(file_server, "new")
    out = disk / "made" / "out"
    fill(disk / "filler", leave=4 * PAGE)
    with pytest.raises(OSError) as caught:
        asyncio.run(o.export_local(str(out)))
    assert caught.value.errno == 28 and caught.value.filename.startswith(str(out) + "/")
    assert os.listdir(disk) == ["filler"]


def test_export_as_controller_on_a_disk_that_fills_at_each_write_leaves_the_earlier_archives(disk):
    out = disk / "controllers"
    o = Orchestration()
    for a in (agent("drive"), agent("steer", Steer)):
        o.add_agent(a)
    o.export_as_controller(str(out))
    old = tree(out)
    (out / "notes.txt").write_bytes(b"the user's")
    o.agents["drive"].add_scenario(Scenario({"y": 2}))
    destinations = {str(out / "drive.tar.gz"), str(out / "steer.tar.gz")}
    assert at_each_write(disk, lambda: o.export_as_controller(str(out), dir_exist_ok=True), destinations) >= 2
    assert sorted(os.listdir(out)) == ["drive.tar.gz", "notes.txt", "steer.tar.gz"]
    assert tree(out)["drive.tar.gz"] != old["drive.tar.gz"]
    with tarfile.open(out / "drive.tar.gz") as tar:
        document = json.load(tar.extractfile("./agent_as_controller/orchestration.json"))
    assert document == o.to_json()


# --- refused calls change nothing ---


def orchestration_with(*names, member="t1", grouped="g2"):
    """Agents of `names` entered as they stand (as a document read back may hold them), a set and a group."""
    o = Orchestration()
    for name in names:
        o.agents[name] = agent(name)
    team = AgentCoordinatedSet("team", Coach, agents=[agent(member)])
    team.add_scenario(Scenario({}))
    o.add_agent(team)
    o.squadsets.append(AgentGroup(agent("g1"), agent(grouped)))
    return o


def dump(o):
    """The whole orchestration as a refused call must leave it: its document and every checkpoint location."""
    locations = {name: a.get_checkpoint_uri() for store in (o.agents, o.batonhands, o.agents_coordinated)
                 for name, a in store.items()}
    locations.update({a.get_name(): a.get_checkpoint_uri() for g in o.squadsets
                      for a in (g.get_first_agent(), g.get_second_agent())})
    locations.update({m.get_name(): m.get_checkpoint_uri() for m in o.agents_coordinated["team"].get_agents()})
    return json.dumps(o.to_json(), sort_keys=True), locations


def twice_in_one_folder(file_server):
    # Two entries that would fill one folder from different locations: the second a stored group member.
    o = orchestration_with("a", "x", grouped="x")
    o.agents["x"].set_checkpoint_uri(file_server.add("x1.tar.gz", checkpoint_archive({"w": b"1"})))
    o.squadsets[0].get_second_agent().set_checkpoint_uri(file_server.add("x2.tar.gz", checkpoint_archive({"w": b"2"})))
    return o


def local(o, out):
    return asyncio.run(o.export_local(out))


# How the orchestration is made, the call, and its refusal.
REFUSED = {
    "set_active_directory": (lambda _: orchestration_with("a", "b", "..", "d"),
                             lambda o, out: o.set_active_directory(out),
                             ValueError, r"^agent name '\.\.' cannot name a path inside a directory"),
    "restore_from_checkpoint": (lambda _: orchestration_with("a", "b", "", "d"),
                                lambda o, out: o.restore_from_checkpoint(out),
                                ValueError, r"^agent name '' cannot name a path inside a directory: the empty name"),
    "export_local, a name": (lambda _: orchestration_with("a", "b", "../up"), local,
                             ValueError, r"^agent name '\.\./up' cannot name a path inside a directory"),
    "export_local, a member's name": (lambda _: orchestration_with("a", member="/abs"), local, ValueError,
                                      r"^member of coordinated agent 'team' name '/abs' cannot name a path inside"),
    "export_local, one folder twice": (twice_in_one_folder, local, ValueError,
                                       r"^Could not export: agent 'x' \| and grouped agent 'x' \| would both keep "
                                       r"their checkpoint in 'agents/x/checkpoint', from different locations"),
    "export_as_controller": (lambda _: orchestration_with("a", "b", "c/d"),
                             lambda o, out: o.export_as_controller(out, dir_exist_ok=True),
                             ValueError, r"^agent name 'c/d' cannot name a path inside a directory"),
}


@pytest.mark.parametrize("case", list(REFUSED))
@pytest.mark.parametrize("folder", ["existing", "missing"])
def test_a_refused_call_leaves_every_agent_and_every_folder_as_it_was(file_server, tmp_path, case, folder):
    make, call, error, message = REFUSED[case]
    o = make(file_server)
    out = tmp_path / "out"
    if folder == "existing":
        (out / "agents" / "a").mkdir(parents=True)
        (out / "agents" / "a" / "kept.bin").write_bytes(b"\x00kept")
        (out / "a.tar.gz").write_bytes(b"an old archive")
    before, listing = dump(o), tree(tmp_path)
    with pytest.raises(error, match=message):
        call(o, str(out))
    assert dump(o) == before
    assert tree(tmp_path) == listing


HOLD_LOCK = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


def dead_pid():
    done = subprocess.Popen([sys.executable, "-c", ""])
    done.wait()
    return done.pid


def test_an_export_removes_the_private_folders_nobody_holds_and_keeps_the_held_ones(tmp_path):
    out = tmp_path / "out"
    live, dead = out / ".nuvra-export-locked-live", out / ".nuvra-export-locked-dead"
    unlocked = out / ".nuvra-export-locked-unlocked"  # its export was killed before it locked it
    older_live, older_dead = out / f".nuvra-export-{os.getpid()}-old", out / f".nuvra-export-{dead_pid()}-old"
    for area in (live, dead, unlocked, older_live, older_dead):
        area.mkdir(parents=True)
        (area / "part").write_bytes(b"staged")
    (dead / ".lock").write_bytes(b"")
    # Each holder runs under a process id of its own, as a replica in another container may share
    # one with a dead export: only the lock tells.
    holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, str(live / ".lock")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        gone = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, str(dead / ".lock")], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        assert gone.stdout.readline() == "held\n"
        gone.kill()
        gone.wait()
        plain_orchestration().export_as_controller(str(out), dir_exist_ok=True)
        left = sorted(name for name in os.listdir(out) if name.startswith(".nuvra-export-"))
        assert left == sorted([live.name, older_live.name])
        assert (live / "part").read_bytes() == b"staged" and (older_live / "part").read_bytes() == b"staged"
    finally:
        holder.stdin.close()
        holder.wait()
    plain_orchestration().export_as_controller(str(out), dir_exist_ok=True)
    assert sorted(name for name in os.listdir(out) if name.startswith(".nuvra-export-")) == [older_live.name]


def plain_orchestration():
    o = Orchestration()
    o.add_agent(agent("drive"))
    return o


TRY_LOCK = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
try:
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
except BlockingIOError:
    print("held")
else:
    print("free")
"""


def test_an_export_holds_its_private_folders_lock_until_the_folder_is_gone(tmp_path, monkeypatch):
    import shutil

    seen, real_rmtree = [], shutil.rmtree

    def removing(path, *args, **kwargs):
        if os.path.basename(path).startswith(".nuvra-export-"):
            another = subprocess.run([sys.executable, "-c", TRY_LOCK, os.path.join(path, ".lock")],
                                     capture_output=True, text=True, timeout=60)
            seen.append(another.stdout)
        return real_rmtree(path, *args, **kwargs)

    monkeypatch.setattr(shutil, "rmtree", removing)
    plain_orchestration().export_as_controller(str(tmp_path / "out"))
    assert seen == ["held\n"] and os.listdir(tmp_path / "out") == ["drive.tar.gz"]


@pytest.mark.parametrize("theirs", ["new/theirs", "new/dir/theirs"], ids=["beside the output folder", "inside it"])
def test_a_failed_export_removes_only_the_folders_it_made(tmp_path, monkeypatch, theirs):
    def full_disk(*args, **kwargs):
        (tmp_path / theirs).write_bytes(b"another process's")  # written meanwhile in a folder the export made
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(tarfile, "open", full_disk)
    with pytest.raises(OSError, match="No space left on device"):
        plain_orchestration().export_as_controller(str(tmp_path / "new" / "dir"))
    assert tree(tmp_path) == {**{str(p): None for p in Path(theirs).parents[:-1]}, theirs: b"another process's"}
