"""The policy model: loading ONNX models from paths and addresses, and computing actions, on real
onnxruntime sessions and a real HTTP server on loopback."""

from __future__ import annotations

import asyncio
import hashlib
import os
import threading
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import TensorProto
from onnx_models import linear_model, linear_reference, no_input_model, no_output_model, shape_model, typed_model

from nuvra_core.networking.remote_policy import mindtide


@pytest.fixture
def server():
    return mindtide.RemotePolicyEventBase("policy-under-test")


def lock_is_free(server) -> bool:
    box = []

    def probe():
        box.append(server.model_lock.acquire(blocking=False))
        if box[0]:
            server.model_lock.release()

    thread = threading.Thread(target=probe)
    thread.start()
    thread.join()
    return box[0]


async def test_no_model_answers_none_with_a_warning(server, policy_log):
    assert await server.compute_action({"sensors": [1.0, 2.0, 3.0]}) is None
    assert policy_log("WARNING") == ["No model loaded, cannot compute action"]
    assert lock_is_free(server)


async def test_load_and_compute_on_a_local_model(server, tmp_path, policy_log):
    path = linear_model(tmp_path / "linear.onnx")
    assert await server.load_model(path) is True
    assert policy_log("INFO") == [f"Successfully loaded ONNX model from: {path}", "Input name: obs, Output name: action"]
    assert (server.model_path, server.input_name, server.output_name) == (path, "obs", "action")
    record = await server.compute_action({"sensors": [0.5, -1.0, 2.0]})
    assert list(record) == ["action", "model_path", "timestamp"]
    assert record["model_path"] == path
    np.testing.assert_allclose(record["action"], linear_reference(path, [[0.5, -1.0, 2.0]])[0], rtol=1e-6)
    assert all(type(v) is float for v in record["action"])


@pytest.mark.parametrize("sensors, shape", [
    ([1.0, 2.0, 3.0], [1, 3]),
    ([], [1, 0]),
    (7, [1, 1]),
    (2.5, [1, 1]),
    (True, [1, 1]),
    ([[1, 2], [3, 4]], [2, 2]),
    ([[1, 2, 3]] * 64, [64, 3]),
    ([[], []], [2, 0]),
    ([[[1.0], [2.0]]], [1, 2, 1]),
    (np.array([1.0, 2.0, 3.0]), [1, 3]),
    ((1.0, 2.0, 3.0), [1, 3]),
    (np.zeros((2, 3)), [1, 2, 3]),
    (["1.5", "2"], [1, 2]),
    ([1, 2.5, True], [1, 3]),
    ([10 ** 30], [1, 1]),
], ids=lambda v: repr(v)[:30] if not isinstance(v, list) or len(v) < 5 else "64 rows")
async def test_input_shapes_follow_numpy(server, tmp_path, sensors, shape):
    assert await server.load_model(shape_model(tmp_path / "shape.onnx"))
    record = await server.compute_action({"sensors": sensors})
    assert record["action"] == shape


async def test_values_reach_the_model_as_float32(server, tmp_path):
    path = linear_model(tmp_path / "linear.onnx", k=2, m=3)
    assert await server.load_model(path)
    rows = [[1, 2.5], [True, -3]]
    record = await server.compute_action({"sensors": rows})
    np.testing.assert_allclose(record["action"], linear_reference(path, [[1.0, 2.5], [1.0, -3.0]]), rtol=1e-6)


async def test_a_dictionary_without_sensors_is_the_sensor_data_itself(server, tmp_path, policy_log):
    assert await server.load_model(shape_model(tmp_path / "shape.onnx"))
    assert await server.compute_action({"obs": [1.0, 2.0]}) is None
    [line] = policy_log("ERROR")
    assert line.startswith("Error computing action: ")


