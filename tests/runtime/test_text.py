"""Outside text as native code stores and echoes it: never a cast failure, never unbounded."""

import pytest

from nuvra_core import _testing as t

REPLACEMENT = "\ufffd".encode()
ELLIPSIS = "\u2026".encode()


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ("plain", b"plain"),
        ("caf\u00e9 \U0001f600", "caf\u00e9 \U0001f600".encode()),
        ("\ud800", REPLACEMENT),
        ("a\udfffb\ud83d", b"a" + REPLACEMENT + b"b" + REPLACEMENT),
        (12, b"12"),
        (["\ud800"], b"['\\ud800']"),  # repr escapes surrogates itself
    ],
    ids=["ascii", "non-ascii", "lone-high", "mixed", "int", "list-repr"],
)
def test_str_text_replaces_what_utf8_cannot_hold(value, expected):
    assert t.str_text(value) == expected


def test_clean_str_gives_encodable_text():
    assert t.clean_str("x\ud800y") == "x\ufffdy"
    plain = "unchanged"
    assert t.clean_str(plain) is plain


@pytest.mark.parametrize(
    ("value", "limit", "expected"),
    [
        ("short", 200, b"short"),
        ("a" * 200, 200, b"a" * 200),
        ("a" * 201, 200, b"a" * 200 + ELLIPSIS),
        ("\u00e9" * 5, 3, "\u00e9\u00e9\u00e9".encode() + ELLIPSIS),
        ("\ud800" * 4, 2, REPLACEMENT * 2 + ELLIPSIS),
    ],
    ids=["short", "at-limit", "over-limit", "multibyte", "surrogates"],
)
def test_echo_text_is_bounded_in_characters(value, limit, expected):
    assert t.echo_text(value, limit) == expected
    if not any(0xD800 <= ord(c) <= 0xDFFF for c in value):
        assert t.echo_utf8(value.encode(), limit) == expected


def test_echo_of_a_megabyte_stays_small():
    assert len(t.echo_text("x" * 1_000_000)) == 200 + len(ELLIPSIS)


@pytest.mark.parametrize(("message", "shown"), [(b"name 'a\xffb' refused", "name 'a\\xffb' refused"),
                                                ("caf\u00e9".encode(), "caf\u00e9")], ids=["not UTF-8", "UTF-8"])
def test_an_error_message_of_bytes_utf8_cannot_read_shows_them_escaped(message, shown):
    with pytest.raises(ValueError) as caught:
        t.fail(message)
    assert str(caught.value) == shown
