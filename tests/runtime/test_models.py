"""pydantic models built natively behave like models written in Python."""

import pydantic
import pytest

from nuvra_core import _testing


def test_fields_defaults_and_factories():
    a, b = _testing.Point(x=1), _testing.Point(x=2)
    assert a.model_dump() == {"x": 1, "y": 0, "tags": []}
    a.tags.append("t")
    assert b.tags == []  # the default factory gives each record its own list
    assert _testing.Point.model_fields["tags"].description == "labels"
    assert list(_testing.Point.model_fields) == ["x", "y", "tags"]


def test_validation_errors_are_pydantics_own():
    with pytest.raises(pydantic.ValidationError) as info:
        _testing.Point(x="not a number")
    assert info.value.errors()[0]["loc"] == ("x",)


@pytest.mark.parametrize(
    "field, value, message",
    [("x", -5, "x must not be negative"), ("y", 1000, "too far")],
    ids=["field-validator", "model-validator-reads-new-value"],
)
def test_validate_assignment_from_config(field, value, message):
    p = _testing.Point(x=1)
    with pytest.raises(pydantic.ValidationError, match=message):
        setattr(p, field, value)


class Open(pydantic.BaseModel):
    model_config = pydantic.ConfigDict(extra="allow")
    a: int
    _hidden: int = pydantic.PrivateAttr(7)

    @property
    def doubled(self):
        return 2 * self.a


@pytest.mark.parametrize(
    "obj, name, expected",
    [
        (_testing.Point(x=4), "x", 4),
        (Open(a=1, b=2), "a", 1),
        (Open(a=1, b=2), "b", 2),  # extra: through the model's __getattr__
        (Open(a=1), "_hidden", 7),  # private attribute
        (Open(a=3), "doubled", 6),  # property
        (5, "real", 5),  # no __dict__ at all
    ],
    ids=["native-model", "field", "extra", "private", "property", "no-dict"],
)
def test_model_field_reads_fields_and_falls_back_to_attributes(obj, name, expected):
    assert _testing.model_field(obj, name) == expected


def test_model_field_missing_raises_attribute_error():
    with pytest.raises(AttributeError, match="'Open' object has no attribute 'nope'"):
        _testing.model_field(Open(a=1), "nope")


def test_serializer_and_round_trip():
    p = _testing.Point(x=1, y=2, tags=["a", "b"])
    assert p.model_dump()["tags"] == ["A", "B"]
    assert _testing.Point.model_validate_json(p.model_dump_json()).x == 1


def test_native_methods_are_not_fields():
    assert "norm1" not in _testing.Point.model_fields
    assert _testing.Point(x=-0 + 3, y=4).norm1() == 7


def test_settings_with_env_prefix(monkeypatch):
    monkeypatch.setenv("NUVRA_TEST_PORT", "9000")
    assert _testing.AppSettings().port == 9000
    assert _testing.AppSettings().host == "127.0.0.1"
    assert isinstance(_testing.AppSettings(), __import__("pydantic_settings").BaseSettings)