@pytest.mark.parametrize("kwargs, rows, expected", [
    ({"m": 4}, 1, "four numbers"),
    ({"m": 1}, 1, "one-number list"),
    ({"m": 4, "reduce": "rows"}, 1, "number"),
    ({"m": 4}, 3, "three rows of four"),
    ({"m": 4, "reduce": "all"}, 2, "number"),
])
async def test_output_shapes(server, tmp_path, kwargs, rows, expected):
    path = linear_model(tmp_path / "m.onnx", k=3, **kwargs)
    assert await server.load_model(path)
    x = [[0.1 * (i + j) for j in range(3)] for i in range(rows)]
    action = (await server.compute_action({"sensors": x if rows > 1 else x[0]}))["action"]
    reference = linear_reference(path, x).tolist()
    if expected == "four numbers":
        assert len(action) == 4 and all(isinstance(v, float) for v in action)
        np.testing.assert_allclose(action, reference[0], rtol=1e-6)
    elif expected == "one-number list":
        assert isinstance(action, list) and len(action) == 1 and isinstance(action[0], float)
    elif expected == "number":
        assert isinstance(action, float)
        np.testing.assert_allclose(action, reference if rows > 1 else reference[0], rtol=1e-5)
    else:
        assert len(action) == 3 and all(len(row) == 4 for row in action)
        np.testing.assert_allclose(action, reference, rtol=1e-6)


@pytest.mark.parametrize("sensors, text", [
    ([[1.0, 2.0], [3.0]], "inhomogeneous"),
    ([1.0, [2.0]], "sequence"),
    ("abc", "could not convert"),
    ({"x": 1}, "dict"),
    ([[1.0, 2.0]], "obs"),  # the model takes 3 columns: onnxruntime refuses the feed
])
async def test_what_cannot_be_computed_answers_none(server, tmp_path, policy_log, sensors, text):
    assert await server.load_model(linear_model(tmp_path / "linear.onnx"))
    assert await server.compute_action({"sensors": sensors}) is None
    [line] = policy_log("ERROR")
    assert line.startswith("Error computing action: ") and text in line
    assert lock_is_free(server)


@pytest.mark.parametrize("call", [
    lambda s: s.compute_action([1.0]),
    lambda s: s.compute_action(None),
    lambda s: s.load_model(None),
    lambda s: s.load_model(Path("/tmp/x.onnx")),
    lambda s: s._download_model(b"http://127.0.0.1/x"),
], ids=["list inputs", "None inputs", "None path", "Path path", "bytes url"])
def test_argument_types_are_refused_at_the_call(server, policy_log, call):
    with pytest.raises(TypeError, match="must be"):
        call(server)  # no await: the call itself refuses
    assert policy_log() == []


@pytest.mark.parametrize("given", ["/no/such/model.onnx", "HTTP://127.0.0.1:9/model.onnx", ""])
async def test_missing_paths_fail_and_keep_the_model(server, tmp_path, policy_log, given):
    path = linear_model(tmp_path / "linear.onnx")
    assert await server.load_model(path)
    assert await server.load_model(given) is False
    assert policy_log("ERROR") == [f"Model path does not exist: {given}"]
    assert server.model_path == path and (await server.compute_action({"sensors": [1, 2, 3]})) is not None


@pytest.mark.parametrize("make", [
    lambda d: str(d),
    lambda d: (d / "junk.onnx").write_bytes(b"not a model") and str(d / "junk.onnx"),
    lambda d: no_input_model(d / "noin.onnx"),
    lambda d: no_output_model(d / "noout.onnx"),
], ids=["directory", "not onnx", "no inputs", "no outputs"])
async def test_models_that_cannot_serve_change_nothing(server, tmp_path, policy_log, make):
    path = linear_model(tmp_path / "linear.onnx")
    assert await server.load_model(path)
    before = (server.model, server.model_path, server.input_name, server.output_name)
    bad = make(tmp_path)
    assert await server.load_model(bad) is False
    [line] = policy_log("ERROR")
    assert line.startswith(f"Error loading ONNX model from {bad}: ")
    # Sound behaviour: a model without inputs or outputs leaves the served model whole.
    assert (server.model, server.model_path, server.input_name, server.output_name) == before


