"""What the teacher, controller and coach interfaces share: abstract coroutine hooks, argument checks, copies."""

import abc
import asyncio
import copy
import inspect
import pickle
from collections import OrderedDict

import pytest

from nuvra_core.orchestration.agent.helmbrain import AgentController
from nuvra_core.orchestration.agent.mentorbrain import AgentCoach
from nuvra_core.orchestration.agent.tutorbrain import AgentTeacher
from nuvra_core.orchestration.perceptor import PerceptorImpl

ABSTRACT = {
    AgentTeacher: ["compute_reward", "compute_success_criteria", "transform_action", "filtered_sensor_space"],
    AgentController: ["compute_action", "filtered_sensor_space", "compute_success_criteria", "compute_termination"],
    AgentCoach: ["compute_reward", "compute_success_criteria", "compute_termination"],
}
HOOKS = {
    AgentTeacher: ["compute_reward", "compute_action_mask", "compute_success_criteria", "compute_termination",
                   "transform_sensors", "transform_action", "filtered_sensor_space", "get_custom_action_space",
                   "reset", "is_compute_done"],
    AgentController: ["compute_action", "transform_sensors", "filtered_sensor_space", "compute_success_criteria",
                      "compute_termination"],
    AgentCoach: ["compute_reward", "compute_action_mask", "compute_success_criteria", "compute_termination",
                 "transform_action", "is_compute_done", "transform_sensors"],
}
# The hooks whose `transformed_sensors` must be exactly a dict, with their other arguments.
DICT_CHECKED = [
    (AgentTeacher, "compute_reward", (1, 0.0)), (AgentTeacher, "compute_action_mask", (1,)),
    (AgentTeacher, "compute_success_criteria", (1,)), (AgentTeacher, "compute_termination", (1,)),
    (AgentTeacher, "transform_action", (1,)),
    (AgentController, "compute_action", (1,)), (AgentController, "compute_success_criteria", (1,)),
    (AgentController, "compute_termination", (1,)),
    (AgentCoach, "compute_reward", (1, 0.0)), (AgentCoach, "compute_action_mask", (1,)),
    (AgentCoach, "compute_success_criteria", (1,)), (AgentCoach, "compute_termination", (1,)),
    (AgentCoach, "transform_action", (1,)),
]


def complete(base):
    """A subclass implementing exactly the abstract hooks, each awaiting the base version."""

    def forward(name):
        async def hook(self, *args):
            return await getattr(base, name)(self, *args)
        hook.__name__ = name
        return hook

    namespace = {name: forward(name) for name in ABSTRACT[base]}
    return type(f"My{base.__name__}", (base,), {"__module__": __name__, **namespace})


# Module globals, so instances pickle by reference.
MyAgentTeacher, MyAgentController, MyAgentCoach = (complete(base) for base in ABSTRACT)
COMPLETE = {AgentTeacher: MyAgentTeacher, AgentController: MyAgentController, AgentCoach: MyAgentCoach}


@pytest.mark.parametrize("base", ABSTRACT, ids=lambda c: c.__name__)
def test_hooks_are_coroutine_functions_marked_abstract(base):
    assert issubclass(base, abc.ABC)
    for name in HOOKS[base]:
        assert inspect.iscoroutinefunction(getattr(base, name)) and asyncio.iscoroutinefunction(getattr(base, name))
    marked = [name for name, value in vars(base).items() if getattr(value, "__isabstractmethod__", False)]
    assert marked == ABSTRACT[base]
    with pytest.raises(TypeError, match="abstract"):
        base()
    partial = type("Partial", (base,), {name: vars(COMPLETE[base])[name] for name in ABSTRACT[base][:-1]})
    with pytest.raises(TypeError, match=ABSTRACT[base][-1]):
        partial()


@pytest.mark.parametrize("base, name", [(b, n) for b, names in ABSTRACT.items() for n in names],
                         ids=lambda v: getattr(v, "__name__", v))
def test_abstract_base_hook_raises_its_text_when_awaited(base, name):
    instance = COMPLETE[base]()
    params = list(inspect.signature(getattr(base, name)).parameters)[1:]
    args = [{} if p == "transformed_sensors" else None for p in params]
    coroutine = getattr(instance, name)(*args)  # creating it raises nothing
    with pytest.raises(NotImplementedError) as caught:
        asyncio.run(coroutine)
    assert str(caught.value) == f"`{name}` method is not implemented"


