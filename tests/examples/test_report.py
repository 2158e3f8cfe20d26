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

    fig = reward_figure(rewards(4) + [1.0], partial_at=[4])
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


def test_a_partial_episode_is_drawn_where_it_ran_and_left_out_of_the_line():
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
    assert list(line.get_xdata()) == [1, 3, 4] and list(line.get_ydata()) == [4.0, 8.0, 5.0]
    assert marked == [[2.0, 2.0], [5.0, 7.0]]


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
