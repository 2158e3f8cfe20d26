"""Exports: the one-line file and its event, checkpoints, the self-contained directory, loading, controller archives."""

import asyncio
import io
import json
import os
import tarfile
import tempfile

import pytest

from nuvra_core.orchestration import Orchestration
from nuvra_core.orchestration.agent import AgentGroup, AgentOrchestrator
from nuvra_core.orchestration.agent.agent import Agent
from nuvra_core.orchestration.agent.choirbrain import AgentCoordinatedSet, AgentPopulation
from nuvra_core.orchestration.perceptor import Perceptor, PerceptorOptions
from nuvra_core.orchestration.scenario import Scenario

from .orchestration_kinds import Coach, Depth, Drive, Steer


def agent(name, cls=Drive, **config):
    a = Agent(name, cls, {"config": config} if config else None)
    a.add_scenario(Scenario({"x": 1}))
    return a


def plain(*agents):
    o = Orchestration()
    for a in agents:
        o.add_agent(a)
    return o


def checkpoint_archive(files):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        for name, body in files.items():
            info = tarfile.TarInfo(f"top/{name}")
            info.size = len(body)
            tar.addfile(info, io.BytesIO(body))
    return buffer.getvalue()


@pytest.mark.parametrize(
    "call, written",
    [
        (lambda o: o.export("model"), "model.json"),
        (lambda o: o.export("model.json"), "model.json"),
        (lambda o: o.export("a.json.bak"), "a.json.bak"),
        (lambda o: o.export_inference("model"), "model.json"),
        (lambda o: o.export_inference("model.json"), "model.json.json"),
        (lambda o: o.export("solo", organization_id="org"), "solo.json"),
    ],
)
def test_export_names(tmp_path, monkeypatch, call, written):
    monkeypatch.chdir(tmp_path)
    o = plain(agent("pilot"))
    o.environment_name = "piste \u00e9t\u00e9 \U0001f697"
    call(o)
    assert os.listdir(tmp_path) == [written]
    raw = (tmp_path / written).read_bytes()
    assert raw.isascii() and b"\n" not in raw and b"\\ud83d\\ude97" in raw
    with open(tmp_path / written) as f:
        again = Orchestration.from_json(json.load(f))
    assert again.to_json() == o.to_json() and again.environment_name == o.environment_name


def test_export_with_both_ids_fails_through_the_agent_base_and_writes_nothing(tmp_path):
    o = plain(agent("pilot"))
    with pytest.raises(RuntimeError, match="Cannot export agent 'pilot'"):
        o.export(str(tmp_path / "out"), organization_id="", project_id="")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda o: o.export(None), "name"),
        (lambda o: o.export("x", organization_id=1), "organization_id"),
        (lambda o: o.export_inference(b"x"), "name"),
        (lambda o: o.restore_from_checkpoint(None), "checkpoint_dir"),
        (lambda o: asyncio.run(o.export_local(3)), "output_dir"),
        (lambda o: Orchestration.load(None), "file"),
        (lambda o: o.export_as_controller(None), "output_dir"),
        (lambda o: o.set_active_directory(None), "active_directory"),
    ],
)
def test_typed_arguments(call, argument):
    with pytest.raises(TypeError, match=f"'{argument}'"):
        call(Orchestration())


def test_restore_from_checkpoint_asks_agents_then_selectors():
    a, b = agent("a"), agent("b")
    o = plain(a)
    s = AgentOrchestrator("s", Drive, children=[b])
    s.add_scenario(Scenario({}))
    o.add_agent(s)
    o.restore_from_checkpoint("/ckpt/")
    assert [x.get_checkpoint_uri() for x in (a, b, s)] == ["/ckpt//a", "/ckpt//b", "/ckpt//s"]


@pytest.mark.parametrize("name", ["", "..", ".", "../up", "/abs", "a\\b"])
def test_unsafe_names_never_leave_their_directory(tmp_path, name):
    o = Orchestration()
    o.agents[name] = Agent(name, Drive)
    with pytest.raises(ValueError):
        o.restore_from_checkpoint(str(tmp_path))
    with pytest.raises(ValueError):
        o.set_active_directory(str(tmp_path))
    with pytest.raises(ValueError):
        o.export_as_controller(str(tmp_path / "out"))
    with pytest.raises(ValueError):
        asyncio.run(o.export_local(str(tmp_path / "local")))
    assert o.agents[name].get_checkpoint_uri() is None
    assert not (tmp_path / "out").exists() or os.listdir(tmp_path / "out") == []


