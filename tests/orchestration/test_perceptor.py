import asyncio
import copy
import logging
import textwrap

import pytest

from nuvra_core.orchestration.perceptor import Perceptor, PerceptorImpl, PerceptorOptions, PerceptorSchema
from nuvra_core.singletons.telemetry import telemetry


class Depth(PerceptorImpl):
    async def compute(self, obs_spec, obs):
        await asyncio.sleep(0)
        return {"depth": obs["z"] * 2, "spec": obs_spec}

    def filtered_sensor_space(self, obs):
        return obs


@pytest.fixture
def events(monkeypatch):
    seen = []
    monkeypatch.setattr(telemetry, "track", lambda name, properties: seen.append((name, properties)))
    return seen


@pytest.fixture
def plugin_folder(tmp_path):
    """A real plug-in folder, loaded through the plug-in loader."""
    root = tmp_path / "depth_plugin"
    (root / "depthmod").mkdir(parents=True)
    (root / "pyproject.toml").write_text(textwrap.dedent("""\
        [project]
        name = "depth-plugin"
        version = "0.1.0"
        dependencies = []

        [nuvra]
        type = "perceptor"
        entrypoint = "depthmod.main:PluginDepth"
        """))
    (root / "depthmod" / "__init__.py").write_text("")
    (root / "depthmod" / "main.py").write_text(textwrap.dedent("""\
        from nuvra_core.orchestration.perceptor import PerceptorImpl

        class PluginDepth(PerceptorImpl):
            async def compute(self, obs_spec, obs):
                return {"plugin_depth": obs["z"] + 1}

            def filtered_sensor_space(self, obs):
                return obs
        """))
    return str(root)


def run(coroutine):
    return asyncio.run(coroutine)


def test_construction_sets_attributes_and_sends_one_event(events):
    p = Perceptor("depth", Depth, "how deep")
    assert (p.name, p.description, p.impl_cls, p.impl_cls_instance, p.impl_cls_module, p.json_impl, p.deps) == (
        "depth", "how deep", Depth, None, None, None, [])
    assert p.config == PerceptorOptions() and p.config is not Perceptor("other", Depth).config
    assert len(p.id) == 36 and p.get_name() == "depth" and str(p) == repr(p) == "Perceptor: depth"
    assert events[0] == ("perceptor_created", {"id": p.id, "name": "depth", "description": "how deep"})
    assert len(events) == 2


@pytest.mark.parametrize(
    "args, message",
    [
        (("", Depth, 3), "'description' must be str or None, not int"),
        ((None, Depth), "'perceptor_name' must be str, not NoneType"),
    ],
)
def test_construction_refusals(events, args, message):
    with pytest.raises(TypeError, match=message):
        Perceptor(*args)
    assert events == []


@pytest.mark.parametrize(
    "address, remote",
    [(None, False), ("http", True), ("https://x", True), ("HTTP://x", False), ("/folder", False), ("", False)],
)
def test_is_remote(address, remote):
    assert Perceptor("p", Depth, config=PerceptorOptions(remote_address=address)).is_remote() is remote


def test_local_class_perceives_on_a_real_loop_and_resets(caplog):
    p = Perceptor("depth", Depth)

    async def scenario():
        with pytest.raises(RuntimeError, match="not initialized"):
            await p.perceive("spec", {"z": 1})
        await p.init()
        first = await p.perceive("spec", {"z": 2})
        instance = p.impl_cls_instance
        await p.perceive("spec", {"z": 3})
        same = p.impl_cls_instance is instance
        fresh = await p.reset()
        return first, same, fresh, instance

    with caplog.at_level(logging.INFO, logger="nuvra_core.orchestration.perceptor.perceptor"):
        first, same, fresh, instance = run(scenario())
    assert first == {"depth": 4, "spec": "spec"} and same
    assert isinstance(fresh, Depth) and fresh is not instance and p.impl_cls_instance is fresh
    assert "Initializing perceptor 'depth' (is_remote=False)" in caplog.messages


def test_reset_without_instance_and_concurrent_perceptions_share_one():
    p = Perceptor("depth", Depth)

    async def scenario():
        made = await p.reset()
        await p.init()
        await asyncio.gather(*(p.perceive(None, {"z": i}) for i in range(5)))
        return made

    assert run(scenario()) is p.impl_cls_instance


def test_plugin_folder_named_by_options_replaces_the_class(plugin_folder):
    p = Perceptor("depth", Depth, config=PerceptorOptions(remote_address=plugin_folder))

    async def scenario():
        await p.init()
        return await p.perceive(None, {"z": 1})

    assert run(scenario()) == {"plugin_depth": 2}
    assert p.impl_cls.__name__ == "PluginDepth" and p.impl_cls_module.__name__ == "depthmod.main"
    assert p.deps == [] and not p.is_remote() and p._is_initialized


def test_invalid_plugin_folder_leaves_perceptor_uninitialised(tmp_path):
    p = Perceptor("depth", Depth, config=PerceptorOptions(remote_address=str(tmp_path)))
    with pytest.raises(Exception, match="^Invalid plugin structure, could not initialize, errors: "):
        run(p.init())
    assert p.impl_cls == str(tmp_path) and not getattr(p, "_is_initialized", False)


