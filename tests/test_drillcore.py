"""TrainerBase: a real abstract base, its constructor and signal handlers, the base hooks, the
argument checks at the call, and what importing the module does."""

import asyncio
import collections.abc
import inspect
import os
import signal
import subprocess
import sys
import time

import pydantic
import pytest

import nuvra_core.drillcore as drillcore
from nuvra_core.config.drillsetup import TrainerConfig
from nuvra_core.drillcore import TrainerBase
from trainers import ABSTRACT, Trainer, trainer_process  # noqa: F401  (fixture)
from training_controller import STANDIN_PACKAGES


def partial_trainer(without):
    """A trainer class on TrainerBase with every hook of Trainer except `without`."""
    namespace = {k: v for k, v in vars(Trainer).items() if k not in (without, "__dict__", "__weakref__")}
    return type("Partial", (TrainerBase,), namespace)


def handlers():
    return signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)


@pytest.mark.parametrize("hook", ABSTRACT)
def test_a_trainer_missing_an_abstract_hook_cannot_be_made(hook):
    before = handlers()
    with pytest.raises(TypeError, match=hook):
        partial_trainer(hook)()
    assert handlers() == before


def test_init_simulator_is_not_abstract_and_fails_when_awaited():
    trainer = partial_trainer("init_simulator")()
    pending = trainer.init_simulator()
    with pytest.raises(NotImplementedError, match="^init_simulator not implemented but is required$"):
        asyncio.run(pending)


def test_the_constructor_builds_the_configuration_from_a_copy():
    given = {"target": {"docker": {"image": "img"}}, "flags": {"print_debug_info": True}}
    trainer = Trainer(given)
    assert isinstance(trainer.config, TrainerConfig)
    assert trainer.config.target.docker.image == "img" and trainer.config.flags.print_debug_info is True
    assert given == {"target": {"docker": {"image": "img"}}, "flags": {"print_debug_info": True}}
    assert trainer._is_initialized is False and trainer.wirewarden is None
    with pytest.raises(AttributeError):
        trainer.env_mgr
    assert inspect.signature(TrainerBase).parameters["config"].default is None
    assert Trainer().config == TrainerConfig() == Trainer(None).config


def test_an_invalid_configuration_fails_before_the_handlers_change():
    before = handlers()
    with pytest.raises(pydantic.ValidationError):
        Trainer({"target": {"docker": {"image": 5}}})
    assert handlers() == before


def test_the_trainer_made_last_receives_both_signals():
    first, second = Trainer(), Trainer()
    for sig in (signal.SIGINT, signal.SIGTERM):
        os.kill(os.getpid(), sig)
        deadline = time.monotonic() + 5
        while not any(c[1] == (sig,) for c in second.calls) and time.monotonic() < deadline:
            time.sleep(0.01)
    assert second.calls == [("_handle_signal_interrupt", (signal.SIGINT,)),
                            ("_handle_signal_interrupt", (signal.SIGTERM,))]
    assert first.calls == []


def test_a_trainer_made_off_the_main_thread_is_refused():
    async def make():
        return await asyncio.to_thread(Trainer)

    with pytest.raises(ValueError, match="main thread"):
        asyncio.run(make())


def test_get_run_id_reads_the_setting_each_time(monkeypatch):
    trainer = Trainer()
    assert trainer.get_run_id() == "run-test"
    monkeypatch.setenv("NUVRA_RUN_ID", "run-2")
    assert trainer.get_run_id() == "run-2"


def base_calls():
    o = object()  # the base bodies read nothing of the orchestration
    return [
        ("train", lambda t: TrainerBase.train(t, o, 5.9), False),
        ("_train", lambda t: TrainerBase._train(t, o, 1), True),
        ("init_cluster", lambda t: TrainerBase.init_cluster(t, [], []), True),
        ("_init_wirewarden", lambda t: TrainerBase._init_wirewarden(t, t.config), False),
        ("_init_env_mgr", lambda t: TrainerBase._init_env_mgr(t, None), False),
        ("_create_executable_orchestration", lambda t: TrainerBase._create_executable_orchestration(t, o, None), True),
        ("is_running", lambda t: TrainerBase.is_running(t), False),
        ("close", lambda t: TrainerBase.close(t), False),
        ("_handle_signal_interrupt", lambda t: TrainerBase._handle_signal_interrupt(t, 2, None), False),
        ("postprocess", lambda t: TrainerBase.postprocess(t, o, None), False),
        ("init_simulator", lambda t: TrainerBase.init_simulator(t), True),
    ]


