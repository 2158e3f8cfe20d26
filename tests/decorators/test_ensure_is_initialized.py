import asyncio
import inspect
import pickle

import pytest

import nuvra_core.decorators.ensure_is_initialized as guards
from nuvra_core.decorators.ensure_is_initialized import ensure_cls_is_initialized, ensure_is_initialized


class Base:
    def loop(self):
        return "base loop"


class Service(Base):
    """Readied by init(); its public operations are guarded below."""

    def __init__(self, name="svc"):
        self.name = name
        self.calls = []

    async def init(self):
        self._is_initialized = True

    def is_initialized(self):
        return getattr(self, "_is_initialized", False)

    def get_name(self):
        return self.name

    def work(self, x, *, scale=2):
        """Scales x."""
        self.calls.append(x)
        return x * scale

    async def step(self, x):
        await asyncio.sleep(0)
        return x + 1

    @staticmethod
    def helper(x):
        return -x

    @classmethod
    def make(cls):
        return cls("made")

    @property
    def label(self):
        return self.name.upper()

    def _private(self):
        return "private"


Guarded = ensure_cls_is_initialized(Service, exclude=["get_name"])


def test_module_and_function_keep_their_own_names():
    assert guards.__name__ == "nuvra_core.decorators.ensure_is_initialized"
    import nuvra_core.decorators as package

    assert package.ensure_is_initialized is guards


def test_the_class_decorator_guards_own_public_operations_only():
    svc = Guarded()
    with pytest.raises(RuntimeError, match=r"^Service 'svc' is not initialized: await init\(\) before work\(\)$"):
        svc.work(3)
    with pytest.raises(RuntimeError, match="before step"):
        asyncio.run(svc.step(1))
    assert svc.calls == []
    # Construction, init, is_initialized, excluded, inherited, static, class and private operations always run.
    assert svc.get_name() == "svc" and svc.loop() == "base loop" and svc.helper(2) == -2
    assert Guarded.make().name == "made" and svc.label == "SVC" and svc._private() == "private"
    assert svc.is_initialized() is False
    asyncio.run(svc.init())
    assert svc.is_initialized() is True
    assert svc.work(3, scale=3) == 9 and asyncio.run(svc.step(1)) == 2


def test_wrappers_keep_name_signature_and_coroutine_kind():
    assert Guarded is Service
    work = Service.__dict__["work"]
    assert work.__name__ == "work" and work.__qualname__ == "Service.work" and work.__doc__ == "Scales x."
    assert str(inspect.signature(work)) == "(self, x, *, scale=2)"
    assert inspect.iscoroutinefunction(Service.step) and not inspect.iscoroutinefunction(Service.work)
    assert str(inspect.signature(Guarded().step)) == "(x)"


def test_the_flag_is_read_by_its_truth_at_each_call():
    @ensure_is_initialized
    def read(obj):
        return "read"

    class Plain:
        pass

    obj = Plain()
    for flag, allowed in [(0, False), ([], False), (1, True), ("yes", True), (None, False)]:
        obj._is_initialized = flag
        if allowed:
            assert read(obj) == "read"
        else:
            with pytest.raises(RuntimeError, match=r"^Plain is not initialized"):
                read(obj)


def test_the_kit_error_kind_and_pickled_instances():
    from nuvra_core import NuvraError

    svc = Guarded("p")
    with pytest.raises(NuvraError):
        svc.work(1)
    asyncio.run(svc.init())
    again = pickle.loads(pickle.dumps(svc))
    assert again.work(2) == 4


def test_used_with_only_the_exclusion_list():
    @ensure_cls_is_initialized(exclude=("ping",))
    class Probe:
        def ping(self):
            return "pong"

        def read(self):
            return "value"

    probe = Probe()
    assert probe.ping() == "pong"
    with pytest.raises(RuntimeError):
        probe.read()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ensure_is_initialized(5), "ensure_is_initialized() argument 'func' must be callable, not int"),
        (lambda: ensure_cls_is_initialized(5), "ensure_cls_is_initialized() argument 'cls' must be a class, not int"),
        (lambda: ensure_cls_is_initialized(Base, exclude="loop"),
         "ensure_cls_is_initialized() argument 'exclude' must be a list of names or None, not str"),
        (lambda: ensure_is_initialized(lambda *a: a)(), "<lambda>() is guarded by ensure_is_initialized"),
    ],
)
def test_bad_arguments(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value).startswith(message)


def test_guarded_operations_pickle_by_reference():
    work = Service.__dict__["work"]
    assert pickle.loads(pickle.dumps(work)) is work
