import json
from typing import Any, Dict, Optional

import pydantic
import pytest

from nuvra_core.schemas.formroot import BaseSchema, SchemaT


class Inner(BaseSchema):
    a: int = 1


class Record(BaseSchema):
    name: str
    note: Optional[str] = None
    inner: Inner = pydantic.Field(default_factory=Inner)
    extra: Dict[str, Any] = pydantic.Field(default_factory=dict)


def test_module_contents():
    assert SchemaT.__bound__ == "BaseSchema" or SchemaT.__bound__.__forward_arg__ == "BaseSchema"
    assert issubclass(BaseSchema, pydantic.BaseModel)
    assert BaseSchema.model_fields == {}
    assert "to_json" in BaseSchema.__class_vars__


def test_round_trip_through_text_and_dict():
    record = Record(name="r", inner=Inner(a=5), extra={"k": [1, 2]})
    text = record.to_json()
    assert Record.from_json(text) == record
    assert Record.from_json(json.loads(text)) == record
    assert isinstance(Record.from_json(text), Record)


def test_none_written_as_null_and_indentation():
    record = Record(name="r")
    assert '"note": null' in record.to_json()
    assert '\n    "a": 1' in record.to_json(indent=2)
    assert '\n        "a": 1' in record.to_json(indent=4)
    assert record.to_json(indent=2.9) == record.to_json(indent=2)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.to_json(indent=None), "argument 'indent' must be a number, not NoneType"),
        (lambda r: r.to_json(indent="2"), "argument 'indent' must be a number, not str"),
        (lambda r: r.to_json(4), "takes 1 positional argument but 2 were given"),
    ],
)
def test_indent_refused(call, message):
    with pytest.raises(TypeError, match=message):
        call(Record(name="r"))


@pytest.mark.parametrize("data", [b'{"name": "r"}', "not json", {"note": "missing name"}])
def test_invalid_input_raises_validation_error(data):
    with pytest.raises(pydantic.ValidationError):
        Record.from_json(data)


def test_unknown_keys_dropped():
    assert Record.from_json({"name": "r", "unknown": 1}).model_dump().keys() == {"name", "note", "inner", "extra"}
