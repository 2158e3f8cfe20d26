import json

import numpy as np
import pydantic
import pytest

from nuvra_core.orchestration.sensors.evenprobe import (
    NormalizeSensor,
    NormalizeSensorSchema,
    RunningMeanStd,
    RunningMeanStdSchema,
)


class Reference:
    """The running statistics written directly in NumPy float32, as the merge is defined."""

    def __init__(self, d):
        self.mean = np.zeros(d, np.float32)
        self.var = np.ones(d, np.float32)
        self.count = 1e-4

    def normalize(self, obs, epsilon=1e-8):
        obs = np.asarray(obs, np.float32)
        if obs.ndim == 1:
            obs = obs.reshape(1, -1)
        batch_mean, batch_var, n = obs.mean(axis=0), obs.var(axis=0), obs.shape[0]
        delta = batch_mean - self.mean
        total = self.count + n
        new_mean = self.mean + delta * n / total
        m2 = self.var * self.count + batch_var * n + np.square(delta) * self.count * n / total
        self.mean, self.var, self.count = new_mean.astype(np.float32), (m2 / total).astype(np.float32), total
        return (obs - self.mean) / np.sqrt(self.var + epsilon)


def test_stream_of_batches_matches_numpy_reference():
    rng = np.random.default_rng(7)
    normalizer = NormalizeSensor(sample=np.zeros(5, np.float32))
    reference = Reference(5)
    for rows in [1, 3, 1, 17, 2, 64]:
        obs = rng.normal(3.0, 2.5, size=(rows, 5)).astype(np.float32)
        got = normalizer.normalize(obs if rows > 1 else obs[0])
        want = reference.normalize(obs)
        assert got.dtype == np.float32 and got.shape == want.shape
        np.testing.assert_allclose(got, want, rtol=2e-5, atol=2e-6)
    np.testing.assert_allclose(normalizer.obs_rms.mean, reference.mean, rtol=1e-6)
    np.testing.assert_allclose(normalizer.obs_rms.var, reference.var, rtol=1e-5)
    assert normalizer.obs_rms.epsilon == reference.count and isinstance(normalizer.obs_rms.epsilon, float)
    assert all(type(x) is float for x in normalizer.obs_rms.mean + normalizer.obs_rms.var)


def test_first_value_on_fresh_statistics():
    normalizer = NormalizeSensor(sample=np.array([2.0, 4.0], np.float32))
    out = normalizer.normalize([2, 4])
    assert out.shape == (1, 2)
    np.testing.assert_allclose(out, [[0.0089465, 0.0097039]], rtol=1e-4)
    rms = normalizer.obs_rms
    assert rms.epsilon == pytest.approx(1.0001)
    np.testing.assert_allclose(rms.mean, [1.9998, 3.9996], rtol=1e-6)
    np.testing.assert_allclose(rms.var, [0.00049991, 0.0016997], rtol=1e-4)
    normalizer.normalize(np.ones((3, 2)))
    assert rms.epsilon == pytest.approx(4.0001)


@pytest.mark.parametrize(
    "shape, mean, var",
    [((2,), [0.0, 0.0], [1.0, 1.0]), ((), 0.0, 1.0)],
    ids=["one-axis", "no-axis"],
)
def test_fresh_statistics(shape, mean, var):
    rms = RunningMeanStd(shape=shape)
    assert (rms.mean, rms.var, rms.epsilon) == (mean, var, 0.0001)
    assert rms.to_json() == {"mean": mean, "var": var, "epsilon": 0.0001}
    assert rms.to_json(indent=7) == rms.to_json()


def test_accessors_are_fresh_float32_arrays():
    rms = RunningMeanStd(mean=[1, 2], var=[3, 4])
    a = rms.np_mean
    assert a.dtype == np.float32 and a.tolist() == [1.0, 2.0]
    a[0] = 99
    assert rms.mean == [1, 2] and rms.np_var.tolist() == [3.0, 4.0]


def test_scalar_statistics_broadcast_to_coordinates():
    normalizer = NormalizeSensor(obs_rms=RunningMeanStd())
    normalizer.normalize([1.0, 2.0])
    assert isinstance(normalizer.obs_rms.mean, list) and len(normalizer.obs_rms.mean) == 2


def test_unnormalize_inverts_and_changes_nothing():
    normalizer = NormalizeSensor(sample=np.zeros(3, np.float32))
    normalizer.normalize(np.arange(12, dtype=np.float32).reshape(4, 3))
    x = np.array([5.0, -1.0, 0.5], np.float32)
    back = normalizer.unnormalize(normalizer.normalize(x))
    assert back.shape == (1, 3)
    np.testing.assert_allclose(back[0], x, rtol=1e-5, atol=1e-5)
    before = normalizer.to_json()
    assert normalizer.unnormalize(x).shape == (3,)
    assert normalizer.to_json() == before


def test_merge_of_moments_truncates_the_count_and_promotes_like_numpy():
    rms = RunningMeanStd(shape=(2,))
    rms.update_from_moments(np.array([1.0, 2.0]), np.array([0.5, 0.5]), 2.9)
    assert rms.epsilon == pytest.approx(2.0001)
    ref = Reference(2)
    delta = np.array([1.0, 2.0]) - ref.mean
    np.testing.assert_allclose(rms.mean, ref.mean + delta * 2 / 2.0001, rtol=1e-6)


