"""The system step and the console report: rule lines, the banner block, the run-information table,
the environment report (gathered off the loop) and the standard-output switch."""

import asyncio
import os
import sys
import threading

import pytest

import nuvra_core.drillcore as drillcore
import nuvra_core.utils.debug as debug
from trainers import Trainer, config, lines, trainer_process  # noqa: F401  (fixtures)

RULE = "=" * 80


@pytest.mark.parametrize("args, expected", [
    ((), RULE),
    (("",), RULE),
    (("Init System",), "=" * 33 + " INIT SYSTEM " + "=" * 34),
    (("ab", 81), "=" * 39 + " AB " + "=" * 38),  # odd width, odd margin: the extra fill goes left
    (("ab", 80), "=" * 38 + " AB " + "=" * 38),
    (("abc", 80), "=" * 37 + " ABC " + "=" * 38),  # even width: the extra fill goes right
    (("x" * 78,), " " + "X" * 78 + " "),
    (("x" * 90,), " " + "X" * 90 + " "),
    (("straße", 20), "=====" + " STRASSE " + "======"),  # upper-cased by Python's rules
    (("é" * 4, 10), "== ÉÉÉÉ =="),  # characters, not bytes
    ((None, 0), ""),
    ((None, -3), ""),
    ((None, 5), "====="),
], ids=["default", "empty-header", "init-system", "odd-width", "even-margin", "even-width-odd-margin", "wide",
        "wider", "upper-rules", "characters", "zero", "negative", "short"])
def test_rule_lines(lines, args, expected):
    Trainer().print_log_line(*args)
    assert lines.texts == [expected]


@pytest.mark.parametrize("length", [80, 101])
def test_the_banner_moves_as_one_block(lines, length):
    trainer = Trainer()
    trainer._print_header(0)  # narrower than the banner: its lines as filled, uncentred
    *block, rule = lines.texts
    assert rule == RULE and len({len(line) for line in block}) == 1
    assert any(line != line.rstrip() for line in block)  # some lines were filled to the widest
    lines.records.clear()
    trainer._print_header(length)
    assert lines.texts == [line.center(length) for line in block] + [RULE]


def rows(texts):
    return [tuple(t.split(" : ", 1)) for t in texts if " : " in t]


@pytest.mark.parametrize("environment, opt_out, telemetry", [("staging", "false", "True"), ("prod", "true", "False")])
def test_the_run_information_table(lines, monkeypatch, environment, opt_out, telemetry):
    monkeypatch.setenv("NUVRA_ENV", environment)
    monkeypatch.setenv("NUVRA_TELEMETRY_OPT_OUT", opt_out)
    versions = {"get_nuvra_version": "1.0", "get_nuvra_core_version": "2.0", "get_nuvra_train_version": "3.0",
                "get_nuvra_cli_version": "4.0"}
    for name, value in versions.items():
        monkeypatch.setattr(debug, name, lambda value=value: value)
    Trainer(config({"docker": {"image": "sim:1"}}))._print_run_info()
    assert lines.texts[-1] == RULE
    assert [label for label, *_ in rows(lines.texts[:-1])] == [
        label.ljust(22) for label in ("Compiled", "Run ID", "PID", "Nuvra environment", "Version", "Target",
                                      "Sim Info", "Sim Protocol", "Telemetry Enabled")]
    assert [value for _, value in rows(lines.texts[:-1])] == [
        "True", "run-test", str(os.getpid()), f"TrainerMode.{environment.upper()}",
        "Main=1.0, Core=2.0, Train=3.0, CLI=4.0", "TrainerTargetEnum.DOCKER", "sim:1", "grpc", telemetry]


def test_without_a_target_the_table_stops_after_the_version(lines):
    trainer = Trainer(config())
    trainer.config.target.local = None  # the model refuses such a configuration when it is built
    with pytest.raises(Exception, match="No compute type specified"):
        trainer._print_run_info()
    assert rows(lines.texts)[-1][0] == "Version".ljust(22) and RULE not in lines.texts


def test_long_labels_are_written_whole(lines, monkeypatch):
    monkeypatch.setattr(debug, "get_debug_info", lambda: {"a_label_longer_than_the_column": 1, "short": None})
    Trainer(config(print_debug_info=True))._print_debug_info()
    assert lines.texts == ["a_label_longer_than_the_column : 1", "short".ljust(22) + " : None", RULE]


def test_with_the_switch_off_the_report_writes_nothing(lines, monkeypatch):
    monkeypatch.setattr(debug, "get_debug_info", lambda: pytest.fail("gathered although the switch is off"))
    Trainer(config())._print_debug_info()
    assert lines.texts == []


def test_the_system_step_gathers_the_report_off_the_loop(lines, monkeypatch):
    gathered_on = []

    def report():
        gathered_on.append(threading.current_thread())
        return {"platform": "test", "is_tty": False}

    monkeypatch.setattr(debug, "get_debug_info", report)
    asyncio.run(Trainer(config(print_debug_info=True)).init_system())
    assert gathered_on and gathered_on[0] is not threading.main_thread()
    assert lines.texts[-3:] == ["platform".ljust(22) + " : test", "is_tty".ljust(22) + " : False", RULE]


def test_without_prints_standard_output_is_the_null_device_and_the_report_says_so(lines, monkeypatch):
    monkeypatch.setenv("NUVRA_PRINTS_ENABLED", "false")
    asyncio.run(Trainer(config(print_debug_info=True)).init_system())
    assert sys.stdout.name == os.devnull and not sys.stdout.closed
    report = dict(rows(lines.texts))
    assert report["is_tty".ljust(22)] == "False"  # the real report, gathered after the switch
    assert report["Compiled".ljust(22)] == "True" and lines.texts.count(RULE) == 3


def test_switching_back_restores_the_interpreters_stream_and_releases_the_null_streams(monkeypatch):
    trainer = Trainer(config())
    monkeypatch.setenv("NUVRA_PRINTS_ENABLED", "false")
    asyncio.run(trainer.init_system())
    first = sys.stdout
    asyncio.run(trainer.init_system())
    second = sys.stdout
    assert first.closed and not second.closed
    monkeypatch.setenv("NUVRA_PRINTS_ENABLED", "true")
    asyncio.run(trainer.init_system())
    assert sys.stdout is sys.__stdout__ and second.closed


def test_a_redirection_made_before_is_dropped_but_not_closed(monkeypatch):
    import io

    mine = io.StringIO()
    monkeypatch.setattr(sys, "stdout", mine)
    asyncio.run(Trainer(config()).init_system())
    assert sys.stdout is sys.__stdout__ and not mine.closed and mine.getvalue() == ""
