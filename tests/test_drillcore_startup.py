"""The start-up sequence over a real orchestration: headers and steps in order, the working directory,
validation, the training-order check, the dry-run file, the historian and trainer steps."""

import asyncio
import json
import os
import stat
import sys
import threading

import pytest

import nuvra_core.drillcore as drillcore
import nuvra_core.utils.debug as debug
import nuvra_core.utils.vetkit as vetkit
from nuvra_core import NuvraValueError
from nuvra_core.drillkinds import TrainerTargetEnum
from telemetry_scenarios import scenario, subscriber  # noqa: F401  (fixtures)
from trainers import HalfTeacher, Trainer, config, lines, orchestration, trainer_process  # noqa: F401

HEADERS = ["Init System", "Init Orchestration", "Init Distributed Cluster", "Init Simulator", "Init Historian",
           "Init Trainer"]
KUBE = {"image": "I", "namespace": "N1", "namespace_sims": "N2", "sim_cpu": "2", "sim_gpu": "1", "sim_memory": "1Gi"}


class Recorder:
    """Stands where the usage-telemetry sink and the historian are: records each call."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return lambda *args, **kwargs: self.calls.append((name, args, kwargs))


@pytest.fixture(autouse=True)
def sinks(monkeypatch):
    telemetry, historian = Recorder(), Recorder()
    monkeypatch.setattr(drillcore, "telemetry", telemetry)
    monkeypatch.setattr(drillcore, "pulseledger", historian)
    monkeypatch.setattr(debug, "get_debug_info", lambda: {"platform": "test"})
    return telemetry, historian


def headers(texts):
    """The step headers among the lines, in the order written."""
    return [h for t in texts for h in HEADERS if t == f" {h.upper()} ".center(80, "=")]


def run(trainer, o=None, cycles=3):
    return asyncio.run(trainer.init(o if o is not None else orchestration(), cycles))


def test_the_six_steps_run_in_order(lines, sinks, tmp_path):
    trainer = Trainer(config({"docker": {"image": "img"}}, print_debug_info=False))
    trainer.wirewarden = "network"
    o = orchestration()
    assert run(trainer, o, 3.7) is None
    assert headers(lines.texts) == HEADERS
    assert trainer.calls == [("init_cluster", ([], [])), ("init_simulator", ()), ("_init_env_mgr", ("network",))]
    assert trainer.env_mgr == ("env", "network") and trainer._is_initialized is True
    trainer_lines = lines.texts[lines.texts.index("Trainer: Initializing"):]
    assert trainer_lines == ["Trainer: Initializing", "- Performing PreChecks", "    - Train Iters > 0: OK",
                             "- Loading Trainer System", "    - Core Trainer: OK (target: 'TrainerTargetEnum.DOCKER')",
                             "    - Env Manager: OK", "Trainer: initialized"]
    telemetry, historian = sinks
    assert telemetry.calls == [("track", ("trainer_initialized",
                                          {"target": TrainerTargetEnum.DOCKER, "debug": {"platform": "test"}}), {})]
    assert historian.calls[-1] == ("sink", (), {"category": "trainer", "category_sub": "initialized",
                                                "data": {"target": TrainerTargetEnum.DOCKER}})
    assert historian.calls[0] == ("enable", (), {"run_id": "run-test", "moniker_mqtt": None, "topic": None,
                                                 "source": "sdk-trainer"})
    orchestration_lines = lines.texts[lines.texts.index("Orchestration - Initializing..."):]
    assert [t for t in orchestration_lines if t.startswith(("Orchestration", "- "))][:6] == [
        "Orchestration - Initializing...", "Orchestration - Running PreChecks", "- Validate Orchestration: OK",
        "- Orchestration Dependency Graph: OK", "- Training Order: OK", "Orchestration Loaded"]
    assert any(r.msg is o for r in lines.records)  # the orchestration itself, in its text form


def test_the_cycle_count_reaches_the_trainer_step_as_an_integer(monkeypatch):
    seen = []
    trainer = Trainer(config())

    async def init_trainer(modules, cycles):
        seen.append((modules, cycles))

    trainer.init_trainer = init_trainer
    run(trainer, cycles=3.7)
    assert seen == [([], 3)]


def test_a_second_start_up_is_refused_before_any_line(lines):
    trainer = Trainer(config())
    run(trainer)
    lines.records.clear()
    with pytest.raises(RuntimeError, match="^Trainer already initialized$"):
        run(trainer)
    assert lines.texts == []
    with pytest.raises(RuntimeError, match="^Trainer already initialized$"):
        asyncio.run(trainer.init_trainer())


def test_a_text_cycle_count_is_refused_before_any_line(lines):
    with pytest.raises(TypeError, match="train_cycles"):
        Trainer(config()).init(orchestration(), "3")
    assert lines.texts == []


@pytest.mark.parametrize("cycles", [0, -1, 0.5])
def test_fewer_than_one_cycle_stops_at_the_trainer_step(lines, cycles):
    trainer = Trainer(config())
    # -1 is refused too: a negative count trains nothing either
    with pytest.raises(Exception, match=rf"^Not training any agents as the number of training cycles is {int(cycles)}\.$"):
        run(trainer, cycles=cycles)
    assert headers(lines.texts) == HEADERS
    assert lines.texts[-3:] == ["Trainer: Initializing", "- Performing PreChecks", "    - Train Iters > 0: NOK"]
    assert trainer._is_initialized is False and "_init_env_mgr" not in trainer.hook_names()


def test_the_trainer_step_alone_runs_one_cycle(lines, sinks):
    trainer = Trainer(config())
    asyncio.run(trainer.init_trainer())
    assert "    - Train Iters > 0: OK" in lines.texts and trainer.env_mgr == ("env", None)
    assert trainer._is_initialized is False  # only init marks the trainer initialised


@pytest.mark.parametrize("target, extended", [
    ({"docker": {"image": "img"}}, True),
    ({"local": {"address": "h:1"}}, True),
    ({"v2": {}}, True),
    ({"kubernetes": KUBE}, False),
    ({"kubernetes_job": {"image": "I", "namespace": "N", "namespace_sims": "S"}}, False),
    ({"nuvra": {"image": "I", "plan": "P"}}, False),
], ids=["docker", "local", "v2", "kubernetes", "kubernetes_job", "nuvra"])
def test_the_working_directory_by_target(target, extended, monkeypatch):
    o = orchestration()
    given = []
    monkeypatch.setattr(o, "set_active_directory", given.append)
    trainer = Trainer({"target": target, "active_working_directory": "/w"})
    asyncio.run(trainer.init_orchestration(o))
    expected = f"/w/{o.get_id()}" if extended else "/w"
    assert given == [expected] and trainer.config.active_working_directory == expected


def test_a_retried_start_up_extends_the_configured_directory_once(monkeypatch):
    trainer = Trainer({"target": {"docker": {"image": "img"}}, "active_working_directory": "/w"})
    o = orchestration()
    failures = [RuntimeError("simulator down")]

    async def init_simulator():
        if failures:
            raise failures.pop()

    trainer.init_simulator = init_simulator
    with pytest.raises(RuntimeError, match="simulator down"):
        run(trainer, o)
    run(trainer, o)
    assert trainer.config.active_working_directory == f"/w/{o.get_id()}"
    assert trainer._is_initialized is True


def test_a_directory_set_between_attempts_is_the_new_base():
    trainer = Trainer({"target": {"docker": {"image": "img"}}, "active_working_directory": "/w"})
    o = orchestration()
    asyncio.run(trainer.init_orchestration(o))
    trainer.config.active_working_directory = "/elsewhere"
    asyncio.run(trainer.init_orchestration(o))
    assert trainer.config.active_working_directory == f"/elsewhere/{o.get_id()}"


def test_an_invalid_orchestration_stops_the_start_up(lines, tmp_path):
    trainer = Trainer(config(dry_run_enabled=True, dry_run_output_dir=str(tmp_path / "dry")))
    with pytest.raises(NuvraValueError, match="^Orchestration is not valid: ") as caught:
        run(trainer, orchestration(HalfTeacher))
    problems = [f"'HalfTeacher' does not implemented method '{m}' as required by 'AgentTeacher'"
                for m in ("transform_action", "filtered_sensor_space")]
    assert caught.value.errors == problems
    assert [p for p in lines.pairs if p[0] == "ERROR"] == [
        ("ERROR", "Orchestration is not valid, cannot train, received the following errors: ")] + [
        ("ERROR", "- " + p) for p in problems]
    assert "Orchestration - Running PreChecks" not in lines.texts
    assert headers(lines.texts) == HEADERS[:2] and trainer.calls == []
    assert not (tmp_path / "dry").exists() and trainer._is_initialized is False


def test_an_invalid_result_without_problems_writes_only_the_first_line(lines, monkeypatch):
    async def invalid(o):
        return False, []

    monkeypatch.setattr(vetkit, "validate_orchestration", invalid)
    with pytest.raises(NuvraValueError) as caught:
        asyncio.run(Trainer(config()).init_orchestration(orchestration()))
    assert caught.value.errors == []
    assert [t for level, t in lines.pairs if level == "ERROR"] == [
        "Orchestration is not valid, cannot train, received the following errors: "]


@pytest.mark.parametrize("result, message", [((True,), "expected 2 values from validate_orchestration, got 1"),
                                             ((True, [], 1), "expected 2 values from validate_orchestration, got 3")])
def test_a_validation_result_must_be_a_pair(monkeypatch, result, message):
    async def odd(o):
        return result

    monkeypatch.setattr(vetkit, "validate_orchestration", odd)
    with pytest.raises(ValueError, match=message):
        asyncio.run(Trainer(config()).init_orchestration(orchestration()))


def test_a_training_order_that_cannot_be_computed(lines, monkeypatch):
    import io

    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    o = orchestration()
    cause = KeyError("agent7")
    monkeypatch.setattr(o, "get_training_order", lambda: (_ for _ in ()).throw(cause))
    with pytest.raises(Exception, match=r"^Could not get the training order: 'agent7'$") as caught:
        asyncio.run(Trainer(config()).init_orchestration(o))
    assert caught.value.__context__ is cause and type(caught.value) is Exception
    assert "Traceback (most recent call last)" in out.getvalue() and "KeyError: 'agent7'" in out.getvalue()
    errors = [t for level, t in lines.pairs if level == "ERROR"]
    # the traceback reaches the log too: standard output may be the null device
    assert "KeyError: 'agent7'" in errors[0] and errors[1:] == ["- Training Order: NOK ('agent7')"]
    assert "- Training Order: OK" not in lines.texts


def test_an_interrupt_in_the_training_order_check_passes_through(monkeypatch):
    o = orchestration()
    monkeypatch.setattr(o, "get_training_order", lambda: (_ for _ in ()).throw(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        asyncio.run(Trainer(config()).init_orchestration(o))


def dry_config(tmp_path, target=None, **extra):
    return config(target, dry_run_enabled=True, dry_run_output_dir=str(tmp_path / "out" / "dry"), **extra)


def test_a_dry_run_writes_the_job_and_ends_the_start_up(lines, tmp_path):
    trainer = Trainer(dry_config(tmp_path))
    o = orchestration()
    assert run(trainer, o) is None
    path = tmp_path / "out" / "dry" / "output.json"
    text = path.read_text()
    job = drillcore.podstraightkit._generate_job_config(trainer.config, o)
    assert text == job.model_dump_json() and "\n" not in text
    assert json.loads(text)["orchestration"]["id"] == o.get_id()
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert f"- Dry Run Enabled, Skipping Training, sinking it to {tmp_path}/out/dry/output.json" in lines.texts
    assert "Orchestration Loaded" not in lines.texts
    # a dry run ends the start-up: _close once, no later step, the trainer not initialised
    assert trainer.calls == [("_close", ())] and headers(lines.texts) == HEADERS[:2]
    assert trainer._is_initialized is False
    assert asyncio.run(trainer.init_orchestration(o)) == "closed"


def test_the_dry_run_file_masks_secrets_and_replaces_an_earlier_one(tmp_path):
    target = {"docker": {"image": "img", "registry": {"username": "u", "password": "hunter2", "url": "r"}}}
    path = tmp_path / "out" / "dry" / "output.json"
    path.parent.mkdir(parents=True)
    path.write_text("x" * 100_000)
    path.chmod(0o644)
    run(Trainer(dry_config(tmp_path, target)))
    assert "hunter2" not in path.read_text() and json.loads(path.read_text())["target"]["docker"]["image"] == "img"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600


def test_a_disk_that_fills_keeps_the_earlier_dry_run_file_whole(tmp_path):
    from small_disk import fill, mounted_tmpfs

    with mounted_tmpfs(tmp_path / "out", size="128k"):
        path = tmp_path / "out" / "dry" / "output.json"
        path.parent.mkdir()
        earlier = os.urandom(20_000)
        path.write_bytes(earlier)
        fill(tmp_path / "out" / "filler")
        trainer = Trainer(dry_config(tmp_path))
        with pytest.raises(OSError) as caught:
            run(trainer)
        assert (caught.value.errno, caught.value.filename) == (28, str(path))
        assert path.read_bytes() == earlier and os.listdir(path.parent) == ["output.json"]
        assert trainer.calls == []


def test_the_dry_run_never_writes_through_a_link(tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("keep")
    path = tmp_path / "out" / "dry" / "output.json"
    path.parent.mkdir(parents=True)
    path.symlink_to(victim)
    trainer = Trainer(dry_config(tmp_path))
    with pytest.raises(OSError):
        run(trainer)
    assert victim.read_text() == "keep" and trainer.calls == []


def given_away(path):
    path.mkdir(parents=True)
    os.chown(path, 65534, 65534)  # as if another user (nobody) had made it first


def linked_elsewhere(path):
    (path.parent / "elsewhere").mkdir(parents=True)
    path.symlink_to(path.parent / "elsewhere", target_is_directory=True)


# The default folder lies in /tmp: one another user made, or a link planted there, would take the
# job's settings wherever that user chose.
@pytest.mark.parametrize("make, reason", [
    (given_away, "it belongs to another user"),
    (linked_elsewhere, "it is a symbolic link"),
], ids=["another user's", "a link"])
def test_a_dry_run_folder_that_is_not_the_users_own_is_refused(tmp_path, make, reason):
    folder = tmp_path / "out" / "dry"
    make(folder)
    trainer = Trainer(dry_config(tmp_path))
    with pytest.raises(PermissionError, match=f"^refusing the dry-run folder {folder}: {reason}$"):
        run(trainer)
    assert not (tmp_path / "out" / "elsewhere" / "output.json").exists()
    assert not (folder / "output.json").exists() and trainer.calls == []


def test_a_dry_run_directory_that_cannot_be_made_fails_before_close(lines, tmp_path):
    (tmp_path / "out").write_text("a file where the directory should be")
    trainer = Trainer(dry_config(tmp_path))
    with pytest.raises(OSError):
        run(trainer)
    assert any(t.startswith("- Dry Run Enabled, Skipping Training") for t in lines.texts)
    assert trainer.calls == []


def test_the_dry_run_file_is_written_off_the_loop(tmp_path, monkeypatch):
    threads = []
    real = drillcore._write_dry_run
    monkeypatch.setattr(drillcore, "_write_dry_run",
                        lambda *a: threads.append(threading.current_thread()) or real(*a))
    run(Trainer(dry_config(tmp_path)))
    assert threads and threads[0] is not threading.main_thread()


def test_a_trainer_without_close_fails_after_the_file_is_written(tmp_path):
    namespace = {k: v for k, v in vars(Trainer).items() if k not in ("_close", "__dict__", "__weakref__")}
    no_close = type("NoClose", (drillcore.TrainerBase,), namespace)
    with pytest.raises(AttributeError, match="_close"):
        run(no_close(dry_config(tmp_path)))
    assert (tmp_path / "out" / "dry" / "output.json").exists()


def test_an_opted_out_user_gets_no_environment_report_in_the_event(monkeypatch, sinks):
    monkeypatch.setenv("NUVRA_TELEMETRY_OPT_OUT", "true")
    monkeypatch.setattr(debug, "get_debug_info", lambda: pytest.fail("gathered for an opted-out user"))
    asyncio.run(Trainer(config()).init_trainer())
    telemetry, _ = sinks
    assert telemetry.calls == [("track", ("trainer_initialized", {"target": TrainerTargetEnum.LOCAL, "debug": None}),
                                {})]


def test_the_usage_report_is_gathered_off_the_loop(monkeypatch, sinks):
    threads = []
    monkeypatch.setattr(debug, "get_debug_info", lambda: threads.append(threading.current_thread()) or {})
    asyncio.run(Trainer(config()).init_trainer())
    assert len(threads) == 1 and threads[0] is not threading.main_thread()


def test_the_historian_step_sends_the_trainer_event(scenario, subscriber, mqtt_broker):
    s = scenario(f"""
        import asyncio, os
        os.environ.update(NUVRA_RUN_ID="run-trainer", NUVRA_PRINTS_ENABLED="true",
                          NUVRA_HISTORIAN_MONIKER="mqtt://{mqtt_broker.host}:{mqtt_broker.port}")
        sys.path.insert(0, {os.path.join(os.path.dirname(__file__), "helpers")!r})
        from trainers import Trainer
        trainer = Trainer({{"target": {{"docker": {{"image": "img"}}}}}})
        asyncio.run(trainer.init_historian())
        connected()
        asyncio.run(trainer.init_trainer(None, 2))
        time.sleep(1.0)
        report()
        """)
    out = s.finish()
    assert out["returncode"] == 0, out["stderr"]
    payloads = subscriber.on("/job/run-trainer", 1)
    events = [e for p in payloads for e in json.loads(json.loads(p)["data"])]
    assert [(e["category"], e["category_sub"], e["data"], e["source"]) for e in events] == [
        ("trainer", "initialized", {"target": "docker"}, "sdk-trainer")]


def test_the_historian_step_without_a_moniker_lets_the_start_up_go_on(monkeypatch, caplog):
    import nuvra_core.singletons.pulseledger as ledger

    monkeypatch.setattr(drillcore, "pulseledger", ledger.pulseledger)
    trainer = Trainer(config())
    run(trainer)
    assert trainer._is_initialized is True
    assert any(r.levelname == "WARNING" and r.name == ledger.__name__ for r in caplog.records)


def test_the_network_manager_reaches_the_environment_manager(lines):
    from nuvra_core.networking.wirewarden import NetworkMgr

    class Networked(Trainer):
        def _init_wirewarden(self, config):
            return NetworkMgr(config)

    trainer = Networked(config())
    trainer.wirewarden = trainer._init_wirewarden(trainer.config)
    try:
        run(trainer)
        assert trainer.env_mgr == ("env", trainer.wirewarden) and isinstance(trainer.wirewarden, NetworkMgr)
    finally:
        trainer.wirewarden.stop_watchdogs()
