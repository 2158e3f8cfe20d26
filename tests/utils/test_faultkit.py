import asyncio

import pytest

from nuvra_core.utils.faultkit import get_exception_details


class PluginError(Exception):
    pass


_HANDLED = object()


def details_of(exc, given=_HANDLED):
    try:
        raise exc
    except BaseException as e:
        return get_exception_details(e if given is _HANDLED else given)


@pytest.mark.parametrize(
    "exc, error_type, message, last_line",
    [
        (ValueError("bad value"), "ValueError", "bad value", "ValueError: bad value"),
        (PluginError("broken"), "PluginError", "broken", f"{__name__}.PluginError: broken"),
        (KeyError(), "KeyError", "", "KeyError"),
    ],
)
def test_details_of_the_handled_exception(exc, error_type, message, last_line):
    got_type, got_message, trace = details_of(exc)
    assert (got_type, got_message) == (error_type, message)
    assert trace.startswith("Traceback (most recent call last):\n")
    assert trace.endswith("\n") and trace.splitlines()[-1] == last_line


def test_message_comes_from_the_given_object_and_the_rest_from_the_handled_one():
    error_type, message, trace = details_of(ValueError("handled"), given=RuntimeError("given"))
    assert (error_type, message) == ("ValueError", "given")
    assert trace.splitlines()[-1] == "ValueError: handled"


def test_chained_exceptions_are_in_the_trace_first():
    try:
        try:
            raise KeyError("first")
        except KeyError as inner:
            raise ValueError("second") from inner
    except ValueError as e:
        _, _, trace = get_exception_details(e)
    first, linking, second = trace.partition("The above exception was the direct cause of the following exception:")
    assert "KeyError: 'first'" in first and "ValueError: second" in second


def test_outside_a_handler_raises_attribute_error():
    with pytest.raises(AttributeError):
        get_exception_details(ValueError("x"))


@pytest.mark.parametrize(
    "value",
    [None, "text", 3, KeyboardInterrupt(), SystemExit(), asyncio.CancelledError()],
    ids=["none", "str", "int", "interrupt", "exit", "cancelled"],
)
def test_non_exceptions_are_refused(value):
    with pytest.raises(TypeError, match=r"argument 'e' must be Exception, not "):
        details_of(ValueError("x"), given=value)
