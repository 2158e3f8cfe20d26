"""The utils modules against hostile arguments: interrupts pass, no error is half-raised, refusals
name the argument, and self-holding or very deep values are refused instead of crashing."""

import collections
import os
import types

import numpy as np
import pytest

import hostile  # tests/helpers/hostile.py

from nuvra_core import spaces
from nuvra_core.utils import (
    addonkit,
    coroutine,
    firstgenshim,
    logger,
    loopkit,
    needskit,
    probekit,
    shapekit,
    shapetool,
    unitkit,
    vetkit,
)
from nuvra_core.utils import docker as docker_util


class SameHash:
    """Keys that always collide, so a dict look-up has to call their __eq__, which raises."""

    def __init__(self, error):
        self.error = error

    def __hash__(self):
        return 1

    def __eq__(self, other):
        raise self.error("hostile __eq__")


class AbstractLooking:
    """A callable whose __isabstractmethod__ raises, as abc and inspect would meet it."""

    def __init__(self, error):
        self.error = error

    def __call__(self):
        return None

    @property
    def __isabstractmethod__(self):
        raise self.error("hostile __isabstractmethod__")


def sensors_answering(value):
    return [types.SimpleNamespace(has_lambda=lambda: value)]


def box():
    return spaces.Box(0, 1, shape=(2,))


