import json
import pickle

import pytest

from nuvra_core import NuvraError
from nuvra_core.networking.exception import NuvraException



def get_nuvra_version_all():
    from nuvra_core.utils.debug import get_nuvra_version_all

    return get_nuvra_version_all()


VERSIONS = ["1.0", "1.1", "1.2", "1.3", "1.4"]


@pytest.fixture(autouse=True)
def no_image_tag(monkeypatch):
    monkeypatch.delenv("NUVRA_VERSION", raising=False)


def make(**extra):
    return NuvraException("ValueError", "bad value", "Traceback...\n  line", **extra)


def test_defaults_come_from_the_local_side():
    record = make()
    assert record.nuvra_version == get_nuvra_version_all() and len(record.nuvra_version) == 5
    assert (record.server_type, record.image_version) == ("Sim Server", "unknown")
    assert record.args == ("ValueError", "bad value", "Traceback...\n  line", record.nuvra_version, "Sim Server", "unknown")
    assert isinstance(record, Exception) and isinstance(record, NuvraError)


def test_local_image_tag_is_read_and_trimmed(monkeypatch):
    monkeypatch.setenv("NUVRA_VERSION", "  2026.1 ")
    assert make().image_version == "2026.1"
    monkeypatch.setenv("NUVRA_VERSION", "   ")
    assert make().image_version == "unknown"


@pytest.mark.parametrize("given", ["", [], None, False])
def test_empty_version_sets_are_replaced(given):
    assert make(nuvra_version=given).nuvra_version == get_nuvra_version_all()


@pytest.mark.parametrize("given", ["1.0", VERSIONS, ("a",)])
def test_given_version_sets_are_kept(given):
    assert make(nuvra_version=given).nuvra_version is given


def test_empty_image_tag_stays_empty():
    assert make(image_version="").image_version == ""


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"server_type": 1}, "argument 'server_type' must be str, not int"),
        ({"image_version": 2.0}, "argument 'image_version' must be str or None, not float"),
    ],
)
def test_argument_types(kwargs, message):
    with pytest.raises(TypeError, match=message):
        make(**kwargs)


def test_message_attribute_is_taken():
    class Carrier:
        message = "inner text"

    assert NuvraException("X", Carrier(), "").error_message == "inner text"


def test_dictionary_form_has_five_keys_in_order():
    record = make(nuvra_version=VERSIONS, server_type="Agent Server", image_version="v9")
    assert list(record.to_json().items()) == [
        ("nuvra_version", VERSIONS),
        ("image_version", "v9"),
        ("error_type", "ValueError"),
        ("error_message", "bad value"),
        ("stack_trace", "Traceback...\n  line"),
    ]


def test_json_round_trip_drops_the_server_type():
    record = make(nuvra_version=VERSIONS, server_type="Agent Server", image_version="v9")
    text = json.dumps(record.to_json())
    for data in (text, json.loads(text)):
        back = NuvraException.from_json(data)
        assert type(back) is NuvraException
        assert back.args == ("ValueError", "bad value", "Traceback...\n  line", VERSIONS, "Sim Server", "v9")


def test_from_json_of_nothing_uses_receiver_defaults():
    back = NuvraException.from_json({})
    assert (back.error_type, back.error_message, back.stack_trace) == ("", "", "")
    assert back.image_version == "unknown" and back.nuvra_version == get_nuvra_version_all()
    assert NuvraException.from_json('{"image_version": null}').image_version == "unknown"


@pytest.mark.parametrize(("data", "error"), [("[1, 2]", AttributeError), (3, AttributeError), ("{", json.JSONDecodeError)])
def test_from_json_refuses_non_objects(data, error):
    with pytest.raises(error):
        NuvraException.from_json(data)


def test_pickle_keeps_all_six_fields():
    record = make(nuvra_version=VERSIONS, server_type="Agent Server", image_version="")
    back = pickle.loads(pickle.dumps(record))
    assert type(back) is NuvraException and back.args == record.args


def test_from_exception_names_the_handled_failure():
    class Derived(NuvraException):
        pass

    try:
        raise ValueError("broken\nsecond line")
    except ValueError as e:
        record = Derived.from_exception(e)
    assert type(record) is NuvraException
    assert (record.error_type, record.error_message) == ("ValueError", "broken\nsecond line")
    assert record.stack_trace.startswith("Traceback (most recent call last):") and "raise ValueError" in record.stack_trace
    with pytest.raises(TypeError, match="'exception' must be Exception"):
        NuvraException.from_exception("text")


REPORT = (
    "\n============================ NuvraException START ============================\n"
    "An error occured on the Agent Server side. We recovered the following details:\n\n"
    "Docker image version: 'v9'\n"
    "Version: '{0}' (Core: '{1}', Train: '{2}', CLI: '{3}')\n"
    "Type:    'KeyError'\n"
    "Message: 'first\nsecond'\n\n"
    "Stacktrace:\nline 1\nline 2\n"
    "============================= NuvraException END =============================\n        "
)


@pytest.mark.parametrize(
    ("versions", "shown"),
    [
        (VERSIONS, VERSIONS[:4]),
        (["2.0", "2.1"], ["2.0", "2.1", "unknown", "unknown"]),
        ("1.", ["1", ".", "unknown", "unknown"]),
    ],
)
def test_report(versions, shown):
    record = NuvraException("KeyError", "first\nsecond", "line 1\nline 2", versions, "Agent Server", "v9")
    assert str(record) == REPORT.format(*shown)


def test_fixed_report_text_length():
    record = NuvraException("", "", "", [""] * 4, "", "")
    assert len(str(record)) == 341
