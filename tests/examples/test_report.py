"""What the local run shows: the reward plot at any episode count, and the numbers' text."""

import pytest

from nuvra_core.examples.local_run.driver import Episode
from nuvra_core.examples.local_run.report import RunResult, fixed, reward_figure, show


def rewards(count):
    return [float(k % 7) - 3 for k in range(count)]


def labelled_ticks(fig, count):
    ax = fig.axes[0]
    fig.canvas.draw()
    return [t.get_text() for t, at in zip(ax.get_xticklabels(), ax.get_xticks()) if 1 <= at <= count and t.get_text()]


@pytest.mark.parametrize("count", [1, 5, 60, 500])
def test_episode_ticks_stay_readable_and_whole(count):
    import matplotlib.pyplot as plt

    fig = reward_figure(rewards(count))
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

    fig = reward_figure(rewards(4), partial=1.0)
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


def test_the_tables_come_from_running_sums():
    from rich.console import Console

    result = RunResult(seconds=2.0)
    for k, (teacher, reward) in enumerate([("a", 1.0), ("b", -2.0), ("a", 3.0), ("a", 0.5), ("b", 4.0)]):
        if k in (0, 3):
            result.current = Episode(f"e{k}")
        result.current.steps += 1
        result.current.reward += reward
        result.step(teacher, reward)
        if k == 2:
            result.current.ended, result.current.terminated = True, True
            result.ended(result.current)
    assert list(result.rewards) == [2.0] and result.terminated == 1 and result.steps == 5
    assert result.partial is not None and result.partial.reward == 4.5
    console = Console(record=True, width=120)
    show(result, console)
    text = console.export_text()
    assert "1 + 1 partial" in text
    rows = {cells[0]: cells[1:] for line in text.splitlines()
            if (cells := [c.strip() for c in line.strip("│ ").split("│")])[0] in ("a", "b")}
    assert rows == {"a": ["3", "60%", "1.500", "0.500"], "b": ["2", "40%", "1.000", "4.000"]}