def test_set_active_directory_by_kind():
    a, c, m1, m2 = agent("a"), agent("c", Steer), agent("m1"), agent("m2")
    o = plain(a, c)
    from nuvra_core.orchestration.agent import AgentGroup

    o.add_squadset(AgentGroup(m1, m2))
    o.set_active_directory("/work/")
    assert (a.get_checkpoint_uri(), c.get_checkpoint_uri()) == ("/work//a/", None)
    assert (m1.get_checkpoint_uri(), m2.get_checkpoint_uri()) == ("/work/", "/work/")


# --- checkpoint locations set on the entities ---


def checkpoint_kinds():
    """One entity of each kind with a checkpoint location, and where the read-back one is found."""
    team = AgentCoordinatedSet("team", Coach, agents=[agent("t1")])
    team.add_scenario(Scenario({}))
    group = AgentGroup(agent("g1"), agent("g2"))
    crowd = AgentPopulation("crowd", Drive)
    crowd.add_scenario(Scenario({}))
    return {
        "plain": (agent("pilot"), lambda o: o.agents["pilot"]),
        "selector": (AgentOrchestrator("nav", Drive, children=[agent("leaf")]), lambda o: o.batonhands["nav"]),
        "grouped": (group, lambda o: o.squadsets[0].get_second_agent()),
        "population": (crowd, lambda o: o.agents_coordinated["crowd"]),
        "set": (team, lambda o: o.agents_coordinated["team"]),
    }


@pytest.mark.parametrize("kind", list(checkpoint_kinds()))
@pytest.mark.parametrize("location", ["/runs/ckpt", "http://127.0.0.1:9/ckpt.tar.gz"])
def test_a_checkpoint_location_survives_the_document(kind, location):
    entity, found = checkpoint_kinds()[kind]
    o = plain(entity)
    set_on = o.squadsets[0].get_second_agent() if kind == "grouped" else entity
    set_on.set_checkpoint_uri(location)
    expected = set_on.get_checkpoint_uri()
    back = Orchestration.from_json(json.loads(json.dumps(o.to_json())))
    assert found(back).get_checkpoint_uri() == expected
    assert found(Orchestration.from_json(back.to_json())).get_checkpoint_uri() == expected


def test_restored_locations_survive_the_document_and_unset_ones_stay_unset():
    o = plain(agent("pilot"), AgentOrchestrator("nav", Drive, children=[agent("leaf")]), agent("idle"))
    o.restore_from_checkpoint("/runs")
    o.agents["idle"].set_checkpoint_uri(None)
    back = Orchestration.from_json(o.to_json())
    assert back.agents["pilot"].get_checkpoint_uri() == "/runs/pilot"
    assert back.batonhands["nav"].get_checkpoint_uri() == "/runs/nav"
    assert back.agents["idle"].get_checkpoint_uri() is None


@pytest.mark.parametrize("kind", ["set", "population"])
def test_sets_and_populations_restore_from_a_checkpoint_as_plain_agents_do(kind):
    entity, found = checkpoint_kinds()[kind]
    o = plain(entity)
    entity.restore_from_checkpoint("/runs/step-7")
    members = entity.get_agents() if kind == "set" else [entity.get_agent()]
    assert [entity.get_checkpoint_uri()] + [m.get_checkpoint_uri() for m in members] == ["/runs/step-7"] * 2
    back = Orchestration.from_json(json.loads(json.dumps(o.to_json())))
    assert found(back).get_checkpoint_uri() == "/runs/step-7"
    with pytest.raises(TypeError, match="argument 'directory' must be str"):
        entity.restore_from_checkpoint(None)
    assert entity.get_checkpoint_uri() == "/runs/step-7"


