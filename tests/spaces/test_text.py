import pytest

from nuvra_core.spaces import Space, Text


def test_text_is_a_kit_space_with_a_json_form():
    text = Text(max_length=100000)
    assert isinstance(text, Space) and text.max_length == 100000
    assert Text.from_json(text.to_json()) == text
    assert Text.from_json({"max_length": 4}) == Text(max_length=4)


def test_text_has_no_flat_form():
    with pytest.raises(NotImplementedError):
        Text(max_length=3).flatten()
