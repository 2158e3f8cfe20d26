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


def test_validate_assignment_from_config():
    p = _testing.Point(x=1)
    with pytest.raises(pydantic.ValidationError, match="x must not be negative"):
        p.x = -5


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