def test_export_local_fetches_a_sets_checkpoint_and_its_members_own(file_server, tmp_path):
    team = AgentCoordinatedSet("team", Coach, agents=[agent("t1"), agent("t2")])
    team.add_scenario(Scenario({}))
    o = plain(team)
    team.set_checkpoint_uri(file_server.add("team.tar.gz", checkpoint_archive({"team.bin": b"\x01"})))
    team.get_agents()[1].set_checkpoint_uri(file_server.add("t2.tar.gz", checkpoint_archive({"t2.bin": b"\x02"})))
    out = tmp_path / "out"
    asyncio.run(o.export_local(str(out)))
    assert (out / "coordinated/team/checkpoint/team.bin").read_bytes() == b"\x01"
    assert (out / "coordinated/team/agents/t2/checkpoint/t2.bin").read_bytes() == b"\x02"
    config = json.loads((out / "orchestration.json").read_text())["agents_coordinated"][0]["config"]
    assert config["model"]["checkpoint_uri"] == "$NUVRA_BASE_DIR/coordinated/team/checkpoint"
    assert [m["config"]["model"]["checkpoint_uri"] for m in config["agents"]] == [
        "$NUVRA_BASE_DIR/coordinated/team/checkpoint", "$NUVRA_BASE_DIR/coordinated/team/agents/t2/checkpoint"]
    assert team.get_checkpoint_uri().startswith("http://")  # the live set keeps its location


def export_warnings(caplog):
    return [r.getMessage() for r in caplog.records
            if r.levelname == "WARNING" and r.name == "nuvra_core.orchestration.orchestration"]


def test_export_local_fetches_checkpoints_set_on_agents_selectors_and_populations(file_server, tmp_path, caplog):
    archive = checkpoint_archive({"weights.bin": b"\x07"})
    pilot, nav = agent("pilot"), AgentOrchestrator("nav", Drive, children=[agent("leaf")])
    crowd = AgentPopulation("crowd", Drive)
    for entity in (nav, crowd):
        entity.add_scenario(Scenario({}))
    o = plain(nav, pilot, crowd)
    for entity in (pilot, nav, crowd):
        entity.set_checkpoint_uri(file_server.add(f"{entity.get_name()}.tar.gz", archive))
    out = tmp_path / "out"
    with caplog.at_level("WARNING"):
        asyncio.run(o.export_local(str(out)))
    for folder in ("agents/pilot", "orchestrators/nav", "coordinated/crowd"):
        assert (out / folder / "checkpoint/weights.bin").read_bytes() == b"\x07", folder
    assert not export_warnings(caplog)


def test_export_local_names_a_checkpoint_the_document_cannot_carry(tmp_path, caplog):
    steer = agent("steer", Steer)  # a controller's document holds no checkpoint location
    steer.set_checkpoint_uri("/runs/steer")
    with caplog.at_level("WARNING"):
        asyncio.run(plain(steer).export_local(str(tmp_path / "out")))
    assert export_warnings(caplog) == [
        "export_local | agent 'steer' | checkpoint '/runs/steer' not exported: the orchestration document does not "
        "carry it"]


# --- the self-contained directory and loading ---


@pytest.mark.parametrize(
    "value, expected",
    [
        ("/base/out", "$NUVRA_BASE_DIR"),
        ("/base/out/agents/p", "$NUVRA_BASE_DIR/agents/p"),
        ("/base/output/x", "/base/output/x"),
        ("see /base/out/a and /base/outer", "see $NUVRA_BASE_DIR/a and /base/outer"),
        ({"/base/out": ["/base/out/x", 3, None]}, {"/base/out": ["$NUVRA_BASE_DIR/x", 3, None]}),
    ],
)
def test_paths_are_replaced_only_where_a_component_ends(value, expected):
    assert Orchestration()._replace_paths_in_json(value, "/base/out") == expected


def remote_orchestration(file_server):
    archive = checkpoint_archive({"weights.bin": b"\x00\x01"})
    pilot = agent("pilot", model={"checkpoint_uri": file_server.add("pilot.tar.gz", archive)})
    local = agent("local", model={"checkpoint_uri": "/elsewhere/ckpt"})
    perceptor_url = file_server.add("depth.tar.gz", checkpoint_archive({"impl.py": b"x = 1\n"}))
    o = plain(pilot, local)
    o.add_perceptor(Perceptor("depth", Depth, config=PerceptorOptions(remote_address=perceptor_url)))
    o.perceptors[0].json_impl = {"url": perceptor_url}
    return o


