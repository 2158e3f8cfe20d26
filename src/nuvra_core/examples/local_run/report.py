"""What the local run shows at its end: the tables, the historian file read back, the reward plot."""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from pathlib import Path

MAX_TICKS = 10  # labelled episodes on the plot's x axis, at most


@dataclass
class RunResult:
    episodes: list = field(default_factory=list)  # driver.Episode, in order
    seconds: float = 0.0
    parquet: str | None = None
    rows: int | None = None
    plot: str | None = None
    stopped_by: str | None = None  # the signal's name when one stopped the run
    notes: list = field(default_factory=list)  # one line each: what the run could not do

    @property
    def shown(self) -> list:
        """The episodes to show: every one that recorded a step (an interrupted one is partial)."""
        return [e for e in self.episodes if e.steps > 0]

    @property
    def steps(self) -> int:
        return sum(e.steps for e in self.episodes)


def fixed(value: float) -> str:
    """Three decimals, never "-0.000"."""
    text = f"{value:.3f}"
    return text[1:] if text == "-0.000" else text


def read_back(result: RunResult) -> None:
    import pyarrow.parquet as pq

    if result.parquet and os.path.exists(result.parquet):
        result.rows = pq.read_metadata(result.parquet).num_rows


def reward_figure(episodes):
    """Reward per episode; an episode the run stopped in the middle of is drawn apart."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import MaxNLocator

    fig, ax = plt.subplots(figsize=(7, 3.8))
    numbers = list(range(1, len(episodes) + 1))
    rewards = [e.reward for e in episodes]
    ax.plot(numbers, rewards, color="tab:blue", linewidth=1, marker="o" if len(episodes) <= 40 else None,
            markersize=4, label="episode")
    partial = [(n, e.reward) for n, e in zip(numbers, episodes) if not e.ended]
    if partial:
        ax.scatter(*zip(*partial), s=60, facecolors="none", edgecolors="tab:red", linewidths=1.5, zorder=3,
                   label="interrupted (partial)")
        ax.legend(loc="best", fontsize="small")
    ax.set_xlabel("episode")
    ax.set_ylabel("reward (sum over its steps)")
    ax.set_title("Reward per episode")
    ax.xaxis.set_major_locator(MaxNLocator(nbins=MAX_TICKS, integer=True, min_n_ticks=1))
    ax.set_xlim(0.5, len(episodes) + 0.5)
    ax.grid(alpha=0.3)
    fig.tight_layout()
    return fig


def plot(result: RunResult) -> None:
    if not result.shown or not result.parquet:
        return
    import matplotlib.pyplot as plt

    fig = reward_figure(result.shown)
    result.plot = str(Path(result.parquet).with_suffix("")) + "_rewards.png"
    fig.savefig(result.plot, dpi=110)
    plt.close(fig)


def show(result: RunResult, console) -> None:
    from rich.table import Table

    shown = result.shown
    ended = [e for e in shown if e.ended]
    title = "Local run" + (f" (stopped by {result.stopped_by})" if result.stopped_by else "")
    run = Table(title=title, show_header=False)
    run.add_column("what")
    run.add_column("value", justify="right")
    rate = result.steps / result.seconds if result.seconds > 0 else 0.0
    partial = len(shown) - len(ended)
    run.add_row("Episodes", str(len(ended)) + (f" + {partial} partial" if partial else ""))
    run.add_row("Steps", str(result.steps))
    run.add_row("Steps per second", f"{rate:.1f}")
    run.add_row("Episodes ended by the simulator", str(sum(e.terminated for e in shown)))
    console.print(run)

    teachers = Table(title="Teachers (the selector's choices)")
    for column in ("Teacher", "Chosen", "Share", "Mean reward", "Last reward"):
        teachers.add_column(column, justify="left" if column == "Teacher" else "right")
    chosen, rewards = {}, {}
    for e in shown:
        for name, n in e.choices.items():
            chosen[name] = chosen.get(name, 0) + n
            rewards.setdefault(name, []).extend(e.rewards[name])
    for name in sorted(chosen):
        values = rewards[name]
        teachers.add_row(name, str(chosen[name]), f"{chosen[name] / max(result.steps, 1):.0%}",
                         fixed(sum(values) / len(values)), fixed(values[-1]))
    console.print(teachers)
    if not shown:
        console.print("No step ran, so there is no historian file and no plot.")
    if result.parquet and result.rows is not None:
        console.print(f"Historian file: {result.parquet} ({result.rows} rows)", soft_wrap=True)
        if result.rows != result.steps:
            console.print(f"[red]the file holds {result.rows} rows for {result.steps} steps[/red]")
    elif shown:
        console.print(f"[red]the historian wrote no file for {result.steps} steps[/red]")
    if result.plot:
        console.print(f"Reward plot: {result.plot}", soft_wrap=True)
    for note in result.notes:
        console.print(f"[yellow]{note}[/yellow]", soft_wrap=True)
