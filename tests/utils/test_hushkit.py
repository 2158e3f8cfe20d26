import logging
import subprocess
import sys
import warnings

import pytest

from nuvra_core.utils import hushkit

DEPRECATION = "ray.rllib.utils.deprecation"
FIRST = "`DirectStepOptimizer` has been deprecated"


@pytest.fixture
def isolated(monkeypatch):
    """Restores the loggers' filters and the warning filters that a test's apply() installs."""
    names = list(hushkit.filter_warnings) + ["user.extra"]
    saved = {name: list(logging.getLogger(name).filters) for name in names}
    for name in names:  # other modules apply the filters when they load; start each test without them
        logging.getLogger(name).filters[:] = []
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        yield shown
    for name, filters in saved.items():
        logging.getLogger(name).filters[:] = filters


def passes(logger_name, msg, *args):
    logger = logging.getLogger(logger_name)
    return logger.filter(logging.LogRecord(logger_name, logging.WARNING, __file__, 1, msg, args, None))


def test_table_shape():
    assert list(hushkit.filter_warnings) == [
        DEPRECATION, "ray.rllib.algorithms.algorithm_config", "ray.tune.utils.util", "ray._private.worker",
        "ray.tune.trainable.trainable",
    ]
    assert [len(v) for v in hushkit.filter_warnings.values()] == [14, 2, 2, 1, 1]
    last = hushkit.filter_warnings[DEPRECATION][13]
    assert last.startswith("`AlgorithmConfig.env_task_fn` has been deprecated. The `env_task_fn` API is not supported")
    assert last.endswith(" This will raise an error in the future!")


def test_nothing_is_installed_on_import():
    code = (
        "import logging\n"
        "from nuvra_core.utils import hushkit\n"
        "print(len(logging.getLogger('ray.tune.utils.util').filters))\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout == "0\n"


@pytest.mark.parametrize(
    "logger_name, msg, args, kept",
    [
        (DEPRECATION, FIRST, (), False),
        (DEPRECATION, "WARNING: " + FIRST + " and more", (), False),
        (DEPRECATION, FIRST.lower(), (), True),
        (DEPRECATION, "something else entirely", (), True),
        (DEPRECATION, "`%s` has been deprecated", ("DirectStepOptimizer",), False),
        (DEPRECATION + ".child", FIRST, (), True),
        ("ray.rllib.utils", FIRST, (), True),
        ("ray.tune.utils.util", "Started a local Ray instance", (), True),
        ("ray._private.worker", "Started a local Ray instance at 127.0.0.1", (), False),
        ("ray.tune.utils.util", "Install psutil to monitor system performance.", (), False),
    ],
    ids=["exact", "inside", "other-case", "unlisted", "after-substitution", "child-logger", "parent-logger",
         "other-entry", "worker", "tune-util"],
)
def test_log_records(isolated, logger_name, msg, args, kept):
    hushkit.apply()
    assert bool(passes(logger_name, msg, *args)) is kept


@pytest.mark.parametrize(
    "category, module, shown",
    [
        (DeprecationWarning, "mine", False),
        (UserWarning, "sklearn.base", False),
        (UserWarning, "gymnasium.spaces.box", False),
        (UserWarning, "mine", True),
        (RuntimeWarning, "numpy.core", False),
        (RuntimeWarning, "mine", True),
        (FutureWarning, "ray.tune", False),
        (UserWarning, "raylet_of_mine", False),
    ],
)
def test_warnings(isolated, category, module, shown):
    hushkit.apply()
    warnings.warn_explicit("a notice", category, "file.py", 1, module=module)
    # Only this test's notice: the recorder also catches what the collector or a thread of an
    # earlier test happens to warn meanwhile (an unclosed socket's ResourceWarning).
    assert len([w for w in isolated if str(w.message) == "a notice"]) == (1 if shown else 0)


def test_earlier_error_filter_is_overridden_and_a_later_one_is_not(isolated):
    warnings.simplefilter("error", DeprecationWarning)
    hushkit.apply()
    warnings.warn_explicit("old", DeprecationWarning, "f.py", 1, module="mine")
    warnings.simplefilter("error", DeprecationWarning)
    with pytest.raises(DeprecationWarning):
        warnings.warn_explicit("old", DeprecationWarning, "f.py", 1, module="mine")


def test_apply_twice(isolated):
    hushkit.apply()
    hushkit.apply()
    filters = [f for f in logging.getLogger(DEPRECATION).filters if type(f).__name__ == "DeprecationFilter"]
    assert len(filters) == 2 and type(filters[0]) is not type(filters[1])
    ignores = [f for f in warnings.filters if f[0] == "ignore" and f[2] is DeprecationWarning and f[1] is None]
    assert len(ignores) == 1
    assert not passes(DEPRECATION, FIRST)


def test_table_is_read_when_applied_and_lists_are_shared(isolated, monkeypatch):
    monkeypatch.setitem(hushkit.filter_warnings, "user.extra", ["noisy line"])
    hushkit.apply()
    assert not passes("user.extra", "a noisy line here")
    texts = hushkit.filter_warnings["ray.tune.utils.util"]
    texts.append("late text")
    try:
        assert not passes("ray.tune.utils.util", "a late text")
    finally:
        texts.remove("late text")