def test_export_local_fetches_and_loads_back_from_a_moved_directory(file_server, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    o = remote_orchestration(file_server)
    path = asyncio.run(o.export_local("out"))
    assert path == "out/orchestration.json"
    assert sorted(os.listdir("out")) == ["agents", "coordinated", "orchestration.json", "orchestrators", "perceptors"]
    assert (tmp_path / "out/agents/pilot/checkpoint/weights.bin").read_bytes() == b"\x00\x01"
    assert (tmp_path / "out/perceptors/depth/impl.py").exists()
    text = (tmp_path / "out/orchestration.json").read_text()
    stored = json.loads(text)
    assert text.isascii() and text == json.dumps(stored, indent=2)
    pilot = stored["agents"][0]["config"]["model"]
    assert pilot["checkpoint_uri"] == "$NUVRA_BASE_DIR/agents/pilot/checkpoint"
    assert stored["agents"][1]["config"]["model"]["checkpoint_uri"] == "/elsewhere/ckpt"
    perceptor = stored["perceptors"][0]
    assert perceptor["impl"]["url"] == "$NUVRA_BASE_DIR/perceptors/depth"
    assert json.loads(perceptor["config"])["remote_address"] == "$NUVRA_BASE_DIR/perceptors/depth"

    os.rename("out", "moved")
    monkeypatch.delenv("NUVRA_BASE_DIR", raising=False)
    with pytest.raises(ValueError, match="'NUVRA_BASE_DIR' is not set"):
        Orchestration.load("moved/orchestration")
    monkeypatch.setenv("NUVRA_BASE_DIR", str(tmp_path / "moved"))
    loaded = Orchestration.load("moved/orchestration.json")
    assert loaded.agents["pilot"].config.config.model.checkpoint_uri == str(tmp_path / "moved/agents/pilot/checkpoint")
    assert list(loaded.graph.nodes) == ["pilot", "local"]


def test_a_failed_fetch_stops_the_export_and_keeps_the_earlier_document(file_server, tmp_path, caplog):
    out = tmp_path / "out"
    o = remote_orchestration(file_server)
    asyncio.run(o.export_local(str(out)))
    before = (out / "orchestration.json").read_bytes()
    del file_server.files["pilot.tar.gz"]
    with pytest.raises(Exception, match="404"):
        asyncio.run(o.export_local(str(out)))
    assert (out / "orchestration.json").read_bytes() == before
    assert any(m.startswith("export_local | agent 'pilot' | checkpoint download failed: ") for m in caplog.messages)


@pytest.mark.parametrize(
    "argument, opened, error, message",
    [
        ("model", "model.json", FileNotFoundError, "Could not load orchestration from 'model.json': File not found"),
        ("model.JSON", "model.JSON.json", FileNotFoundError, "model.JSON.json': File not found"),
        ("folder", "folder.json", Exception, "Could not load orchestration from 'folder.json': "),
        # A folder named without its document: the message says so instead of naming a file alone.
        ("exported", "exported.json", FileNotFoundError,
         "^Could not load orchestration from 'exported.json': File not found ('exported' is a folder: name the "
         "document in it, 'exported/orchestration.json')$"),
        ("empty/", "empty/.json", FileNotFoundError, "File not found ('empty/' is a folder: name the document in it)$"),
        ("bad", "bad.json", ValueError, "^'bad.json' is not valid JSON .*: Expecting property name"),
        ("latin", "latin.json", ValueError, "^Could not load orchestration from 'latin.json': it is not UTF-8 text: "
                                            "'utf-8' codec can't decode byte 0xe9"),
    ],
)
def test_load_errors(tmp_path, monkeypatch, argument, opened, error, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "folder.json").mkdir()
    (tmp_path / "exported").mkdir()
    (tmp_path / "exported" / "orchestration.json").write_text("{}")
    (tmp_path / "empty").mkdir()
    (tmp_path / "bad.json").write_text("{")
    (tmp_path / "latin.json").write_bytes(b'{"id": "\xe9"}')
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        Orchestration.load(argument)


# --- controller archives ---


def members_of(path):
    with tarfile.open(path) as tar:
        return {m.name: (tar.extractfile(m).read() if m.isfile() else None) for m in tar.getmembers()}


def test_export_as_controller(tmp_path, monkeypatch):
    remote_controller = agent("far", Steer, remote_address="http://127.0.0.1:9/controller")
    o = plain(agent("drive"), agent("steer", Steer), remote_controller, agent("far_teacher", remote_address="http://x"))
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    o.export_as_controller(str(tmp_path / "new" / "dir"), dir_exist_ok=True)
    archives = sorted(os.listdir(tmp_path / "new" / "dir"))
    assert archives == ["drive.tar.gz", "far_teacher.tar.gz", "steer.tar.gz"]
    assert os.listdir(scratch) == []  # no packaging directory is left
    documents = set()
    for name in ("drive", "steer"):
        files = members_of(tmp_path / "new" / "dir" / f"{name}.tar.gz")
        assert "." in files and all(m == "." or m.startswith("./") for m in files)
        assert files["./agent_as_controller/agent.txt"] == name.encode()
        assert files["./pyproject.toml"].decode().splitlines()[1] == f'name = "{name}"'
        documents.add(files["./agent_as_controller/orchestration.json"])
        assert "./agent_as_controller/controller.py" in files and "./README.md" in files
    (document,) = documents
    assert document.isascii() and b"\n" not in document
    assert Orchestration.from_json(json.loads(document)).to_json() == o.to_json()


@pytest.fixture
def compiled_template():
    """The installed controller template as an interpreter leaves it once its code has run."""
    import compileall
    import shutil

    from nuvra_core.orchestration import orchestration

    template = os.path.join(os.path.dirname(orchestration.__file__), "..", "examples", "agent_as_controller")
    caches = os.path.join(template, "agent_as_controller", "__pycache__")
    existed = os.path.isdir(caches)
    assert compileall.compile_dir(template, quiet=1) and os.listdir(caches)
    yield
    if not existed:
        shutil.rmtree(caches)


def test_controller_archives_leave_compiled_caches_out(tmp_path, compiled_template):
    plain(agent("drive")).export_as_controller(str(tmp_path))
    files = members_of(tmp_path / "drive.tar.gz")
    assert "./agent_as_controller/controller.py" in files
    assert [m for m in files if "__pycache__" in m or m.endswith(".pyc")] == []


def test_controller_name_is_a_toml_string(tmp_path):
    o = plain(agent('say "hi"\t'))
    o.export_as_controller(str(tmp_path))
    files = members_of(tmp_path / 'say "hi"\t.tar.gz')
    import tomllib

    assert tomllib.loads(files["./pyproject.toml"].decode())["project"]["name"] == 'say "hi"\t'


def test_export_event_in_a_fresh_interpreter(scenario, subscriber, mqtt_broker, tmp_path):
    s = scenario(f"""
        from nuvra_core.orchestration import Orchestration
        pulseledger.enable("run-export", "mqtt://{mqtt_broker.host}:{mqtt_broker.port}", source="unit")
        connected()
        o = Orchestration()
        o.environment_name = "track"
        o.export({str(tmp_path / "doc")!r})
        time.sleep(1.0)
        report()
        """)
    out = s.finish()
    assert out["returncode"] == 0, out["stderr"]
    payloads = subscriber.on("/job/run-export", 1)
    events = [e for p in payloads for e in json.loads(json.loads(p)["data"])]
    written = json.loads((tmp_path / "doc.json").read_text())
    assert [(e["category"], e["category_sub"]) for e in events] == [("orchestration", "")]
    assert events[0]["data"] == {"json": written}


def test_an_entry_without_a_name_is_refused_before_anything_is_made(file_server, tmp_path):
    # Its assets would land in agents/checkpoint, the folder of an agent named "checkpoint".
    url = file_server.add("anon.tar.gz", checkpoint_archive({"w": b"1"}))
    o = Orchestration()
    o.agents[""] = agent("", model={"checkpoint_uri": url})
    with pytest.raises(ValueError, match="^agent name '' cannot name a path inside a directory: the empty name"):
        asyncio.run(o.export_local(str(tmp_path / "out")))
    assert not (tmp_path / "out").exists()