async def test_a_downloaded_model_is_served_from_the_cache(server, tmp_path, http, cache_dir, policy_log):
    body = Path(linear_model(tmp_path / "linear.onnx")).read_bytes()
    http.add("GET", "/models/policy.onnx", 200, body)
    url = http.base + "/models/policy.onnx"
    assert await server.load_model(url) is True
    local = Path(server.model_path)
    assert local.parent == cache_dir and local.name.startswith("model_") and local.suffix == ".pt"
    assert local.read_bytes() == body
    assert (cache_dir.stat().st_mode & 0o777) == 0o700
    assert f"Downloaded model from {url} to {local}" in policy_log("INFO")
    assert (await server.compute_action({"sensors": [1, 2, 3]}))["model_path"] == str(local)
    # Again: fetched again into the same file, nothing else left in the folder.
    assert await server.load_model(url) is True
    assert server.model_path == str(local)
    assert sum(1 for r in http.requests if r[1] == "/models/policy.onnx") == 2
    assert os.listdir(cache_dir) == [local.name]


async def test_a_failed_download_keeps_the_previous_model(server, tmp_path, http, cache_dir, policy_log):
    path = linear_model(tmp_path / "linear.onnx")
    assert await server.load_model(path)
    url = http.base + "/missing.onnx"
    assert await server.load_model(url) is False
    [line] = policy_log("ERROR")
    assert line.startswith(f"Error downloading model from {url}: ") and "404" in line
    assert server.model_path == path and await server.compute_action({"sensors": [1, 2, 3]}) is not None
    assert os.listdir(cache_dir) == []


async def test_a_stalled_download_times_out(server, http, cache_dir, policy_log, monkeypatch):
    monkeypatch.setattr(mindtide, "_DOWNLOAD_TIMEOUT", 0.3)
    http.add("GET", "/slow.onnx", 200, b"x", stall=2.0)
    assert await server._download_model(http.base + "/slow.onnx") is None
    [line] = policy_log("ERROR")
    assert line.startswith(f"Error downloading model from {http.base}/slow.onnx: ") and "timed out" in line
    assert os.listdir(cache_dir) == []


async def test_the_event_loop_runs_while_a_download_waits(server, tmp_path, http, cache_dir):
    http.add("GET", "/slow.onnx", 200, Path(linear_model(tmp_path / "l.onnx")).read_bytes(), stall=0.5)
    ticks = 0

    async def tick():
        nonlocal ticks
        while True:
            await asyncio.sleep(0.02)
            ticks += 1

    ticker = asyncio.create_task(tick())
    assert await server.load_model(http.base + "/slow.onnx")
    ticker.cancel()
    assert ticks >= 10


async def test_a_sha256_in_the_address_is_verified(server, tmp_path, http, cache_dir, policy_log):
    body = Path(linear_model(tmp_path / "linear.onnx")).read_bytes()
    http.add("GET", "/m.onnx", 200, body)
    good = hashlib.sha256(body).hexdigest()
    assert await server.load_model(f"{http.base}/m.onnx#sha256={good.upper()}") is True
    kept = Path(server.model_path).read_bytes()
    http.add("GET", "/m.onnx", 200, b"tampered")
    assert await server.load_model(f"{http.base}/m.onnx#sha256={good}") is False
    [line] = policy_log("ERROR")
    assert "sha256" in line and hashlib.sha256(b"tampered").hexdigest() in line
    # The file verified earlier is still what the cache holds.
    assert Path(server.model_path).read_bytes() == kept == body


def other_owned(path: Path) -> Path:
    path.mkdir(mode=0o700)
    os.chown(path, 65534, 65534)
    return path


@pytest.mark.parametrize("make, text", [
    (lambda p: os.symlink(p.parent, p), "symbolic link"),
    (lambda p: p.write_bytes(b""), "not a folder"),
    (other_owned, "another user"),
], ids=["link", "file", "other user"])
async def test_an_unsafe_cache_folder_is_refused(server, http, cache_dir, policy_log, make, text):
    if text == "another user" and os.geteuid() != 0:
        pytest.skip("needs root to give a folder to another user")
    make(cache_dir)
    http.add("GET", "/m.onnx", 200, b"model")
    assert await server._download_model(http.base + "/m.onnx") is None
    [line] = policy_log("ERROR")
    assert text in line
    assert http.requests == []


async def test_a_loose_cache_folder_of_ours_is_closed_to_others(server, tmp_path, http, cache_dir):
    cache_dir.mkdir(mode=0o777)
    os.chmod(cache_dir, 0o777)
    http.add("GET", "/m.onnx", 200, b"model")
    local = await server._download_model(http.base + "/m.onnx")
    assert Path(local).read_bytes() == b"model"
    assert (cache_dir.stat().st_mode & 0o777) == 0o700


