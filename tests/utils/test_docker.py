"""nuvra_core.utils.docker against the stand-in engine (tests/helpers/docker_engine.py) and the real SDK."""

import errno
import logging
import platform
import re
import threading

import docker
import pytest

import nuvra_core.utils.docker as docker_util
from nuvra_core.utils.docker import (
    await_container_started,
    build_image,
    cleanup_docker_resources,
    construct_moniker,
    get_client,
    get_info_container,
    image_reference,
    is_container_running,
    is_docker_running,
    split_image_reference,
    start_container,
    stop,
)

LOGGER = "nuvra_core.utils.docker"


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and level in (None, r.levelno)]


# --- the client ----------------------------------------------------------------------------

def test_importing_contacts_nothing_and_the_client_is_made_once(docker_engine):
    assert docker_util._docker_client is None
    assert docker_engine.requests == []
    first, second = get_client(), get_client()
    assert first is second is docker_util._docker_client
    assert docker_engine.paths().count("/_ping") == 1


def test_a_failed_ping_is_not_remembered(docker_engine):
    docker_engine.ping_status = 500
    with pytest.raises(docker.errors.APIError):
        get_client()
    assert docker_util._docker_client is None
    docker_engine.ping_status = 200
    assert get_client().ping()
    assert docker_util._docker_client is not None


