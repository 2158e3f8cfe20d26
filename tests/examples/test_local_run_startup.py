"""The main job's start-up checks as a user meets them: every Redis URL form redis-py takes, a
password that is missing or wrong, a peer that is not Redis, and output folders the filesystem
refuses. Each refusal is one line and exit code 2, and no line shows a password."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import threading
import time

import pyarrow.parquet as pq
import pytest
import redis
from loopback import Listener, free_port

from nuvra_core.examples.local_run.run import with_socket_timeout

RUN = [sys.executable, "-m", "nuvra_core.examples.local_run", "--episodes", "1", "--max-steps", "4"]
SECRET = "s3cret-pw"


def run(*options, cwd, timeout=90):
    return subprocess.run(RUN + list(options), capture_output=True, text=True, timeout=timeout, cwd=cwd)


@pytest.fixture
def locked_redis(start_own_redis):
    """A redis-server that wants the password SECRET."""
    service = start_own_redis()
    client = redis.Redis(port=service.port)
    client.config_set("requirepass", SECRET)
    client.close()
    return service


@pytest.fixture
def socket_redis(tmp_path):
    """A redis-server on a unix socket only, wanting the password SECRET."""
    path = tmp_path / "redis.sock"
    proc = subprocess.Popen(["redis-server", "--port", "0", "--unixsocket", str(path), "--requirepass", SECRET,
                             "--save", "", "--appendonly", "no", "--dir", str(tmp_path)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 60  # a hang bound: a busy machine starts it late
    while not path.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    yield path
    proc.terminate()
    proc.wait(10)


@pytest.fixture
def not_redis():
    """A peer on a loopback port that answers "+OK" to every command it is sent (one reply per
    command, however the client's writes arrive: one reply for two would leave a client waiting)."""
    server = socket.create_server(("127.0.0.1", 0))
    server.settimeout(0.2)
    stop = threading.Event()

    def serve(conn):
        with conn:
            conn.settimeout(0.2)
            last = b"\n"
            while not stop.is_set():
                try:
                    data = conn.recv(65536)
                    if not data:
                        return
                    # A command is an array, its "*" starting a line (no start-up argument starts so).
                    conn.sendall(b"+OK\r\n" * (last + data).count(b"\n*"))
                    last = data[-1:]
                except TimeoutError:
                    continue
                except OSError:
                    return

    def accept():
        while not stop.is_set():
            try:
                conn, _ = server.accept()
            except TimeoutError:
                continue
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield server.getsockname()[1]
    stop.set()
    thread.join(5)
    server.close()


@pytest.fixture
def http_server():
    """A peer on a loopback port that answers as an HTTP server does, which redis-py reads as a
    protocol error."""
    with Listener(reply=b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n") as listener:
        yield listener.port


@pytest.mark.parametrize(
    ("case", "message"),
    [
        ("no password", "requires a password: give it in --redis-url (redis://:PASSWORD@host:port)"),
        ("no password on a unix socket", "(unix://:PASSWORD@/path/redis.sock)"),
        ("wrong password", "wrong password"),
        ("right password, server gone", "cannot reach Redis at redis://:**********@127.0.0.1:"),
        ("database not a number", "the database must be an integer from 0 up, not 'abc'"),
        ("database negative", "the database must be an integer from 0 up, not '-1'"),
        ("not redis", "did not answer as a Redis server"),
        ("another protocol", "did not answer as a Redis server"),
        ("tls to a plain redis", "TLS"),
        ("tls certificate not trusted", "certificate verify failed"),
        ("empty output folder", "--output-dir is empty"),
        ("output folder name too long", "File name too long"),
    ],
)
def test_a_start_up_mistake_is_one_line_and_exit_code_2(case, message, tmp_path, locked_redis, not_redis,
                                                        http_server, request):
    port = locked_redis.port
    tls_port = request.getfixturevalue("locked_tls_redis").port if case == "tls certificate not trusted" else None
    socket_path = request.getfixturevalue("socket_redis") if case == "no password on a unix socket" else None
    out = ["--output-dir", str(tmp_path / "out")]
    options = {
        "no password": ["--redis-url", f"redis://127.0.0.1:{port}/0"] + out,
        "no password on a unix socket": ["--redis-url", f"unix://{socket_path}?db=1"] + out,
        "wrong password": ["--redis-url", f"redis://:wr0ng-{SECRET}@127.0.0.1:{port}/0"] + out,
        "right password, server gone": ["--redis-url", f"redis://:{SECRET}@127.0.0.1:{free_port()}/0"] + out,
        "database not a number": ["--redis-url", f"redis://:{SECRET}@127.0.0.1:{port}/abc"] + out,
        "database negative": ["--redis-url", f"redis://:{SECRET}@127.0.0.1:{port}?db=-1"] + out,
        "not redis": ["--redis-url", f"redis://127.0.0.1:{not_redis}/0"] + out,
        "another protocol": ["--redis-url", f"redis://127.0.0.1:{http_server}/0"] + out,
        "tls to a plain redis": ["--redis-url", f"rediss://:{SECRET}@127.0.0.1:{port}/0"] + out,
        "tls certificate not trusted": ["--redis-url", f"rediss://:{SECRET}@127.0.0.1:{tls_port}/0"] + out,
        "empty output folder": ["--output-dir", ""],
        "output folder name too long": ["--output-dir", "x" * 256],
    }[case]
    done = run(*options, cwd=tmp_path)
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stderr.strip().count("\n") == 0 and message in done.stderr, done.stderr
    assert SECRET not in done.stdout + done.stderr
    assert "Traceback" not in done.stdout + done.stderr


@pytest.fixture
def locked_tls_redis(tls_redis):
    """The TLS redis-server, wanting the password SECRET."""
    client = redis.Redis("127.0.0.1", tls_redis.port, ssl=True, ssl_ca_certs=tls_redis.ca_file)
    client.config_set("requirepass", SECRET)
    client.close()
    return tls_redis


@pytest.mark.parametrize("form", ["redis", "unix", "rediss"])
def test_every_url_form_with_a_database_and_a_password_runs(form, tmp_path, request):
    if form == "redis":
        url = f"redis://:{SECRET}@127.0.0.1:{request.getfixturevalue('locked_redis').port}/3"
    elif form == "unix":
        url = f"unix://:{SECRET}@{request.getfixturevalue('socket_redis')}?db=3"
    else:
        tls = request.getfixturevalue("locked_tls_redis")
        url = f"rediss://:{SECRET}@127.0.0.1:{tls.port}/3?ssl_ca_certs={tls.ca_file}"
    done = run("--redis-url", url, "--output-dir", str(tmp_path / "out"), cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    (parquet,) = (tmp_path / "out").glob("*.parquet")
    assert pq.read_metadata(parquet).num_rows == 4
    assert SECRET not in done.stdout + done.stderr


@pytest.mark.parametrize(
    ("url", "with_timeout"),
    [
        ("redis://127.0.0.1:6379", "redis://127.0.0.1:6379?socket_timeout=2"),
        ("redis://:pw@h:1/3?db=3", "redis://:pw@h:1/3?db=3&socket_timeout=2"),
        ("unix:///run/redis.sock", "unix:///run/redis.sock?socket_timeout=2"),
        ("unix://:pw@/run/redis.sock?db=3", "unix://:pw@/run/redis.sock?db=3&socket_timeout=2"),
        ("rediss://h?ssl_cert_reqs=none#x", "rediss://h?ssl_cert_reqs=none&socket_timeout=2#x"),
        ("redis://h?socket_timeout=9", "redis://h?socket_timeout=9"),
    ],
)
def test_the_socket_time_out_keeps_the_urls_own_form(url, with_timeout):
    assert with_socket_timeout(url) == with_timeout
    kwargs = redis.ConnectionPool.from_url(with_timeout).connection_kwargs
    assert kwargs["socket_timeout"] in (2.0, 9.0) and kwargs.get("db", 0) in (0, 3)


def test_no_line_of_a_run_on_a_locked_redis_shows_its_password(tmp_path, locked_redis):
    url = f"redis://:{SECRET}@127.0.0.1:{locked_redis.port}/0"
    done = run("--redis-url", url, "--output-dir", str(tmp_path / "out"), "--verbose", cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert SECRET not in done.stdout + done.stderr
    assert os.listdir(tmp_path / "out")


# A limit past what the run's waits and the owner key's time to live can hold once ended the run after
# it started (OverflowError, or Redis refusing the key), with exit 1.
@pytest.mark.parametrize(("option", "value", "message"), [
    ("--episodes", "0", "--episodes must be at least 1, not 0"),
    ("--max-steps", "-1", "--max-steps must be at least 1, not -1"),
    *[("--outage-limit", value, "--outage-limit must be a positive number of seconds, at most 1e9 s, about 31 years, "
       f"not {shown}") for value, shown in [("0", "0"), ("-1", "-1"), ("nan", "nan"), ("inf", "inf"),
                                            ("1e308", "1e308"), ("1e17", "1e17")]],
])
def test_an_option_value_it_cannot_honour_is_refused_before_anything_starts(option, value, message, capsys):
    from nuvra_core.examples.local_run.run import parse

    with pytest.raises(SystemExit) as ended:
        parse([option, value])
    assert ended.value.code == 2
    assert capsys.readouterr().err == f"error: {message}\n"  # one line, no usage block


def test_the_longest_outage_limit_is_accepted():
    from nuvra_core.examples.local_run.run import parse

    assert parse(["--outage-limit", "1e9"]).outage_limit == 1e9


@pytest.mark.parametrize("variable, option, code, line", [
    (SECRET, None, 0, None),
    ("wrong-pw", None, 2, "wrong password"),
    ("wrong-pw", SECRET, 0, None),  # the option comes first
], ids=["from-the-variable", "the-variable-is-used", "the-option-wins"])
def test_the_redis_url_may_come_from_the_settings_variable(tmp_path, locked_redis, variable, option, code, line):
    url = f"redis://:{{}}@127.0.0.1:{locked_redis.port}/0"
    options = ["--output-dir", str(tmp_path / "out")] + (["--redis-url", url.format(option)] if option else [])
    done = subprocess.run(RUN + options, capture_output=True, text=True, timeout=120, cwd=tmp_path,
                          env={**os.environ, "NUVRA_REDIS_URL": url.format(variable), "COLUMNS": "200"})
    assert done.returncode == code, done.stdout + done.stderr
    if line is not None:
        assert done.stderr.count("\n") == 1 and line in done.stderr, done.stderr
    else:
        # It ran on that Redis: an outside one, whose owner key the run leaves to expire or removes.
        assert "Historian file: " in done.stdout
    assert SECRET not in done.stdout + done.stderr and "wrong-pw" not in done.stdout + done.stderr


# On a busy machine the child's interpreter took longer than the kit's 5 s to import gRPC and the kit,
# and the run ended "error: Exception: Server did not start within the given timeout (--verbose shows
# where)". It now waits while the child lives, up to a minute; a child that did not listen by then is
# named in one line (the bound made tiny here, so that no child can meet it).
def test_a_demo_simulator_that_does_not_listen_in_time_is_one_line(tmp_path, redis_server, monkeypatch, capsys):
    import io

    import psutil
    from rich.console import Console

    from nuvra_core.examples.local_run import run as local_run

    assert local_run.SIMULATOR_START == 60.0
    monkeypatch.setattr(local_run, "SIMULATOR_START", 0.01)
    me = psutil.Process()
    before = set(me.children(recursive=True))
    code = local_run.main(["--episodes", "1", "--max-steps", "3", "--redis-url", redis_server.url,
                           "--output-dir", str(tmp_path)], console=Console(file=io.StringIO(), width=200))
    err = capsys.readouterr().err.splitlines()
    assert code == 2
    assert [line for line in err if line.startswith("error:")] == [
        next(line for line in err if line.startswith("error: the demo simulator did not listen on 127.0.0.1:"))]
    assert err[-1].endswith(" within 0.01 s")
    assert set(me.children(recursive=True)) - before == set()  # the child was stopped