# (id, the dunders that raise, call(obj) with the hostile object in place)
HOSTILE_CALLS = [
    ("shapetool.is_treated_as_condensed enabled", ("__bool__",),
     lambda o: shapetool.is_treated_as_condensed(box(), o)),
    ("shapetool.is_treated_as_condensed threshold", ("__index__",),
     lambda o: shapetool.is_treated_as_condensed(box(), True, o)),
    ("shapetool.convert_space_to_json threshold", ("__index__",),
     lambda o: shapetool.convert_space_to_json(box(), True, o)),
    ("shapetool.get_indices_for_shape element", ("__index__",), lambda o: shapetool.get_indices_for_shape([2, o])),
    ("shapetool.get_indices_for_shape shape", ("__iter__",), lambda o: shapetool.get_indices_for_shape(o)),
    ("shapekit.make_np_array", ("__len__", "__iter__", "__float__"), lambda o: shapekit.make_np_array([o, o])),
    ("shapekit.make_np_array entry", ("__float__",), lambda o: shapekit.make_np_array({"a": o})),
    ("shapekit.action_fits_mask action", ("__index__",),
     lambda o: shapekit.action_fits_mask(o, np.ones(3, np.int8), spaces.Discrete(3))),
    ("probekit.get_mapped_sensors has_lambda", ("__bool__",), lambda o: probekit.get_mapped_sensors(sensors_answering(o))),
    ("probekit.get_unmapped_sensors sensors", ("__iter__",), lambda o: probekit.get_unmapped_sensors(o)),
    ("needskit file_paths entry", ("__fspath__",), lambda o: needskit.generate_requirements_from_pyprojects([o])),
    ("needskit file_paths", ("__iter__",), lambda o: needskit.generate_requirements_from_pyprojects(o)),
    ("logger.prefixed id", ("__str__",), lambda o: logger.prefixed(o, "text")),
    ("logger.prefixed text", ("__str__",), lambda o: logger.prefixed("id", o)),
    ("loopkit.print_stdout", ("__str__",), lambda o: loopkit.print_stdout(o)),
    ("loopkit.is_async_func", ("__getattr__",), lambda o: loopkit.is_async_func(o)),
    ("coroutine.is_coroutine", ("__getattr__",), lambda o: coroutine.is_coroutine(o)),
    ("firstgenshim.rename_keys key", ("__str__",), lambda o: firstgenshim.rename_keys({o: 1, "b": 2}, {o: "b"})),
    ("unitkit.replace_placeholders_in_file name", ("__str__",),
     lambda o: unitkit.replace_placeholders_in_file(types.SimpleNamespace(name=o), None)),
]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit], ids=["KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("dunders, call", [row[1:] for row in HOSTILE_CALLS], ids=[row[0] for row in HOSTILE_CALLS])
def test_an_interrupt_in_a_dunder_leaves_the_call(dunders, call, error):
    obj = hostile.raising(*dunders, error=error)
    hostile.passes_through(lambda: call(obj), obj)


@pytest.mark.parametrize("dunders, call", [row[1:] for row in HOSTILE_CALLS], ids=[row[0] for row in HOSTILE_CALLS])
def test_an_ordinary_error_in_a_dunder_is_never_half_raised(dunders, call):
    obj = hostile.raising(*dunders, error=ValueError)
    left = hostile.no_half_raised(lambda: call(obj))
    if left is not None:
        hostile.assert_no_binding_text(left)


def sequence_raising_len(error):
    """A sequence (it has __getitem__) whose __len__ raises: NumPy itself reads that error as a ValueError."""
    base = type(hostile.raising("__len__", error=error))
    return type("HostileSequence", (base,), {"__getitem__": lambda self, i: 1.0})(error)


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_make_np_array_lets_an_interrupt_in_len_pass(error):
    obj = sequence_raising_len(error)
    hostile.passes_through(lambda: shapekit.make_np_array(obj), obj)


def test_make_np_array_leaves_an_ordinary_len_error_to_numpy():
    with pytest.raises(ValueError, match="setting an array element with a sequence"):
        shapekit.make_np_array(sequence_raising_len(ValueError))


# Calls whose native code meets the error of a C-API query (a key comparison, abc's marker).
QUERY_CALLS = [
    ("shapekit.combine_masks key comparison",
     lambda e: shapekit.combine_masks({SameHash(e): np.ones(2, np.int8)}, {SameHash(e): np.ones(2, np.int8)})),
    ("vetkit.get_abstract_methods marker", lambda e: vetkit.get_abstract_methods(type("C", (), {"f": AbstractLooking(e)}))),
]


@pytest.mark.parametrize("call", [row[1] for row in QUERY_CALLS], ids=[row[0] for row in QUERY_CALLS])
@pytest.mark.parametrize("error", [KeyboardInterrupt, ValueError])
def test_the_error_of_a_query_is_the_calls_error(call, error):
    with pytest.raises(error, match="hostile"):
        call(error)


# --- text and integers ---------------------------------------------------------------------

def text_calls(tmp_path):
    """(id, call, the argument its refusal names) for a lone surrogate in each text argument."""
    s = hostile.HOSTILE_TEXTS[0]
    folder = str(tmp_path)
    return [
        ("addonkit.inspect_plugin", lambda: addonkit.inspect_plugin(s), "path"),
        ("addonkit.parse_plugin_toml", lambda: addonkit.parse_plugin_toml(s), "path"),
        ("addonkit.validate_structure", lambda: addonkit.validate_structure(s), "path"),
        ("addonkit.load_from_path", lambda: addonkit.load_from_path(s), "path"),
        ("addonkit.get_root_dir", lambda: addonkit.get_root_dir(s), "path"),
        ("addonkit.package", lambda: addonkit.package(s), "path"),
        ("addonkit.get_toml", lambda: addonkit.get_toml(s), "path_to_toml"),
        ("addonkit.get_name", lambda: addonkit.get_name(s), "path_to_toml"),
        ("addonkit.load_cls_from_path cls_path", lambda: addonkit.load_cls_from_path(folder, s + ":C"), "cls_path"),
        ("addonkit.load_cls_from_path path", lambda: addonkit.load_cls_from_path(s, "m:C"), "path"),
        ("addonkit.python_install_package", lambda: addonkit.python_install_package(s), "package_name"),
        ("addonkit.load_from_url", lambda: addonkit.load_from_url("https://h/" + s + ".tar.gz"), "url"),
        ("addonkit.load_from_file", lambda: addonkit.load_from_file(s), "tar_gz_path"),
        ("addonkit.create_venv_and_install", lambda: addonkit.create_venv_and_install([], s), "module_name"),
        ("unitkit.scaffold name", lambda: unitkit.scaffold(s, "d", folder), "name"),
        ("unitkit.scaffold description", lambda: unitkit.scaffold("a", s, folder), "description"),
        ("unitkit.scaffold location", lambda: unitkit.scaffold("a", "d", s), "location"),
        ("docker.split_image_reference", lambda: docker_util.split_image_reference(s), "reference"),
        ("docker.image_reference image", lambda: docker_util.image_reference(s), "image"),
        ("docker.image_reference tag", lambda: docker_util.image_reference("img", s), "tag"),
        ("docker.construct_moniker host", lambda: docker_util.construct_moniker(host=s), "host"),
        ("docker.construct_moniker password", lambda: docker_util.construct_moniker(user="u", password=s), "password"),
        ("needskit file_paths", lambda: needskit.generate_requirements_from_pyprojects([s]), "file_paths"),
        ("shapetool.convert_space_to_json key", lambda: shapetool.convert_space_to_json(spaces.Dict({s: box()})),
         "space"),
    ]


TEXT_IDS = [row[0] for row in text_calls("/")]


@pytest.mark.parametrize("index", range(len(TEXT_IDS)), ids=TEXT_IDS)
def test_a_lone_surrogate_is_refused_naming_the_argument(tmp_path, index):
    _, call, argument = text_calls(tmp_path)[index]
    with pytest.raises(UnicodeEncodeError) as caught:
        call()
    hostile.assert_names(caught.value, argument)
    assert list(tmp_path.iterdir()) == []  # refused before anything was made


@pytest.mark.parametrize("value", hostile.HOSTILE_INTS)
@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda v: shapetool.get_indices_for_shape([v]), "shape"),
        (lambda v: shapetool.is_treated_as_condensed(box(), True, v), "condensed_threshold"),
        (lambda v: shapekit.action_fits_mask(v, np.ones(3, np.int8), spaces.Discrete(3)), "action"),
        (lambda v: shapekit.compute_orchestrator_action_mask(
            v, types.SimpleNamespace(get_children=lambda: [1, 2], is_fixed_order=lambda: True)), "previous_action"),
    ],
    ids=["get_indices_for_shape", "is_treated_as_condensed", "action_fits_mask", "compute_orchestrator_action_mask"],
)
def test_an_integer_beyond_64_bits_is_refused_naming_the_argument(call, argument, value):
    with pytest.raises(OverflowError) as caught:
        call(value)
    hostile.assert_names(caught.value, argument)