def test_concurrent_first_calls_share_one_client(docker_engine):
    clients, start = [], threading.Barrier(8)

    def take():
        start.wait()
        clients.append(get_client())

    threads = [threading.Thread(target=take) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({id(c) for c in clients}) == 1
    assert docker_engine.paths().count("/_ping") == 1


def test_a_replacement_client_on_the_module_is_seen_by_every_function(docker_engine, monkeypatch):
    real = get_client()
    asked = []
    monkeypatch.setattr(docker_util, "get_client", lambda: asked.append(1) or real)
    is_docker_running()
    is_container_running("absent")
    stop("absent")
    assert len(asked) == 3


def test_is_docker_running_answers_false_once_the_daemon_goes_away(docker_engine):
    assert is_docker_running() is True
    docker_engine.ping_status = 500
    assert is_docker_running() is False


# --- clean-up and builds -------------------------------------------------------------------

PRUNES = ["/images/prune", "/containers/prune", "/networks/prune", "/volumes/prune"]


def test_cleanup_prunes_in_order_and_a_refused_step_ends_it_with_one_warning(docker_engine, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    docker_engine.failures[("POST", "/networks/prune")] = (500, "network prune refused")
    cleanup_docker_resources()
    assert [p for p in docker_engine.paths("POST") if p.endswith("/prune")] == PRUNES[:3]
    assert ("/images/prune", {"filters": '{"dangling": ["true"]}'}) in [(p, q) for _, p, q in docker_engine.requests]
    warnings = lines(caplog, logging.WARNING)
    assert len(warnings) == 1 and warnings[0].startswith("Docker cleanup encountered an issue: ")
    assert "network prune refused" in warnings[0]


def test_cleanup_never_raises_when_no_engine_answers(monkeypatch, caplog):
    monkeypatch.setenv("DOCKER_HOST", "unix:///nonexistent/docker.sock")
    monkeypatch.setattr(docker_util, "_docker_client", None)
    cleanup_docker_resources()
    assert lines(caplog, logging.WARNING)[0].startswith("Docker cleanup encountered an issue: ")


@pytest.fixture
def context(tmp_path):
    (tmp_path / "Dockerfile").write_text("FROM scratch\n")
    return str(tmp_path)


@pytest.mark.parametrize(
    "ci, github, cleaned",
    [("TRUE", None, True), ("Yes", None, True), ("1", None, True), ("0", None, False), ("false", None, False),
     (None, None, False), ("false", "true", True)],
)
def test_builds_clean_up_first_only_in_ci(docker_engine, context, monkeypatch, ci, github, cleaned):
    for name, value in (("CI", ci), ("GITHUB_ACTIONS", github)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    image = build_image("built:1", "Dockerfile", context)
    assert image.tags == ["built:1"]
    pruned = [p for p in docker_engine.paths("POST") if p.endswith("/prune")]
    assert pruned == (PRUNES if cleaned else [])
    assert docker_engine.paths("POST")[len(pruned)] == "/build"  # the clean-up runs before the build


def test_build_logs_the_command_line_with_secret_values_masked(docker_engine, context, caplog, monkeypatch):
    monkeypatch.delenv("CI", raising=False)
    monkeypatch.delenv("GITHUB_ACTIONS", raising=False)
    caplog.set_level(logging.INFO, LOGGER)
    build_image("built:2", "Dockerfile", context, {"VERSION": 3, "MODE": "fast", "NPM_TOKEN": "s3cr3t"})
    build_image("built:3", "Dockerfile", context, {})
    logged = lines(caplog)
    assert f"CMD: docker build -t built:2 -f Dockerfile --build-arg VERSION=3 --build-arg MODE=fast " \
           f"--build-arg NPM_TOKEN=****** {context}" in logged
    assert f"CMD: docker build -t built:3 -f Dockerfile  {context}" in logged
    assert not any("s3cr3t" in line for line in logged)
    # the engine still gets the real values, and an empty map as a map
    assert docker_engine.images["built:2"]["BuildArgs"] == {"VERSION": 3, "MODE": "fast", "NPM_TOKEN": "s3cr3t"}
    assert any(r.startswith(f"Successfully built image 'built:2' with ID: sha256:") for r in logged)


def test_a_failing_build_logs_its_type_and_reraises_without_cleanup(docker_engine, context, caplog, monkeypatch):
    monkeypatch.delenv("CI", raising=False)
    monkeypatch.delenv("GITHUB_ACTIONS", raising=False)
    docker_engine.build_error = "RUN make: exit code 2"
    with pytest.raises(docker.errors.BuildError):
        build_image("broken:1", "Dockerfile", context)
    assert "[red]Failed to build image 'broken:1': BuildError: RUN make: exit code 2[/red]" in lines(caplog, logging.ERROR)
    assert not [p for p in docker_engine.paths() if p.endswith("/prune")]


@pytest.mark.parametrize("ci, pruned", [("true", PRUNES), (None, [])])
def test_a_full_disk_prunes_the_engine_only_in_ci(docker_engine, context, caplog, monkeypatch, ci, pruned):
    # A full disk cannot be produced here: the SDK's build is made to fail as it does then.
    monkeypatch.delenv("GITHUB_ACTIONS", raising=False)
    monkeypatch.setenv("CI", ci) if ci else monkeypatch.delenv("CI", raising=False)
    full = OSError(errno.ENOSPC, "No space left on device")

    def build(collection, **kwargs):
        raise full

    monkeypatch.setattr(docker.models.images.ImageCollection, "build", build)
    caplog.set_level(logging.INFO, LOGGER)
    docker_engine.requests.clear()
    with pytest.raises(OSError) as raised:
        build_image("big:1", "Dockerfile", context)
    assert raised.value is full
    assert any("No space left on device. Consider cleaning up" in line for line in lines(caplog, logging.ERROR))
    prunes = [p for p in docker_engine.paths() if p.endswith("/prune")]
    assert prunes == (PRUNES + PRUNES if ci else [])  # CI: once before the build, once after
    assert ("Attempting emergency cleanup..." in lines(caplog)) == bool(ci)


# --- argument checks ------------------------------------------------------------------------

@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: build_image(None, "Dockerfile", "."), "argument 'image_name' must be str, not NoneType"),
        (lambda: build_image("a", 1, "."), "argument 'dockerfile_path' must be str, not int"),
        (lambda: build_image("a", "D", "."  , ["x"]), "argument 'build_args' must be dict or None, not list"),
        (lambda: start_container(1), "argument 'image' must be str, not int"),
        (lambda: start_container("a", env_vars=[]), "argument 'env_vars' must be dict or None, not list"),
        (lambda: start_container("a", try_host="yes"), "argument 'try_host' must be bool or None, not str"),
        (lambda: await_container_started("a", "10"), "argument 'timeout' must be a number, not str"),
        (lambda: stop(None), "argument 'container_id' must be str, not NoneType"),
        (lambda: is_container_running(3), "argument 'name' must be str, not int"),
        (lambda: construct_moniker(host=None), "argument 'host' must be str, not NoneType"),
        (lambda: construct_moniker(port=1883), "argument 'port' must be str, not int"),
        (lambda: construct_moniker(type=1), "argument 'type' must be str or None, not int"),
        (lambda: start_container("a", name=1), "argument 'name' must be str or None, not int"),
        (lambda: get_info_container(None), "argument 'container_name' must be str, not NoneType"),
    ],
)
def test_bad_arguments_are_refused_before_the_engine_is_touched(docker_engine, call, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        call()
    assert docker_engine.requests == []


# --- image references ----------------------------------------------------------------------

@pytest.mark.parametrize(
    "reference, split",
    [
        ("org/sim", ("org/sim", "latest")),
        ("org/sim:1.2", ("org/sim", "1.2")),
        ("registry:5000/img", ("registry:5000/img", "latest")),
        ("registry:5000/img:2", ("registry:5000/img", "2")),
        ("img:", ("img", "latest")),
        ("img@sha256:abc", ("img", "sha256:abc")),
        ("registry:5000/img@sha256:abc", ("registry:5000/img", "sha256:abc")),
    ],
)
def test_image_references_split_at_the_tag_after_the_last_slash(reference, split):
    assert split_image_reference(reference) == split


@pytest.mark.parametrize(
    "image, tag, full",
    [("org/sim", "latest", "org/sim:latest"), ("org/sim:1.2", "3.0", "org/sim:1.2"), ("org/sim", "", "org/sim:latest"),
     ("registry:5000/img", "7", "registry:5000/img:7"), ("img@sha256:abc", "2", "img@sha256:abc"),
     ("img", "sha256:abc", "img@sha256:abc")],
)
def test_image_reference_keeps_an_own_tag_or_digest(image, tag, full):
    assert image_reference(image, tag) == full


# --- containers ----------------------------------------------------------------------------

def created(engine):
    return engine.created[-1]


def test_start_with_defaults_on_linux_uses_the_host_network(docker_engine):
    docker_engine.add_image("org/sim:latest")
    cid = start_container("org/sim", ports={1337: 5000})
    body = created(docker_engine)
    assert docker_engine.paths("POST").count("/images/create") == 0  # present locally: no pull
    assert body["Image"] == "org/sim:latest"
    assert re.fullmatch(r"org-sim-[0-9a-f]{8}", body["name"])
    assert body["Tty"] is True and body["HostConfig"].get("AutoRemove") is not True
    if platform.system() == "Linux":
        assert body["HostConfig"]["NetworkMode"] == "host"
        assert not body["HostConfig"].get("PortBindings")
    assert docker_engine.container(cid)["State"]["Status"] == "running"


def test_start_publishes_on_loopback_unless_told_otherwise(docker_engine):
    docker_engine.add_image("org/sim:1.2")
    start_container("org/sim:1.2", tag="3.0", name="a/b", ports={1337: 5000, "1440": 5001},
                    env_vars={"PORT": 1337, "X": None}, links={"db": "database"}, try_host=False)
    body = created(docker_engine)
    assert body["Image"] == "org/sim:1.2" and body["name"] == "a-b"
    assert body["Env"] == ["PORT=1337", "X=None"]
    assert body["HostConfig"]["PortBindings"] == {"1337/tcp": [{"HostIp": "127.0.0.1", "HostPort": "5000"}],
                                                  "1440/tcp": [{"HostIp": "127.0.0.1", "HostPort": "5001"}]}
    assert body["HostConfig"]["Links"] == ["database:db"]
    assert body["HostConfig"]["NetworkMode"] == "default"
    start_container("org/sim:1.2", name="", ports={1337: 5002}, try_host=False, address="0.0.0.0")
    body = created(docker_engine)
    assert body["name"].startswith("org-sim:1.2-")  # an empty name is generated
    assert body["HostConfig"]["PortBindings"]["1337/tcp"] == [{"HostIp": "0.0.0.0", "HostPort": "5002"}]


def test_start_pulls_the_own_tag_then_latest(docker_engine, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    docker_engine.publish("registry:5000/img:latest")
    start_container("registry:5000/img", tag="2.0", try_host=False)
    pulls = [q for m, p, q in docker_engine.requests if p == "/images/create"]
    assert pulls == [{"fromImage": "registry:5000/img", "tag": "2.0"}, {"fromImage": "registry:5000/img", "tag": "latest"}]
    assert created(docker_engine)["Image"] == "registry:5000/img:latest"
    assert "Image 'registry:5000/img:2.0' not found in registry, trying 'latest' tag" in lines(caplog)


def test_an_image_nowhere_to_be_found_starts_nothing(docker_engine, caplog):
    with pytest.raises(docker.errors.ImageNotFound):
        start_container("org/missing", try_host=False)
    assert docker_engine.created == []
    assert any("Image 'org/missing' not found locally or in registry" in line for line in lines(caplog, logging.ERROR))


def test_a_container_that_does_not_come_up_is_stopped_and_removed(docker_engine, monkeypatch, caplog):
    docker_engine.add_image("org/sim")
    docker_engine.status_after_start = "created"
    wait = docker_util.await_container_started
    monkeypatch.setattr(docker_util, "await_container_started", lambda cid: wait(cid, 1))
    with pytest.raises(Exception, match="did not start within timeout period"):
        start_container("org/sim", name="stuck", try_host=False)
    assert docker_engine.container("stuck") is None
    assert any(p.endswith("/stop") for p in docker_engine.paths("POST"))
    assert any("did not start: stopping and removing it" in line for line in lines(caplog, logging.WARNING))


def test_links_keys_must_be_text(docker_engine):
    docker_engine.add_image("org/sim")
    with pytest.raises(TypeError, match="keys of argument 'links' must be str or None, not int"):
        start_container("org/sim", links={1: "db"}, try_host=False)
    assert docker_engine.created == []


def test_await_reads_once_a_second_and_fails_clearly(docker_engine):
    docker_engine.add_container("slow", "img", status="created")
    get_client()
    docker_engine.requests.clear()
    with pytest.raises(Exception, match="^Container 'slow' did not start within timeout period$"):
        await_container_started("slow", 0)
    assert docker_engine.requests == []
    with pytest.raises(Exception, match="^Container 'slow' did not start within timeout period$"):
        await_container_started("slow", 2.9)
    assert len([p for p in docker_engine.paths() if p == "/containers/slow/json"]) == 2
    with pytest.raises(Exception, match="^Container 'gone' not found$"):
        await_container_started("gone")


def test_stop_leaves_the_container_exited_and_ignores_a_missing_one(docker_engine, caplog):
    docker_engine.add_container("c1", "img")
    stop("c1")
    assert docker_engine.container("c1")["State"]["Status"] == "exited"
    assert is_container_running("c1") is False
    caplog.clear()
    stop("absent")
    assert is_container_running("absent") is False
    assert lines(caplog) == []


def test_stop_logs_other_failures(docker_engine, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    cid = docker_engine.add_container("c2", "img")["Id"]
    docker_engine.failures[("POST", f"/containers/{cid}/stop")] = (500, "engine busy")
    stop("c2")
    assert any(line.startswith("[red]Error (<class 'docker.errors.APIError'>): ") and "engine busy" in line
               for line in lines(caplog))


# --- monikers and information records -----------------------------------------------------

@pytest.mark.parametrize(
    "kwargs, moniker",
    [
        (dict(type="grpc", host="sim", port="1337"), "sim:1337"),
        (dict(type="timescaledb", host="db", port="5432"), "postgresql://db:5432"),
        (dict(type="emqx", host="b", user="u", password="p", port="1883"), "tcp://u:p@b:1883"),
        (dict(type="MQTT", host="b"), "b"),
        (dict(type=None, host="b", port="1"), "b:1"),
        (dict(type="mqtt", host="b", user="u"), "tcp://b"),
        (dict(type="tcp", port="80"), "tcp://:80"),
    ],
)
def test_construct_moniker(kwargs, moniker):
    assert construct_moniker(**kwargs) == moniker


BROKER_ENV = ["NUVRA_USER=admin", "NUVRA_PASS=cGFzcw==", "NUVRA_HOST=brevantic-emqx", "NUVRA_PORT=1883",
              "NUVRA_MONIKER_TYPE=emqx"]
PUBLISHED = {"1883/tcp": [{"HostIp": "127.0.0.1", "HostPort": "1883"}], "8083/tcp": None,
             "18083/tcp": [{"HostIp": "127.0.0.1", "HostPort": "18083"}]}


def test_information_record_of_the_broker(docker_engine):
    docker_engine.add_container("brevantic-emqx", "emqx/emqx:5", env=BROKER_ENV, ports=PUBLISHED)
    inside = get_info_container("brevantic-emqx", is_docker_host=True)
    assert list(inside) == ["name", "image", "version", "host", "ports", "moniker", "status", "logs", "credentials",
                            "env", "historian_output"]
    assert inside["moniker"] == "tcp://admin:cGFzcw==@brevantic-emqx:1883"  # a base64 "=" is part of the value
    assert inside["credentials"] == {"user": "admin", "pass": "cGFzcw=="}
    assert inside["ports"] == "1883/tcp,18083/tcp"
    assert inside["host"] == "localhost" and inside["status"] == "running"
    assert inside["logs"] == "docker logs -f brevantic-emqx" and inside["env"] == BROKER_ENV
    assert inside["historian_output"] is None
    assert re.fullmatch(r"[0-9a-f]{12}", inside["version"])
    assert get_info_container("brevantic-emqx")["moniker"] == "tcp://admin:cGFzcw==@localhost:1883"


@pytest.mark.parametrize(
    "env, ports, moniker",
    [
        (BROKER_ENV, {}, "tcp://admin:cGFzcw==@localhost:1883"),  # host network: the written port stands
        (["NUVRA_USERNAME=x", "NUVRA_PORTS=9"], {"1337/tcp": [{"HostPort": "4242"}]}, "localhost:4242"),
        ([], {"1337/tcp": [{"HostIp": "127.0.0.1"}]}, "localhost:Unknown"),
        ([], {}, "localhost:None"),
        (["NUVRA_HOST=a", "NUVRA_HOST=b", "NUVRA_MONIKER_TYPE=grpc"], {}, "localhost:None"),
    ],
)
def test_moniker_port_and_whole_names(docker_engine, env, ports, moniker):
    docker_engine.add_container("svc", "img", env=env, ports=ports)
    record = get_info_container("svc")
    assert record["moniker"] == moniker
    expected = {"user": "admin", "pass": "cGFzcw=="} if env is BROKER_ENV else {"user": "", "pass": ""}
    assert record["credentials"] == expected


def test_the_later_host_entry_wins(docker_engine):
    docker_engine.add_container("svc", "img", env=["NUVRA_HOST=a", "NUVRA_HOST=b", "NUVRA_PORT=1"])
    assert get_info_container("svc", True)["moniker"] == "b:1"


def test_historian_output_lists_delta_folders(docker_engine, tmp_path):
    (tmp_path / "steps.delta").mkdir()
    (tmp_path / "notes.txt").write_text("x")
    (tmp_path / "old.delta").write_text("not a folder")
    mounts = [{"Type": "bind", "Destination": "/data", "Source": str(tmp_path)}]
    docker_engine.add_container("brevantic-historian", "hist", mounts=mounts)
    assert get_info_container("brevantic-historian")["historian_output"] == f"file://{tmp_path}/steps.delta"


def test_a_missing_data_folder_still_describes_the_container(docker_engine, tmp_path, caplog):
    mounts = [{"Type": "bind", "Destination": "/data", "Source": str(tmp_path / "gone")}]
    docker_engine.add_container("brevantic-historian", "hist", mounts=mounts)
    record = get_info_container("brevantic-historian")
    assert record["status"] == "running" and record["historian_output"] is None
    assert any("cannot be read" in line for line in lines(caplog, logging.WARNING))


def test_an_unknown_container_gives_the_not_installed_record_silently(docker_engine, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    assert get_info_container("nothing") == {"status": "Not installed", "moniker": "run `nuvra historian start`"}
    assert lines(caplog) == []


def test_the_start_wait_lets_other_threads_run(docker_engine):
    import time

    docker_engine.add_container("slow2", "img", status="created")
    get_client()
    waiter = threading.Thread(target=lambda: pytest.raises(Exception, await_container_started, "slow2", 2))
    waiter.start()
    gaps, last = [], time.monotonic()
    while waiter.is_alive():
        time.sleep(0.01)
        now = time.monotonic()
        gaps.append(now - last)
        last = now
    assert max(gaps) < 0.5  # the GIL is released while the wait sleeps


def test_get_container_finds_by_id_or_name_through_the_shared_client(docker_engine):
    record = docker_engine.add_container("relay", "nuvrainc/sim:latest")
    assert docker_util.get_container(record["Id"]).name == docker_util.get_container("relay").name == "relay"
    assert get_client() is docker_util._docker_client
    with pytest.raises(docker.errors.NotFound):
        docker_util.get_container("missing")
    with pytest.raises(TypeError, match="argument 'container_id' must be str, not NoneType"):
        docker_util.get_container(None)
