import pytest

from nuvra_core.settings import TrainerMode, get_nuvra_core_version, settings


def test_values_are_read_at_each_access(monkeypatch):
    monkeypatch.delenv("NUVRA_BASE_DIR", raising=False)
    assert settings.NUVRA_BASE_DIR is None
    monkeypatch.setenv("NUVRA_BASE_DIR", "/data/base")
    assert settings.NUVRA_BASE_DIR == "/data/base"


@pytest.mark.parametrize(
    "name, raw, expected",
    [
        ("NUVRA_ENV", "staging", TrainerMode.STAGING),
        ("NUVRA_ENV", "somewhere", "somewhere"),
        ("NUVRA_PRINTS_ENABLED", "false", False),
        ("NUVRA_PRINTS_ENABLED", "1", True),
        ("NUVRA_TELEMETRY_OPT_OUT", "yes", True),
        ("NUVRA_DISABLE_INSTALL_PACKAGES", "0", False),
        ("URL_API", "http://127.0.0.1:9", "http://127.0.0.1:9"),
        ("RUN_ID", None, None),
    ],
)
def test_parsing(monkeypatch, name, raw, expected):
    env = "NUVRA_RUN_ID" if name == "RUN_ID" else name
    monkeypatch.setenv(env, raw or "run-7")
    assert getattr(settings, name) == (expected if raw is not None else "run-7")


def test_defaults(monkeypatch):
    for name in ("NUVRA_ENV", "NUVRA_PRINTS_ENABLED", "NUVRA_TELEMETRY_OPT_OUT", "NUVRA_RUN_ID", "NUVRA_HISTORIAN_TOPIC"):
        monkeypatch.delenv(name, raising=False)
    assert settings.NUVRA_ENV == TrainerMode.PROD
    assert settings.NUVRA_PRINTS_ENABLED is True
    assert settings.NUVRA_TELEMETRY_OPT_OUT is False
    assert settings.NUVRA_HISTORIAN_TOPIC is None
    assert isinstance(settings.RUN_ID, str) and settings.RUN_ID == settings.RUN_ID
    assert settings._enable_historian() is None


def test_version():
    assert get_nuvra_core_version() == "0.1.0"