def test_an_int_subclass_whose_index_raises_is_read_as_python_reads_it():
    # range() and operator.index take an int subclass's own value without calling __index__.
    value = hostile.index_raising_int(2)
    assert shapetool.get_indices_for_shape([value]) == ["[0]", "[1]"]
    assert shapetool.is_treated_as_condensed(box(), True, value) is False


def test_log_text_replaces_what_utf8_cannot_carry():
    assert logger.prefixed("a\ud800", "b\udcff") == "[a\ufffd] b\ufffd"


def test_start_container_refuses_unencodable_environment_before_running(docker_engine):
    with pytest.raises(UnicodeEncodeError) as caught:
        docker_util.start_container("img", env_vars={"NAME": "\ud800"})
    hostile.assert_names(caught.value, "env_vars")
    assert docker_engine.requests == []  # refused before the engine was asked anything


# --- the caller's file descriptors stay the caller's ------------------------------------------

@pytest.mark.parametrize("entry", [0, 3, True, 2.5, None, object()], ids=["0", "3", "True", "2.5", "None", "object"])
def test_file_paths_other_than_paths_are_a_type_error(entry):
    with pytest.raises(TypeError) as caught:
        needskit.generate_requirements_from_pyprojects([entry])
    hostile.assert_names(caught.value, "file_paths")


def test_an_open_descriptor_among_file_paths_is_left_open():
    read, write = os.pipe()
    try:
        with pytest.raises(TypeError):
            needskit.generate_requirements_from_pyprojects([read])
        os.fstat(read)  # still open
        os.write(write, b"x")
        assert os.read(read, 1) == b"x"
    finally:
        os.close(read)
        os.close(write)


def test_path_like_file_paths_are_read(tmp_path):
    toml = tmp_path / "pyproject.toml"
    toml.write_text('[project]\nname = "p"\ndependencies = ["redis"]\n')
    assert needskit.generate_requirements_from_pyprojects([toml, os.fsencode(toml)]) == ["redis"]


# --- self-holding and very deep values, each in a child process ------------------------------

OD_SHAPES = {
    "ordered dict holding itself": "value = collections.OrderedDict(); value['self'] = value",
    "deep ordered dict": (
        "value = collections.OrderedDict()\n"
        "for _ in range(100_000):\n    value = collections.OrderedDict(k=value)"
    ),
}

DICT_SHAPES = {k: v for k, v in hostile.SHAPES.items() if "dict" in k}
NESTING = ("ValueError", "nested deeper than 100 levels")  # the kit's nesting bound
RECURSION = ("RecursionError", "maximum recursion depth exceeded")  # Python's, as the Python form meets

# (the walk, the shapes, the refusal): the kit's walks stop at its nesting bound; the OrderedDict
# conversion, a classmethod that recurses through itself, stops where Python's recursion does.
WALKS = [
    (name, shape, call, refusal)
    for call, shapes, refusal in [
        ("shapekit.flatten_object_numpy(value)", hostile.SHAPES, NESTING),
        ("shapekit.make_np_array(value)", DICT_SHAPES, NESTING),
        ("shapekit.combine_masks(value, value)", DICT_SHAPES, NESTING),
        ("rankedbag.OrderedAttrDict(value)", OD_SHAPES, RECURSION),
        ("rankedbag.OrderedAttrDict.from_ordered_dict(value)", OD_SHAPES, RECURSION),
    ]
    for name, shape in shapes.items()
]


@pytest.mark.parametrize("shape, call, refusal", [w[1:] for w in WALKS], ids=[f"{w[2]} {w[0]}" for w in WALKS])
def test_a_value_holding_itself_or_nested_too_deep_is_refused(shape, call, refusal):
    result = hostile.in_child(
        "import collections\n"
        "from nuvra_core.utils import rankedbag, shapekit\n"
        f"{shape}\n"
        "try:\n"
        f"    {call}\n"
        "except (ValueError, RecursionError) as e:\n"
        "    print('refused:', type(e).__name__, e)\n"
    )
    hostile.assert_no_signal(result)
    assert result.returncode == 0, result.stderr[-2000:]
    kind, text = refusal
    assert f"refused: {kind}" in result.stdout and text in result.stdout, result.stdout


def test_nesting_within_the_bound_still_flattens():
    value = [1.0]
    for _ in range(50):
        value = [value, {"k": (2,)}]
    assert shapekit.flatten_object_numpy(value).shape == (51,)
    od = collections.OrderedDict(a=1)
    for _ in range(150):  # past the kit's bound, well within Python's recursion limit
        od = collections.OrderedDict(inner=od)
    from nuvra_core.utils import rankedbag

    converted = rankedbag.OrderedAttrDict(od)
    for _ in range(150):
        converted = converted.inner
    assert converted.a == 1
