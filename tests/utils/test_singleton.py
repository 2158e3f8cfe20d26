import threading
import time

import pytest

from nuvra_core.utils.singleton import SingletonMeta


@pytest.fixture
def service_cls():
    class Service(metaclass=SingletonMeta):
        built = 0

        def __init__(self, name="first"):
            type(self).built += 1
            self.name = name

    yield Service
    SingletonMeta.remove_instance(Service)


def test_second_call_returns_first_instance_and_ignores_arguments(service_cls):
    a = service_cls("a")
    b = service_cls("b")
    assert a is b
    assert a.name == "a"
    assert service_cls.built == 1


def test_subclass_has_its_own_instance(service_cls):
    class Child(service_cls):
        pass

    try:
        assert Child() is not service_cls()
        assert Child() is Child()
    finally:
        SingletonMeta.remove_instance(Child)


@pytest.mark.parametrize("remove", [SingletonMeta.remove_instance, None], ids=["on-metaclass", "through-class"])
def test_remove_instance_makes_next_call_construct_anew(service_cls, remove):
    old = service_cls("old")
    (remove or service_cls.remove_instance)(service_cls)
    new = service_cls("new")
    assert new is not old
    assert (old.name, new.name) == ("old", "new")


def test_remove_instance_of_unknown_class_does_nothing(service_cls):
    assert SingletonMeta.remove_instance(service_cls) is None
    with pytest.raises(TypeError):
        SingletonMeta.remove_instance()
    with pytest.raises(TypeError):
        SingletonMeta.remove_instance(service_cls, service_cls)


def test_failing_construction_stores_nothing_and_releases_the_lock():
    class Flaky(metaclass=SingletonMeta):
        calls = 0

        def __init__(self):
            type(self).calls += 1
            if type(self).calls == 1:
                raise ValueError("boom")

    with pytest.raises(ValueError, match="boom"):
        Flaky()
    assert Flaky() is Flaky()
    assert Flaky.calls == 2
    SingletonMeta.remove_instance(Flaky)


def test_singleton_built_inside_another_constructor_does_not_deadlock():
    class Inner(metaclass=SingletonMeta):
        pass

    class Outer(metaclass=SingletonMeta):
        def __init__(self):
            self.inner = Inner()

    done = []
    worker = threading.Thread(target=lambda: done.append(Outer()), daemon=True)
    worker.start()
    worker.join(5)
    assert done and done[0].inner is Inner()
    SingletonMeta.remove_instance(Outer)
    SingletonMeta.remove_instance(Inner)


def test_concurrent_first_calls_construct_once():
    class Slow(metaclass=SingletonMeta):
        built = 0

        def __init__(self):
            time.sleep(0.05)
            type(self).built += 1

    barrier = threading.Barrier(8)
    seen = []

    def call():
        barrier.wait()
        seen.append(Slow())

    threads = [threading.Thread(target=call) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert Slow.built == 1
    assert all(s is seen[0] for s in seen)
    SingletonMeta.remove_instance(Slow)
