"""What the local run shows at its end: the tables, the historian file read back, the reward plot."""

from __future__ import annotations

import os
from array import array
from dataclasses import dataclass, field
from pathlib import Path

MAX_TICKS = 10  # labelled episodes on the plot's x axis, at most


@dataclass
class Teacher:
    """One teacher's part of the run, as running sums: a long run keeps no list of its rewards."""
    chosen: int = 0
    total: float = 0.0
    last: float = 0.0


@dataclass
class RunResult:
    rewards: array = field(default_factory=lambda: array("d"))  # each ended episode's reward, in order
    terminated: int = 0  # ended episodes the simulator ended
    steps: int = 0
    teachers: dict = field(default_factory=dict)  # name -> Teacher
    current: object = None  # the driver.Episode running, until it ends
    seconds: float = 0.0
    parquet: str | None = None
    rows: int | None = None
    plot: str | None = None
    stopped_by: str | None = None  # the signal's name when one stopped the run
    notes: list = field(default_factory=list)  # one line each: what the run could not do
    cut: array = field(default_factory=lambda: array("d"))  # rewards of episodes a Redis loss cut short
    failed: bool = False  # the run ended early, for a reason it says in its notes

    def step(self, teacher: str, reward: float) -> None:
        t = self.teachers.get(teacher)
        if t is None:
            t = self.teachers[teacher] = Teacher()
        t.chosen += 1
        t.total += reward
        t.last = reward
        self.steps += 1

    def ended(self, episode) -> None:
        self.rewards.append(episode.reward)
        self.terminated += bool(episode.terminated)
        self.current = None

    @property
    def partial(self):
        """The episode the run stopped in the middle of, when it recorded a step."""
        e = self.current
        return e if e is not None and e.steps > 0 and not e.ended else None

    def cut_short(self) -> None:
        """The episode under way was cut by a Redis loss: a partial one, when it recorded a step."""
        if self.partial is not None:
            self.cut.append(self.partial.reward)
        self.current = None

    @property
    def partial_rewards(self) -> list:
        """Rewards of the partial episodes: those cut short, then the one the run stopped in."""
        return list(self.cut) + ([] if self.partial is None else [self.partial.reward])


def fixed(value: float) -> str:
    """Three decimals, never "-0.000"."""
    text = f"{value:.3f}"
    return text[1:] if text == "-0.000" else text


def read_back(result: RunResult) -> None:
    import pyarrow.parquet as pq

    if result.parquet and os.path.exists(result.parquet):
        result.rows = pq.read_metadata(result.parquet).num_rows


def reward_figure(rewards, partial=None):
    """Reward per episode; `partial`, the reward of one the run stopped in the middle of (or a
    list of them), is drawn last and apart."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import MaxNLocator

    partials = [] if partial is None else list(partial) if isinstance(partial, (list, tuple)) else [partial]
    values = list(rewards) + partials
    count = len(values)
    fig, ax = plt.subplots(figsize=(7, 3.8))
    numbers = list(range(1, count + 1))
    ax.plot(numbers, values, color="tab:blue", linewidth=1, marker="o" if count <= 40 else None,
            markersize=4, label="episode")
    if partials:
        ax.scatter(list(range(count - len(partials) + 1, count + 1)), partials, s=60, facecolors="none", edgecolors="tab:red", linewidths=1.5, zorder=3,
                   label="interrupted (partial)")
        ax.legend(loc="best", fontsize="small")
    ax.set_xlabel("episode")
    ax.set_ylabel("reward (sum over its steps)")
    ax.set_title("Reward per episode")
    ax.xaxis.set_major_locator(MaxNLocator(nbins=MAX_TICKS, integer=True, min_n_ticks=1))
    ax.set_xlim(0.5, count + 0.5)
    ax.grid(alpha=0.3)
    fig.tight_layout()
    return fig


def plot(result: RunResult) -> None:
    partials = result.partial_rewards
    if (not result.rewards and not partials) or not result.parquet:
        return
    import matplotlib.pyplot as plt

    fig = reward_figure(result.rewards, partials or None)
    result.plot = str(Path(result.parquet).with_suffix("")) + "_rewards.png"
    fig.savefig(result.plot, dpi=110)
    plt.close(fig)


def show(result: RunResult, console) -> None:
    from rich.table import Table

    partial = len(result.partial_rewards)
    title = "Local run" + (f" (stopped by {result.stopped_by})" if result.stopped_by else "")
    run = Table(title=title, show_header=False)
    run.add_column("what")
    run.add_column("value", justify="right")
    rate = result.steps / result.seconds if result.seconds > 0 else 0.0
    run.add_row("Episodes", str(len(result.rewards)) + (f" + {partial} partial" if partial else ""))
    run.add_row("Steps", str(result.steps))
    run.add_row("Steps per second", f"{rate:.1f}")
    run.add_row("Episodes ended by the simulator", str(result.terminated))
    console.print(run)

    teachers = Table(title="Teachers (the selector's choices)")
    for column in ("Teacher", "Chosen", "Share", "Mean reward", "Last reward"):
        teachers.add_column(column, justify="left" if column == "Teacher" else "right")
    for name in sorted(result.teachers):
        t = result.teachers[name]
        teachers.add_row(name, str(t.chosen), f"{t.chosen / max(result.steps, 1):.0%}", fixed(t.total / t.chosen),
                         fixed(t.last))
    console.print(teachers)
    if result.steps == 0:
        console.print("No step ran, so there is no historian file and no plot.")
    if result.parquet and result.rows is not None:
        console.print(f"Historian file: {result.parquet} ({result.rows} rows)", soft_wrap=True)
        if result.rows != result.steps:
            console.print(f"[red]the file holds {result.rows} rows for {result.steps} steps[/red]")
    elif result.steps > 0:
        console.print(f"[red]the historian wrote no file for {result.steps} steps[/red]")
    if result.plot:
        console.print(f"Reward plot: {result.plot}", soft_wrap=True)
    for note in result.notes:
        console.print(f"[yellow]{note}[/yellow]", soft_wrap=True)