def test_empty_remote_address_is_absent():
    # Once loaded as the current folder as if it were a plug-in.
    empty = Perceptor("e", Depth, config=PerceptorOptions(remote_address=""))
    run(empty.init())
    assert empty.impl_cls is Depth and not empty.is_remote() and empty._is_initialized


def test_plugin_loading_leaves_the_loop_running(plugin_folder, monkeypatch):
    from nuvra_core.utils import addonkit

    real = addonkit.load_from_path
    started, ticks = [], []

    def slow_load(path):
        started.append(True)
        import time
        time.sleep(0.3)  # stands for pip installing the plug-in's requirements
        return real(path)

    monkeypatch.setattr(addonkit, "load_from_path", slow_load)
    p = Perceptor("depth", Depth, config=PerceptorOptions(remote_address=plugin_folder))

    async def ticker():
        while not started or not p.__dict__.get("_is_initialized"):
            ticks.append(1)
            await asyncio.sleep(0.01)

    async def scenario():
        await asyncio.gather(p.init(), ticker())

    run(scenario())
    assert p.impl_cls.__name__ == "PluginDepth" and len(ticks) >= 10


def test_http_text_without_remote_address():
    p = Perceptor("r", "http://host:9000")
    run(p.init())
    assert not p.is_remote() and p.impl_cls == "http://host:9000" and p.deps == []
    with pytest.raises(TypeError, match="not callable"):
        run(p.perceive(None, {}))
    assert p.impl_cls_instance is None


def test_remote_perceptor_keeps_its_address():
    p = Perceptor("r", Depth, config=PerceptorOptions(remote_address="https://remote"))
    run(p.init())
    assert p.is_remote() and p.get_impl_cls() == "https://remote"
    assert p.to_json()["impl"] == {"url": "https://remote"}


def test_reading_an_address_object(events):
    data = {"name": "r", "description": None, "impl": {"url": "http://remote", "extra": 1}, "config": "{}"}
    p = Perceptor.from_json(data)
    assert p.is_remote() and p.get_impl_cls() == "http://remote" and p.description is None
    assert p.json_impl is data["impl"] and p.impl is data["impl"]
    written = p.to_json()
    assert written["impl"] == data["impl"] and isinstance(written["config"], str)
    assert '"remote_address":"http://remote"' in written["config"]
    assert list(written) == ["name", "description", "impl", "config"]
    assert [e[0] for e in events] == ["perceptor_created"]


def test_folder_url_with_http_options(plugin_folder):
    data = {"name": "f", "impl": {"url": plugin_folder}, "config": '{"remote_address": "http://elsewhere"}'}
    p = PerceptorSchema.from_json(data)
    assert p.is_remote() and p.description == ""
    run(p.init())
    assert p.impl_cls == "http://elsewhere"


def test_folder_url_loads_on_init(plugin_folder):
    p = Perceptor.from_json({"name": "f", "impl": {"url": plugin_folder}})
    assert not p.is_remote() and p.config == PerceptorOptions()
    run(p.init())
    assert run(p.perceive(None, {"z": 4})) == {"plugin_depth": 5}
    assert p.to_json()["impl"] == {"url": plugin_folder}


@pytest.mark.parametrize(
    "data, error",
    [
        ("{}", TypeError),
        ({"name": None, "impl": {"url": "http://x"}}, TypeError),
        ({"impl": {"url": "http://x"}, "config": {"remote_address": None}}, Exception),
        ({"impl": {"url": "http://x"}, "config": "[]"}, Exception),
        ({"impl": ["url"]}, AttributeError),
        ({"impl": {"url": 3}}, AttributeError),
    ],
    ids=["text", "null-name", "config-object", "config-not-object", "impl-list", "url-number"],
)
def test_reading_refusals(data, error):
    with pytest.raises(error):
        Perceptor.from_json(data)


def test_missing_name_reads_as_empty():
    assert Perceptor.from_json({"impl": {"url": "http://x"}}).name == ""


def test_deep_copy_shares_the_perceptor():
    p = Perceptor("d", Depth)
    assert copy.deepcopy(p) is p and copy.deepcopy({"p": [p]})["p"][0] is p


class TestClassByValue:
    @pytest.fixture(autouse=True)
    def serialization(self):
        pytest.importorskip("nuvra_core.networking.textpacker", reason="class records have not landed yet")

    def test_round_trip(self):
        p = Perceptor("depth", Depth)
        data = p.to_json()
        assert list(data["impl"]) == ["cls_name", "cls_module", "cls_src", "cls_deps", "cls_python"]
        back = Perceptor.from_json(data)
        assert back.impl_cls.__name__ == "Depth" and back.to_json()["impl"] == back.json_impl == data["impl"]
        run(back.init())
        assert run(back.perceive(None, {"z": 1}))["depth"] == 2

    def test_missing_impl_fails_in_the_deserializer(self):
        with pytest.raises(ValueError, match="no name was found"):
            Perceptor.from_json({"name": "x"})
