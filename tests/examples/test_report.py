"""What the local run shows: the reward plot at any episode count, and the numbers' text."""

import pytest

from nuvra_core.examples.local_run.driver import Episode
from nuvra_core.examples.local_run.report import fixed, reward_figure


def episodes(count, partial_last=False):
    made = [Episode(f"e{k}", steps=5, reward=float(k % 7) - 3, ended=True) for k in range(count)]
    if partial_last:
        made[-1].ended = False
    return made


def labelled_ticks(fig, count):
    ax = fig.axes[0]
    fig.canvas.draw()
    return [t.get_text() for t, at in zip(ax.get_xticklabels(), ax.get_xticks()) if 1 <= at <= count and t.get_text()]


@pytest.mark.parametrize("count", [1, 5, 60, 500])
def test_episode_ticks_stay_readable_and_whole(count):
    import matplotlib.pyplot as plt

    fig = reward_figure(episodes(count))
    try:
        labels = labelled_ticks(fig, count)
    finally:
        plt.close(fig)
    assert 1 <= len(labels) <= 11
    assert all(label.isdigit() for label in labels)  # episodes are whole numbers
    if count <= 5:
        assert labels == [str(n) for n in range(1, count + 1)]


def test_an_interrupted_episode_is_marked_apart():
    import matplotlib.pyplot as plt

    fig = reward_figure(episodes(5, partial_last=True))
    try:
        legend = [t.get_text() for t in fig.axes[0].get_legend().get_texts()]
        marked = [c for c in fig.axes[0].collections if len(c.get_offsets())]
    finally:
        plt.close(fig)
    assert "interrupted (partial)" in legend
    assert [list(c.get_offsets()[0]) for c in marked] == [[5.0, 1.0]]


@pytest.mark.parametrize("value, text", [(-0.0, "0.000"), (-0.0004, "0.000"), (-0.0005, "-0.001"), (1.23456, "1.235")])
def test_numbers_never_read_minus_zero(value, text):
    assert fixed(value) == text
