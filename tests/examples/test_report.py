"""What the local run shows: the reward plot at any episode count, and the numbers' text."""

import io
import math
import re

import numpy as np
import pytest

from nuvra_core.examples.local_run.driver import Episode
from nuvra_core.examples.local_run.report import RunResult, Teacher, fixed, reward_figure, show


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

    fig = reward_figure(rewards(4) + [1.0], partial_at=[4])
    try:
        legend = [t.get_text() for t in fig.legends[0].get_texts()]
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


def run_of(*episodes):
    """A RunResult that ran these episodes in order: (steps, reward each, how it went), where
    how is "terminated", "truncated", "goal" (ended) or "cut" (a Redis loss cut it short)."""
    result = RunResult(seconds=1.0)
    for k, (steps, reward, how) in enumerate(episodes):
        result.current = Episode(f"e{k}")
        for _ in range(steps):
            result.current.steps += 1
            result.current.reward += reward
            result.step("a", reward)
        if how == "cut":
            result.cut_short()
            continue
        result.current.ended = True
        result.current.terminated, result.current.truncated = how == "terminated", how == "truncated"
        result.ended(result.current)
    return result


def test_a_partial_episode_is_drawn_where_it_ran_and_breaks_the_line():
    import matplotlib.pyplot as plt

    result = run_of((4, 1.0, "truncated"), (2, 1.0, "cut"), (4, 2.0, "truncated"), (1, 5.0, "goal"))
    result.current = Episode("stopped")
    result.current.steps, result.current.reward = 1, 7.0
    values, places = result.episodes_in_order()
    assert (values, places) == ([4.0, 2.0, 8.0, 5.0, 7.0], [1, 4])
    fig = reward_figure(values, places)
    try:
        line = fig.axes[0].lines[0]
        marked = [list(p) for c in fig.axes[0].collections for p in c.get_offsets()]
    finally:
        plt.close(fig)
    # No segment joins the whole episodes on either side of a partial one.
    assert list(line.get_xdata()) == [1, 2, 3, 4, 5]
    assert [None if math.isnan(y) else y for y in line.get_ydata()] == [4.0, None, 8.0, 5.0, None]
    assert marked == [[2.0, 2.0], [5.0, 7.0]]


def legend_and_data(fig):
    """The legend's box and the drawn points, in the figure's pixels."""
    fig.canvas.draw()
    ax = fig.axes[0]
    points = [ax.transData.transform(xy) for line in ax.lines for xy in line.get_xydata() if not np.isnan(xy).any()]
    points += [ax.transData.transform(xy) for c in ax.collections for xy in c.get_offsets()]
    return fig.legends[0].get_window_extent(), points


@pytest.mark.parametrize("values, partial_at", [
    ([5.0] * 4 + [-9.0], [4]),  # the last, partial episode low at the right: where "best" put the legend
    ([-9.0] + [5.0] * 4, [0]),
    ([float(k % 7) for k in range(300)], [150, 299]),
    ([3.0], [0]),
], ids=["last-low", "first-low", "long", "only-partial"])
def test_the_legend_covers_no_data(values, partial_at):
    import matplotlib.pyplot as plt

    fig = reward_figure(values, partial_at)
    try:
        box, points = legend_and_data(fig)
    finally:
        plt.close(fig)
    assert points and not [p for p in points if box.contains(*p)]


def test_a_run_of_partial_episodes_only_names_only_what_is_drawn():
    import matplotlib.pyplot as plt

    fig = reward_figure([3.0], [0])
    try:
        legend = [t.get_text() for t in fig.legends[0].get_texts()]
        lines = fig.axes[0].lines
    finally:
        plt.close(fig)
    assert legend == ["interrupted (partial)"] and len(lines) == 0


def test_a_whole_episode_between_partial_ones_keeps_its_marker_in_a_long_run():
    import matplotlib.pyplot as plt

    values = [1.0] * 100
    fig = reward_figure(values, [49, 51])  # episode 51 alone between two partial ones
    try:
        line = fig.axes[0].lines[0]
        shown = line.get_markevery()
    finally:
        plt.close(fig)
    assert list(shown) == [50]


def run_table_at(width, result):
    from rich.console import Console

    console = Console(record=True, width=width, file=io.StringIO())
    show(result, console)
    return console.export_text()


@pytest.mark.parametrize("width", [40, 45, 60, 200])
def test_the_tables_keep_their_numbers_whole_on_a_narrow_terminal(width):
    result = run_of(*[(40, -0.25, "truncated")] * 400)
    result.teachers = {"a-teacher-with-a-long-name": Teacher(9999, -12345.6, -10.0), "hold": Teacher(6001, 0.0, 1.125)}
    text = run_table_at(width, result)
    table = [line for line in text.splitlines() if line[:1] in "┌│┃┏┡└"]
    assert max(len(line) for line in table) <= width
    for number in ("16000", "400", "9999", "6001", "62%", "38%", "-1.235", "-10.000", "0.000", "1.125"):
        assert re.search(rf"[│ ]{re.escape(number)}[│ ]", text), (number, text)
    # Only a name may be cut.
    assert [line for line in table if "…" in "".join(line.split("│")[2:])] == [], text


def table_cells(text):
    return {cells[0]: cells[1] for line in text.splitlines()
            if len(cells := [c.strip() for c in line.strip("│ ").split("│")]) == 2}


def test_the_table_counts_each_way_an_episode_ended():
    from rich.console import Console

    result = run_of((3, 1.0, "terminated"), (8, 0.5, "truncated"), (8, 0.5, "truncated"), (2, 1.0, "goal"),
                    (1, 1.0, "cut"))
    console = Console(record=True, width=120)
    show(result, console)
    cells = table_cells(console.export_text())
    assert cells["Episodes"] == "4 + 1 partial"
    assert (cells["Ended by the simulator: terminated"], cells["Ended by the simulator: truncated"],
            cells["Ended by a teacher's goal"]) == ("1", "2", "1")


def test_outside_text_is_shown_as_it_stands():
    from rich.console import Console

    result = run_of((2, 1.0, "truncated"))
    result.parquet, result.rows = "/runs/[red]x[/red] [/bold]/v.parquet", 2
    result.notes.append("Redis at [b]h:1[/b] said :smile: [/]")
    console = Console(record=True, width=200)
    show(result, console)
    text = console.export_text()
    assert "Historian file: /runs/[red]x[/red] [/bold]/v.parquet (2 rows)" in text
    assert "Redis at [b]h:1[/b] said :smile: [/]" in text


# Saves the plot of a run under a file size limit, as a full disk refuses it.
FULL_DISK = """
import resource, signal, sys
from nuvra_core.examples.local_run.report import RunResult, plot
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
result = RunResult()
for k in range(300):
    result.in_order.append(float(k % 7))
result.rewards = result.in_order
result.parquet = sys.argv[1]
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
plot(result)
print(result.plot_error)
"""


def test_a_plot_the_disk_refuses_is_its_own_failure_and_leaves_no_file(tmp_path):
    import subprocess
    import sys

    parquet = tmp_path / "v2_event_historian_r.parquet"
    done = subprocess.run([sys.executable, "-c", FULL_DISK, str(parquet)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"the reward plot could not be saved to {tmp_path}/v2_event_historian_r_rewards.png: ")
    assert "File too large" in done.stdout
    assert list(tmp_path.iterdir()) == []