@pytest.mark.parametrize("base, name, rest", DICT_CHECKED, ids=lambda v: getattr(v, "__name__", None))
@pytest.mark.parametrize("value, note", [(None, False), (OrderedDict(), True), ([], False)],
                         ids=["none", "dict-subclass", "list"])
def test_transformed_sensors_must_be_exactly_a_dict_at_the_call(base, name, rest, value, note):
    instance = COMPLETE[base]()
    with pytest.raises(TypeError, match="'transformed_sensors' must be dict") as caught:
        getattr(base, name)(instance, value, *rest)  # the base hook: overrides check what they like
    assert (getattr(caught.value, "__notes__", None) is not None) == note


@pytest.mark.parametrize("base", ABSTRACT, ids=lambda c: c.__name__)
def test_pickle_keeps_attributes_and_deepcopy_shares(base):
    instance = COMPLETE[base]()
    instance.extra = [1, 2]
    restored = pickle.loads(pickle.dumps(instance))
    assert restored is not instance and restored.extra == [1, 2] and vars(restored) == vars(instance)
    assert copy.deepcopy(instance) is instance and copy.deepcopy([instance])[0] is instance
    state = instance.__getstate__()
    assert state == vars(instance) and state is not vars(instance)
    instance.__setstate__({"added": 1})
    assert instance.added == 1 and instance.extra == [1, 2]


class SlottedTeacher(MyAgentTeacher):
    __slots__ = ("speed", "_SlottedTeacher__private", "unset")


class SlottedController(MyAgentController):
    __slots__ = ("speed", "_SlottedController__private", "unset")


class SlottedCoach(MyAgentCoach):
    __slots__ = ("speed", "_SlottedCoach__private", "unset")


class SlottedPerceptor(PerceptorImpl):
    __slots__ = ("speed", "_SlottedPerceptor__private", "unset")

    async def compute(self, obs_spec, obs):
        return obs

    def filtered_sensor_space(self, obs):
        return obs


COPIES = {"pickle": lambda x: pickle.loads(pickle.dumps(x)), "copy": copy.copy, "deepcopy": copy.deepcopy}


@pytest.mark.parametrize("kind", [SlottedTeacher, SlottedController, SlottedCoach, SlottedPerceptor],
                         ids=lambda c: c.__name__)
@pytest.mark.parametrize("way", COPIES.values(), ids=list(COPIES))
def test_slots_survive_pickling_and_copies(kind, way):
    instance = kind()
    instance.speed, instance.extra = [3], "in the dict"
    setattr(instance, f"_{kind.__name__}__private", "mangled")
    restored = way(instance)
    assert restored.speed == [3] and restored.extra == "in the dict"
    assert getattr(restored, f"_{kind.__name__}__private") == "mangled"
    assert not hasattr(restored, "unset")  # a slot never set stays unset


def test_a_state_without_slots_stays_the_attribute_map():
    instance = SlottedTeacher()
    assert instance.__getstate__() == vars(instance)
    instance.speed = 2
    assert instance.__getstate__() == (vars(instance), {"speed": 2})
    other = SlottedTeacher()
    other.__setstate__(({"more": 0}, {"speed": 5}))
    assert (other.more, other.speed) == (0, 5)


@pytest.mark.parametrize("base", [AgentTeacher, AgentCoach], ids=lambda c: c.__name__)
@pytest.mark.parametrize("name, shown", [(None, None), ("c1", "c1"), (3, "3")])
def test_text_form_is_teacher_and_name(base, name, shown):
    instance = COMPLETE[base]()
    if name is not None:
        instance.name = name
    assert str(instance) == repr(instance) == f"Teacher: {shown or type(instance).__name__}"


def test_name_errors_other_than_missing_propagate():
    class Broken(MyAgentTeacher):
        @property
        def name(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        Broken()._get_name()


@pytest.mark.parametrize("base", ABSTRACT, ids=lambda c: c.__name__)
def test_wrong_arguments_fail_at_the_call(base):
    instance = COMPLETE[base]()
    with pytest.raises(TypeError):
        base.compute_success_criteria(instance, {})
    with pytest.raises(TypeError):
        base.compute_success_criteria(instance, {}, 1, nope=2)