async def test_credentials_of_an_address_are_not_logged(server, http, cache_dir, policy_log):
    url = http.base.replace("http://", "http://user:s3cret@") + "/missing.onnx"
    assert await server.load_model(url) is False
    assert all("s3cret" not in line for line in policy_log())


@pytest.mark.parametrize("cpus, threads", [(1, 1), (None, 0)], ids=["confined", "every CPU"])
async def test_the_session_pool_fits_the_cpus_the_server_may_use(server, tmp_path, cpus, threads):
    # onnxruntime alone would size its pool by the machine's cores, whatever the server may use.
    allowed = os.sched_getaffinity(0)
    if cpus is None and len(allowed) < os.cpu_count():
        pytest.skip("this test process is confined to fewer CPUs than the machine has")
    os.sched_setaffinity(0, set(sorted(allowed)[:cpus]) if cpus is not None else allowed)
    try:
        assert await server.load_model(linear_model(tmp_path / "linear.onnx"))
    finally:
        os.sched_setaffinity(0, allowed)
    assert server.model.get_session_options().intra_op_num_threads == threads


# Models as users export them: fed in the element type and rank their input declares.
@pytest.mark.parametrize("elem, sensors, expected", [
    (TensorProto.DOUBLE, [0.1, 0.2, 1e300], [0.1, 0.2, 1e300]),
    (TensorProto.FLOAT16, [0.5, 2.0, -4.0], [0.5, 2.0, -4.0]),
    (TensorProto.INT64, [2 ** 40 + 1, -3, 7.0], [2 ** 40 + 1, -3, 7]),
    (TensorProto.INT32, [[1, 2, 3], [4, 5, 6]], [[1, 2, 3], [4, 5, 6]]),
    (TensorProto.FLOAT, [1.5, 2.5, 3.5], [1.5, 2.5, 3.5]),
], ids=["float64", "float16", "int64", "int32 rows", "float32"])
async def test_inputs_go_in_the_element_type_the_model_declares(server, tmp_path, elem, sensors, expected):
    assert await server.load_model(typed_model(tmp_path / "t.onnx", elem))
    record = await server.compute_action({"sensors": sensors})
    assert record["action"] == expected


@pytest.mark.parametrize("sensors, text", [
    ([1.5, 2, 3], "not whole"),
    ([2 ** 31, 0, 0], "outside its range"),
    ([{"a": 1}, 0, 0], "object values"),
])
async def test_values_an_integer_input_cannot_hold_are_refused_with_the_reason(server, tmp_path, policy_log,
                                                                              sensors, text):
    assert await server.load_model(typed_model(tmp_path / "t.onnx", TensorProto.INT32))
    assert await server.compute_action({"sensors": sensors}) is None
    assert text in server._failure_reason and "takes int32" in server._failure_reason
    [line] = policy_log("ERROR")
    assert line == "Error computing action: " + server._failure_reason


@pytest.mark.parametrize("make, text", [
    (lambda p: typed_model(p, inputs=2), "requires 2 inputs (x, extra)"),
    (lambda p: typed_model(p, shape=(4,)), "has shape [4]: rank 1 leaves no axis for a batch"),
    (lambda p: typed_model(p, TensorProto.UINT8), "takes tensor(uint8), which the server does not send"),
], ids=["two inputs", "rank 1", "uint8"])
async def test_a_model_the_server_cannot_feed_is_refused_at_load(server, tmp_path, policy_log, make, text):
    path = linear_model(tmp_path / "linear.onnx")
    assert await server.load_model(path)
    bad = make(tmp_path / "bad.onnx")
    assert await server.load_model(bad) is False
    assert text in server._failure_reason
    assert policy_log("ERROR") == [f"Error loading ONNX model from {bad}: {server._failure_reason}"]
    assert server.model_path == path and await server.compute_action({"sensors": [1, 2, 3]}) is not None


@pytest.mark.parametrize("batch, rows", [(1, 3), (2, 4), (2, 2)])
async def test_a_fixed_batch_size_is_served_by_splitting(server, tmp_path, batch, rows):
    assert await server.load_model(typed_model(tmp_path / "b.onnx", shape=(batch, 3), bias=1.0))
    x = [[float(3 * i + j) for j in range(3)] for i in range(rows)]
    action = (await server.compute_action({"sensors": x}))["action"]
    expected = [[v + 1.0 for v in row] for row in x]
    assert action == (expected[0] if rows == 1 else expected)