@pytest.mark.parametrize("name, call, is_async", base_calls(), ids=[c[0] for c in base_calls()])
def test_the_base_hooks_fail_with_their_names(name, call, is_async):
    message = f"^{name} not implemented but is required$"
    trainer = Trainer()
    if is_async:
        pending = call(trainer)  # no error yet: the operation fails when it is awaited
        assert isinstance(pending, collections.abc.Coroutine)
        with pytest.raises(NotImplementedError, match=message):
            asyncio.run(pending)
    else:
        with pytest.raises(NotImplementedError, match=message):
            call(trainer)


@pytest.mark.parametrize("name", ["_train", "init_cluster", "_create_executable_orchestration", "init_simulator",
                                  "handle_kubernetes", "init", "init_system", "init_trainer", "init_orchestration",
                                  "init_historian"])
def test_asynchronous_members_are_coroutine_functions(name):
    assert inspect.iscoroutinefunction(getattr(TrainerBase, name))


@pytest.mark.parametrize("call, argument", [
    (lambda t: t.__class__.__init__(t, []), "config"),
    (lambda t: t.__class__.__init__(t, collections.OrderedDict()), "config"),
    (lambda t: TrainerBase.train(t, None, "5"), "train_cycles"),
    (lambda t: TrainerBase._train(t, None, None), "train_cycles"),
    (lambda t: TrainerBase.init_cluster(t, ("m",), []), "trainer_custom_modules"),
    (lambda t: TrainerBase.init_cluster(t, [], "dep"), "trainer_custom_dependencies"),
    (lambda t: t.handle_kubernetes(None, "5"), "train_cycles"),
    (lambda t: t.init(None, "5"), "train_cycles"),
    (lambda t: t.init_trainer((), 1), "trainer_custom_modules"),
    (lambda t: t.init_trainer(None, "1"), "train_cycles"),
    (lambda t: t.print_log_line(5), "header"),
    (lambda t: t.print_log_line(None, 80.0), "length"),
    (lambda t: t._print_header("80"), "length"),
], ids=["config-list", "config-subtype", "train", "_train", "modules", "dependencies", "handle_kubernetes", "init",
        "init_trainer-modules", "init_trainer-cycles", "header", "length", "banner-length"])
def test_arguments_are_refused_at_the_call(call, argument):
    trainer = Trainer()
    with pytest.raises(TypeError, match=f"'{argument}'"):
        call(trainer)


def import_in_a_fresh_interpreter(code, with_api):
    env = dict(os.environ)
    if with_api:
        env["PYTHONPATH"] = os.pathsep.join([str(STANDIN_PACKAGES), env.get("PYTHONPATH", "")])
    prelude = ("import signal, sys\n"
               "import nuvra_core.utils.hushkit as hushkit\n"
               "applied, apply = [], hushkit.apply\n"
               "hushkit.apply = lambda *a: applied.append(a) or apply(*a)\n"
               "before = (signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT))\n"
               "import nuvra_core.drillcore as d\n")
    return subprocess.run([sys.executable, "-c", prelude + code], capture_output=True, text=True, env=env, timeout=60)


def test_importing_applies_the_filters_once_and_touches_no_signal_and_no_stream():
    out = import_in_a_fresh_interpreter(
        "print(applied, before == (signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGINT)),"
        " sys.stdout is sys.__stdout__, d.logger.name)", with_api=False)
    assert out.stdout.split() == ["[()]", "True", "True", "nuvra_core.drillcore"], out.stderr


@pytest.mark.parametrize("with_api, expected", [(False, "ImportError: nuvra_api is not installed"),
                                                (True, "APINoCode nuvra_api.nocode.main")])
def test_the_module_imports_with_or_without_the_api_client(with_api, expected):
    code = ("try:\n"
            "    c = d.APINoCode('http://127.0.0.1:1/v1'); print(type(c).__name__, type(c).__module__)\n"
            "except ImportError as e:\n"
            "    print('ImportError:', e)\n")
    out = import_in_a_fresh_interpreter(code, with_api)
    assert out.stdout.startswith(expected), out.stderr
