import asyncio
import inspect
import pickle

import pydantic
import pytest

from nuvra_core.orchestration.perceptor.sightbody import PerceptorImpl
from nuvra_core.orchestration.perceptor.sightchoices import PerceptorOptions


class Depth(PerceptorImpl):
    async def compute(self, obs_spec, obs):
        return await super().compute(obs_spec, obs)

    def filtered_sensor_space(self, obs):
        return super().filtered_sensor_space(obs)


class Named(Depth):
    def __init__(self, name):
        self.name = name


@pytest.mark.parametrize(
    "impl, text", [(Depth(), "Depth"), (Named("speed"), "speed"), (Named(3), "3"), (Named(None), "None")]
)
def test_display_name(impl, text):
    assert str(impl) == repr(impl) == "Perceptor: " + text
    assert impl._get_name() == (impl.name if hasattr(impl, "name") else "Depth")


def test_both_hooks_are_abstract():
    assert PerceptorImpl.__abstractmethods__ == {"compute", "filtered_sensor_space"}
    assert inspect.iscoroutinefunction(PerceptorImpl.compute)

    class OnlyCompute(PerceptorImpl):
        async def compute(self, obs_spec, obs):
            return {}

    with pytest.raises(TypeError, match="filtered_sensor_space"):
        OnlyCompute()


def test_base_hooks_raise_not_implemented_without_message():
    impl = Depth()
    coroutine = impl.compute(None, {})
    with pytest.raises(NotImplementedError) as raised:
        asyncio.run(coroutine)
    assert raised.value.args == ()
    with pytest.raises(NotImplementedError) as raised:
        impl.filtered_sensor_space({})
    assert raised.value.args == ()


def test_state_copy_and_merge():
    impl = Depth()
    impl.a, impl.b = 1, [2]
    state = impl.__getstate__()
    assert state == {"a": 1, "b": [2]}
    state["a"] = 99
    assert impl.a == 1
    other = Depth()
    other.a, other.c = 0, "kept"
    other.__setstate__({"a": 5})
    assert (other.a, other.c) == (5, "kept")
    restored = pickle.loads(pickle.dumps(impl))
    assert type(restored) is Depth and restored.__dict__ == {"a": 1, "b": [2]}


def test_options_json_text():
    assert PerceptorOptions().model_dump_json() == '{"remote_address":null,"sensor_space":null,"action_space":null}'
    assert PerceptorOptions.model_validate_json("{}") == PerceptorOptions()
    assert PerceptorOptions.model_validate_json('{"sensor_space": "s", "extra": 1}').sensor_space == "s"
    options = PerceptorOptions(remote_address="http://a")
    assert options.model_copy(update={"remote_address": "/x"}).remote_address == "/x"
    options.remote_address = "/y"
    assert options.remote_address == "/y"


@pytest.mark.parametrize("text", ['{"remote_address": 3}', "[]", "not json"])
def test_options_refused(text):
    with pytest.raises(pydantic.ValidationError):
        PerceptorOptions.model_validate_json(text)
