"""help() explains what a new user meets first: the classes and functions the README names and every
public method of Orchestration have a docstring, no docstring of the kit carries markup markers, and
no signature among them shows a mutable default."""

import importlib
import inspect
import pkgutil

import pytest

from stub_generator import load_generator

README_NAMES = [
    ("nuvra_core.orchestration.orchestration", "Orchestration"),
    ("nuvra_core.orchestration.agent.agent", "Agent"),
    ("nuvra_core.orchestration.agent.batonhand", "AgentOrchestrator"),
    ("nuvra_core.orchestration.agent.goals.nearaim", "ApproachGoal"),
    ("nuvra_core.orchestration.agent.goals.holdaim", "MaintainGoal"),
    ("nuvra_core.orchestration.agent.tutorscript", "AgentTeacherJson"),
    ("nuvra_core.orchestration.sensors.sensor", "Sensor"),
    ("nuvra_core.drillcore", "TrainerBase"),
    ("nuvra_core.networking.tideclip", "trim_topics"),
    ("nuvra_core.networking.sim.worldhostkit", "create_server"),
    ("nuvra_core.networking.sim.worldhostkit", "stop_sim"),
    ("nuvra_core.networking.sim.worldhostkit", "get_client"),
    ("nuvra_core.networking.sim.worldhostkit", "benchmark"),
    ("nuvra_core.networking.sim.server", "serve"),
    ("nuvra_core.networking.remote_agent.hostdoor", "make_from_remote_agent_path"),
    ("nuvra_core.networking.remote_agent.hostdoor", "start"),
    ("nuvra_core.networking.remote_agent.hostdoor", "main"),
    ("nuvra_core.networking.remote_agent.isolation_server.hostbody", "ServerImpl"),
]


def named(module, name):
    return getattr(importlib.import_module(module), name)


def public_methods(cls):
    return [name for name in dir(cls) if not name.startswith("_") and callable(getattr(cls, name))]


@pytest.mark.parametrize("module, name", README_NAMES, ids=[n for _, n in README_NAMES])
def test_readme_names_have_a_docstring(module, name):
    doc = inspect.getdoc(named(module, name)) or ""
    assert doc.strip(), f"{module}.{name} has no docstring"


# The remote-agent server's hooks are documented with the remote-agent server itself.
CLASSES = [(module, name) for module, name in README_NAMES
           if isinstance(named(module, name), type) and name != "ServerImpl"]


@pytest.mark.parametrize("module, name", CLASSES, ids=[n for _, n in CLASSES])
def test_every_public_method_of_the_readme_classes_has_a_docstring(module, name):
    cls = named(module, name)
    bare = [m for m in public_methods(cls) if not (inspect.getdoc(getattr(cls, m)) or "").strip()]
    assert not bare, f"{name}: no docstring on {bare}"


def test_orchestration_documents_its_whole_interface():
    cls = named("nuvra_core.orchestration.orchestration", "Orchestration")
    expected = {"load", "from_json", "to_json", "get_training_order", "export_local", "init", "add_agent",
                "add_orchestrator_agent", "build_graph", "get_node_by_name", "export_as_controller"}
    assert expected <= set(public_methods(cls))
    assert "Raises" in inspect.getdoc(cls.get_node_by_name)


def docstrings(module_name):
    module = importlib.import_module(module_name)
    for name, value in vars(module).items():
        if getattr(value, "__module__", None) != module_name:
            continue
        yield name, value.__doc__
        for member, inner in vars(value).items() if isinstance(value, type) else ():
            target = getattr(inner, "__func__", inner)
            yield f"{name}.{member}", getattr(target, "__doc__", None) if callable(target) else None


def test_no_docstring_of_the_kit_carries_markup_markers():
    marked = [f"{module}.{name}" for module in load_generator().extension_modules()
              for name, doc in docstrings(module) if isinstance(doc, str) and ("@public" in doc or ":meta " in doc)]
    assert not marked, marked


# README classes whose signatures once showed mutable defaults: the scan below must reach them.
SIGNED = [("nuvra_core.orchestration.orchestration", "Orchestration"),
          ("nuvra_core.orchestration.agent.tutorscript", "AgentTeacherJson"),
          ("nuvra_core.orchestration.agent.goals.nearaim", "ApproachGoal"),
          ("nuvra_core.orchestration.agent.goals.holdaim", "MaintainGoal")]


def package_modules():
    import nuvra_core

    for info in pkgutil.walk_packages(nuvra_core.__path__, "nuvra_core."):
        leaf = info.name.rsplit(".", 1)[-1]
        if not (leaf.startswith("lib") or leaf == "__main__"):  # the runtime library; a command's entry
            yield info.name


def signatures():
    """Every public callable of the package: its functions and classes, and their methods (with __init__)."""
    for module_name in package_modules():
        for name, value in vars(importlib.import_module(module_name)).items():
            if name.startswith("_") or getattr(value, "__module__", None) != module_name:
                continue
            yield f"{module_name}.{name}", value
            for member in vars(value) if isinstance(value, type) else ():
                if callable(getattr(value, member)) and (not member.startswith("_") or member == "__init__"):
                    yield f"{module_name}.{name}.{member}", getattr(value, member)


def test_no_mutable_default_shows_in_a_signature():
    shown, scanned = [], set()
    for name, fn in signatures():
        try:
            parameters = inspect.signature(fn).parameters.values()
        except (TypeError, ValueError):
            continue
        scanned.add(name)
        shown += [f"{name}({p.name}={p.default!r})" for p in parameters
                  if isinstance(p.default, (list, dict, set, bytearray))]
    assert not shown, shown
    assert {f"{module}.{name}" for module, name in SIGNED} <= scanned


def test_teacher_arguments_left_out_or_none_are_fresh_per_instance():
    from nuvra_core.orchestration.agent.tutorscript import AgentTeacherJson

    first, second = AgentTeacherJson(guidance=None, constraints=None), AgentTeacherJson()
    assert (first.guidance, first.constraints, second.guidance, second.constraints) == ({}, [], {}, [])
    first.guidance["k"], first.constraints[:] = 1, [{"c": 1}]
    assert (second.guidance, second.constraints, AgentTeacherJson().guidance) == ({}, [], {})



def test_selectors_left_without_a_config_get_records_of_their_own():
    from nuvra_core.examples.local_run.selector import TeacherSelector
    from nuvra_core.orchestration.agent.batonhand import AgentOrchestrator

    first, second = AgentOrchestrator("a", TeacherSelector), AgentOrchestrator("b", TeacherSelector, config=None)
    assert first.get_config() is not second.get_config() and first.brainsetup is not second.brainsetup
    first.brainsetup.children.append("x")
    assert (first.get_name(), second.get_name(), second.brainsetup.children) == ("a", "b", [])


def test_the_version_is_the_distributions():
    from importlib.metadata import version

    import nuvra_core

    assert nuvra_core.__version__ == version("nuvra_core") and nuvra_core.__version__[0].isdigit()


def test_help_of_the_package_lists_only_modules_that_import():
    import pydoc

    import nuvra_core

    text = pydoc.render_doc(nuvra_core, renderer=pydoc.plaintext)
    listed = [line.split()[0] for line in text.split("PACKAGE CONTENTS\n")[1].split("\n\n")[0].splitlines()]
    assert listed and "libnuvra_runtime" not in " ".join(listed)
    failed = []
    for name in listed:
        try:
            importlib.import_module(f"nuvra_core.{name}")
        except ImportError as e:
            failed.append(f"{name}: {e}")
    assert failed == []
    assert f"VERSION\n    {nuvra_core.__version__}\n" in text