async def test_a_request_that_does_not_split_into_the_fixed_batch_is_refused(server, tmp_path):
    assert await server.load_model(typed_model(tmp_path / "b.onnx", shape=(2, 3)))
    assert await server.compute_action({"sensors": [[1, 2, 3]] * 3}) is None
    assert server._failure_reason == ("the model takes batches of exactly 2 observations; the request holds 3, "
                                      "which does not split into them")


@pytest.mark.parametrize("sensors, shape", [([[1, 2], [3, 4]], [1, 2, 2]), ([[[1, 2], [3, 4]]] * 3, [3, 2, 2])],
                         ids=["one observation", "a batch"])
async def test_a_higher_rank_input_takes_one_observation_or_a_batch(server, tmp_path, sensors, shape):
    assert await server.load_model(typed_model(tmp_path / "r.onnx", shape=("N", 2, 2)))
    action = (await server.compute_action({"sensors": sensors}))["action"]
    assert np.asarray(action).shape == tuple(shape[1:] if shape[0] == 1 else shape)


async def test_a_wrong_width_says_why(server, tmp_path):
    assert await server.load_model(linear_model(tmp_path / "linear.onnx"))
    assert await server.compute_action({"sensors": [1.0, 2.0]}) is None
    assert "obs" in server._failure_reason and "Expected: 3" in server._failure_reason


def external_model(folder: Path, location: str = "m.onnx.data") -> Path:
    folder.mkdir(exist_ok=True)
    return Path(typed_model(folder / "m.onnx", bias=0.25, external=location))


async def test_a_model_with_external_data_loads_from_a_path_and_an_address(server, tmp_path, http, cache_dir):
    model = external_model(tmp_path / "export")
    assert (tmp_path / "export" / "m.onnx.data").stat().st_size > 0
    assert await server.load_model(str(model))
    assert (await server.compute_action({"sensors": [1, 2, 3]}))["action"] == [1.25, 2.25, 3.25]
    http.add("GET", "/models/m.onnx", 200, model.read_bytes())
    http.add("GET", "/models/m.onnx.data", 200, (tmp_path / "export" / "m.onnx.data").read_bytes())
    assert await server.load_model(http.base + "/models/m.onnx?X-Sig=abc") is True
    local = Path(server.model_path)
    # Its own folder in the cache, the data file beside the model.
    assert local.parent.parent == cache_dir and (local.parent / "m.onnx.data").is_file()
    assert (local.parent.stat().st_mode & 0o777) == 0o700
    assert (await server.compute_action({"sensors": [1, 2, 3]}))["action"] == [1.25, 2.25, 3.25]
    assert [r[1] for r in http.requests] == ["/models/m.onnx?X-Sig=abc", "/models/m.onnx.data"]


@pytest.mark.parametrize("location, text", [
    ("../escape.bin", "leaves the model's folder"),
    ("/etc/escape.bin", "is an absolute path"),
    ("a/./b.bin", "leaves the model's folder"),
])
async def test_an_external_data_name_that_leaves_the_cache_is_refused(server, tmp_path, http, cache_dir, location,
                                                                      text):
    model = onnx.load(str(external_model(tmp_path / "export")), load_external_data=False)
    for entry in model.graph.initializer[0].external_data:
        if entry.key == "location":
            entry.value = location
    http.add("GET", "/m.onnx", 200, model.SerializeToString())
    assert await server.load_model(http.base + "/m.onnx") is False
    assert text in server._failure_reason and location in server._failure_reason
    assert [r[1] for r in http.requests] == ["/m.onnx"]
    assert not (tmp_path / "escape.bin").exists()


async def test_a_download_beyond_the_size_limit_is_refused(server, tmp_path, http, cache_dir, monkeypatch):
    model = external_model(tmp_path / "export")
    http.add("GET", "/m.onnx", 200, model.read_bytes())
    http.add("GET", "/m.onnx.data", 200, b"x" * 4096)
    monkeypatch.setattr(mindtide, "MODEL_DOWNLOAD_LIMIT", model.stat().st_size + 1000)
    assert await server.load_model(http.base + "/m.onnx") is False
    assert "larger than the limit of" in server._failure_reason and "MODEL_DOWNLOAD_LIMIT" in server._failure_reason
    assert all(not name.startswith(".part") for _, _, files in os.walk(cache_dir) for name in files)


