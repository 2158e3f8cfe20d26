import logging
import subprocess
import sys

from nuvra_core.utils.logger import get_logger, prefixed


def test_standard_logger_printf_and_values(caplog):
    log = get_logger("nuvra_core.tests.logger")
    assert isinstance(log, logging.Logger) and log.name == "nuvra_core.tests.logger"
    with caplog.at_level(logging.INFO, logger="nuvra_core"):
        log.info("Broker release failed (%s): %s", 500, "gone")
        log.warning({"not": "text"})
    assert [r.getMessage() for r in caplog.records] == ["Broker release failed (500): gone", "{'not': 'text'}"]


def test_prefix():
    assert prefixed("EventSimProcessor", "started") == "[EventSimProcessor] started"


def test_console_lines_only_while_logging_is_unconfigured():
    code = (
        "import logging, sys\n"
        "from nuvra_core.utils.logger import get_logger\n"
        "log = get_logger('nuvra_core.x')\n"
        "log.info('first')\n"
        "logging.basicConfig(stream=sys.stdout, format='root:%(message)s')\n"
        "log.info('second')\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "INFO nuvra_core.x: first" in done.stderr
    assert "second" not in done.stderr
    assert done.stdout == "root:second\n"