def test_empty_batch_leaves_statistics_defined():
    normalizer = NormalizeSensor(sample=np.zeros(2, np.float32))
    out = normalizer.normalize(np.zeros((0, 2), np.float32))
    assert out.shape == (0, 2)
    assert normalizer.obs_rms.to_json() == {"mean": [0.0, 0.0], "var": [1.0, 1.0], "epsilon": 0.0001}
    normalizer.obs_rms.update_from_moments(np.array([np.nan, np.nan]), np.array([np.nan, np.nan]), 0)
    assert normalizer.obs_rms.mean == [0.0, 0.0]


def test_failed_merge_leaves_statistics_unchanged():
    normalizer = NormalizeSensor(sample=np.zeros(2, np.float32))
    before = normalizer.to_json()
    with pytest.raises(ValueError):
        normalizer.normalize(np.ones((2, 3)))
    with pytest.raises(np.exceptions.AxisError):
        normalizer.normalize(3.0)
    assert normalizer.to_json() == before


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: NormalizeSensor(), ValueError, "Either provide `sample` \\(for shape\\) or `obs_rms`."),
        (lambda: NormalizeSensor(sample=[1.0, 2.0]), AttributeError, "shape"),
        (lambda: NormalizeSensor(sample=np.zeros(2), epsilon="small"), TypeError, "'epsilon' must be a real number"),
        (lambda: RunningMeanStd(shape=[2]), TypeError, "'shape' must be a tuple of integers, not list"),
        (lambda: RunningMeanStd(shape=None), TypeError, "'shape' must be a tuple of integers, not NoneType"),
        (lambda: RunningMeanStd(epsilon=None), TypeError, "'epsilon' must be a real number"),
        (lambda: RunningMeanStd(shape=(2,)).update_from_moments([0, 0], [1, 1], "2"), TypeError,
         "'batch_count' must be a number, not str"),
        (lambda: RunningMeanStd(shape=(2,)).update_from_moments(np.zeros(2, np.float32), np.ones(2, np.float32), -1),
         ValueError, "'batch_count' must not be negative, got -1"),
        (lambda: NormalizeSensor(sample=np.zeros(2), epsilon=1.0).normalize("abc"), ValueError, "could not convert"),
    ],
)
def test_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_normalizer_round_trip_from_text_and_mapping():
    normalizer = NormalizeSensor(sample=np.zeros(2, np.float32), epsilon=1e-6)
    normalizer.normalize([[1.0, 2.0], [3.0, 5.0]])
    text = NormalizeSensorSchema.from_evenprobe(normalizer).to_json()
    for data in (text, json.loads(text)):
        restored = NormalizeSensorSchema.from_json(data)
        assert type(restored) is NormalizeSensor and type(restored.obs_rms) is RunningMeanStd
        assert restored.to_json() == normalizer.to_json()
    assert NormalizeSensor.from_json(text).to_json() == normalizer.to_json()
    rms_text = RunningMeanStdSchema.from_running_mean_std(normalizer.obs_rms).to_json()
    assert type(RunningMeanStdSchema.from_json(rms_text)) is RunningMeanStd
    assert RunningMeanStd.from_json(json.loads(rms_text)).to_json() == normalizer.obs_rms.to_json()


def test_restored_normalizer_continues_from_saved_statistics():
    a = NormalizeSensor(sample=np.zeros(2, np.float32))
    a.normalize([1.0, 2.0])
    b = NormalizeSensor.from_json(a.to_json())
    np.testing.assert_array_equal(a.normalize([4.0, 1.0]), b.normalize([4.0, 1.0]))


@pytest.mark.parametrize(
    "data, error",
    [
        ({"epsilon": 1e-8, "obs_rms": {"mean": [0.0], "var": [1.0]}}, pydantic.ValidationError),
        ({"epsilon": 1e-8, "obs_rms": {"mean": [[0.0]], "var": [1.0], "epsilon": 1.0}}, pydantic.ValidationError),
        ("{not json", json.JSONDecodeError),
        (None, TypeError),
    ],
    ids=["missing-count", "nested-list", "bad-text", "none"],
)
def test_invalid_forms_are_rejected(data, error):
    with pytest.raises(error):
        NormalizeSensorSchema.from_json(data)


def test_schema_conversions_build_the_named_class_and_describe_fields():
    class Derived(RunningMeanStdSchema):
        pass

    assert type(Derived.from_running_mean_std(RunningMeanStd())) is RunningMeanStdSchema
    fields = NormalizeSensorSchema.model_json_schema()["properties"]
    assert fields["epsilon"]["description"] == "Stability constant added inside sqrt during normalization."
    assert RunningMeanStdSchema.model_fields["epsilon"].description.startswith("Running count")


def test_shared_statistics_are_updated_by_both_normalizers():
    rms = RunningMeanStd(shape=(1,))
    a, b = NormalizeSensor(obs_rms=rms), NormalizeSensor(obs_rms=rms, sample=np.zeros(9))
    a.normalize([1.0])
    b.normalize([1.0])
    assert a.obs_rms is b.obs_rms is rms and rms.epsilon == pytest.approx(2.0001)