async def test_the_default_cache_is_the_users_own(server, tmp_path, http, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    http.add("GET", "/m.onnx", 200, b"model")
    local = Path(await server._download_model(http.base + "/m.onnx"))
    assert local.parent == tmp_path / "cache" / "nuvra_core" / "policy-models"
    assert (local.parent.stat().st_mode & 0o777) == 0o700


async def test_a_user_without_a_usable_home_gets_a_private_folder(server, http, monkeypatch):
    monkeypatch.delenv("XDG_CACHE_HOME", raising=False)
    monkeypatch.setenv("HOME", "/proc/no-such-home")
    http.add("GET", "/m.onnx", 200, b"model")
    local = Path(await server._download_model(http.base + "/m.onnx"))
    # The process's own private folder (removed when it ends; shown with a user in the folder tests).
    assert local.parent.name == "policy-models" and local.parent.parent.name.startswith("nuvra_core-")
    assert (local.parent.stat().st_mode & 0o777) == 0o700 and (local.parent.parent.stat().st_mode & 0o777) == 0o700
    assert Path(await server._download_model(http.base + "/m.onnx")).parent == local.parent  # one per process


@pytest.mark.parametrize("status", [403, None], ids=["forbidden", "refused connection"])
async def test_a_presigned_signature_is_in_no_line_or_reason(server, http, cache_dir, policy_log, status):
    base = http.base if status else "http://127.0.0.1:9"
    if status:
        http.add("GET", "/m.onnx", status, b"denied")
    assert await server.load_model(base + "/m.onnx?X-Sig=Tok-S3cret") is False
    [line] = policy_log("ERROR")
    assert line.startswith("Error downloading model from ") and server._failure_reason in line
    assert "Tok-S3cret" not in line and "Tok-S3cret" not in server._failure_reason


# What a download killed mid-way left: an earlier version's "mkstemp" name, the one writer's
# temporary names where a file system has no unnamed files (overlayfs before Linux 6.6), in the
# cache and in a model's folder of data files.
LEFT_BEHIND = [".part_k3J9aZ", "model_12345/.m.onnx.data.0123456789ab.tmp", "model_12345/sub/.w.bin.abcdefabcdef.tmp"]


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in Path(folder).rglob("*") if p.is_file() or p.is_symlink())


async def test_partial_downloads_left_behind_are_removed_once_no_download_runs(tmp_path, http, cache_dir):
    body = Path(linear_model(tmp_path / "l.onnx")).read_bytes()
    http.add("GET", "/m.onnx", 200, body)
    http.add("GET", "/slow.onnx", 200, body, stall=1.0)
    # Another replica's download runs meanwhile: what lies in the cache may be its own, and stays.
    other, replica = mindtide.RemotePolicyEventBase("other"), mindtide.RemotePolicyEventBase("replica")
    running = asyncio.ensure_future(other._download_model(http.base + "/slow.onnx"))
    while not any(r[1] == "/slow.onnx" for r in http.requests):
        await asyncio.sleep(0.01)
    for name in LEFT_BEHIND:
        (cache_dir / name).parent.mkdir(parents=True, exist_ok=True)
        (cache_dir / name).write_bytes(b"x" * 1000)
    (cache_dir / "notes.txt").write_text("kept")  # not a name of ours
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / ".part_abcdef").write_text("not the cache's")
    (cache_dir / "model_999").symlink_to(outside)  # a link is never followed
    fetched = Path(await replica._download_model(http.base + "/m.onnx"))
    assert [name for name in LEFT_BEHIND if not (cache_dir / name).exists()] == []
    assert await running is not None
    # The next download finds the cache to itself: what the killed ones left goes, nothing else.
    assert await replica._download_model(http.base + "/m.onnx") == str(fetched)
    assert files_under(cache_dir) == sorted([fetched.name, Path(await running).name, "model_999", "notes.txt"])
    assert (outside / ".part_abcdef").exists()
