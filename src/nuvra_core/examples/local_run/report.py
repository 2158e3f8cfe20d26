"""What the local run shows at its end: the tables, the historian file read back, the reward plot."""

from __future__ import annotations

import atexit
import contextlib
import logging
import math
import os
import shutil
import tempfile
import warnings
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
    terminated: int = 0  # ended episodes the simulator terminated
    truncated: int = 0  # ended episodes the simulator truncated (at --max-steps)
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
    # Every episode's reward in the order they ran, and where the cut ones stand in it.
    in_order: array = field(default_factory=lambda: array("d"))
    cut_at: array = field(default_factory=lambda: array("q"))
    failed: bool = False  # the run ended early, for a reason it says in its notes
    plot_error: str | None = None
    unwritten: int = 0  # rows the historian was handed and could not write
    in_parts: int = 0  # rows in the parts of a file the historian could not make of them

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
        self.in_order.append(episode.reward)
        self.terminated += bool(episode.terminated)
        self.truncated += bool(episode.truncated) and not episode.terminated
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
            self.cut_at.append(len(self.in_order))
            self.in_order.append(self.partial.reward)
        self.current = None

    @property
    def partial_rewards(self) -> list:
        """Rewards of the partial episodes: those cut short, then the one the run stopped in."""
        return list(self.cut) + ([] if self.partial is None else [self.partial.reward])

    def episodes_in_order(self) -> tuple[list, list]:
        """Every episode's reward as they ran, the one the run stopped in last, and the places of
        the partial ones among them."""
        values, places = list(self.in_order), list(self.cut_at)
        if self.partial is not None:
            places.append(len(values))
            values.append(self.partial.reward)
        return values, places


def fixed(value: float) -> str:
    """Three decimals, never "-0.000"."""
    text = f"{value:.3f}"
    return text[1:] if text == "-0.000" else text


def read_back(result: RunResult) -> None:
    import pyarrow.parquet as pq

    if result.parquet and os.path.exists(result.parquet):
        try:
            result.rows = pq.read_metadata(result.parquet).num_rows
        except Exception as e:  # noqa: BLE001 - said with the tables, as what the file lacks
            result.notes.append(f"the historian file {result.parquet} cannot be read: {type(e).__name__}: {e}")
    elif result.parquet and (held := rows_in_parts(result.parquet + ".parts")):
        # Written, but not merged into the file (a disk that filled at the end): the rows are
        # kept, and the parts folder is what a later run in this folder finishes.
        result.in_parts, result.failed = held, True
        result.notes.append(f"the historian could not make its file {result.parquet}: {held} rows wait in "
                            f"{result.parquet}.parts; a later run in {Path(result.parquet).parent} finishes the file")


def rows_in_parts(folder: str) -> int:
    """The rows the parts in `folder` hold, as their footers give them; a part that cannot be read counts none."""
    import pyarrow.parquet as pq

    rows = 0
    for part in sorted(Path(folder).glob("part-*.parquet")):
        with contextlib.suppress(Exception):
            rows += pq.read_metadata(part).num_rows
    return rows


def writable_folder(path: Path) -> bool:
    try:
        path.mkdir(parents=True, exist_ok=True)
        return path.is_dir() and os.access(path, os.W_OK | os.X_OK)
    except (OSError, RuntimeError):
        return False


def quiet_matplotlib_folder() -> None:
    """matplotlib keeps its configuration and font cache in folders of the user's; where it cannot
    write them (a read-only HOME) it warns on the terminal and makes a temporary folder. The run
    makes that private folder itself, before matplotlib looks, and removes it at exit."""
    if os.environ.get("MPLCONFIGDIR"):
        return
    try:
        home = Path.home()
    except RuntimeError:  # no HOME and no password entry
        home = None
    bases = [os.environ.get("XDG_CONFIG_HOME") or (home and home / ".config"),
             os.environ.get("XDG_CACHE_HOME") or (home and home / ".cache")]
    if all(base and writable_folder(Path(base) / "matplotlib") for base in bases):
        return
    try:
        folder = tempfile.mkdtemp(prefix="nuvra-matplotlib-")
    except OSError:  # no temporary folder after all (the run's start says so): matplotlib makes do
        return
    atexit.register(shutil.rmtree, folder, True)
    os.environ["MPLCONFIGDIR"] = folder


def reward_figure(values, partial_at=()):
    """Reward per episode in the order they ran; the partial ones (at the places `partial_at`
    of `values`) are marked where they ran and break the line of whole episodes there. The legend
    sits below the axes, where it covers nothing, and names only what is drawn."""
    quiet_matplotlib_folder()
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import MaxNLocator

    values, partial = list(values), set(partial_at)
    count = len(values)
    fig, ax = plt.subplots(figsize=(7, 3.8), layout="constrained")
    whole = [math.nan if k in partial else v for k, v in enumerate(values)]
    places = list(range(1, count + 1))
    if len(partial) < count:
        # A whole episode between two partial ones has no line to be on: it gets its marker.
        lonely = [k for k in range(count) if k not in partial
                  and (k == 0 or k - 1 in partial) and (k == count - 1 or k + 1 in partial)]
        ax.plot(places, whole, color="tab:blue", linewidth=1, marker="o", markersize=4,
                markevery=None if count <= 40 else lonely, label="episode")
    if partial:
        spots = sorted(partial)
        ax.scatter([k + 1 for k in spots], [values[k] for k in spots], s=60, facecolors="none",
                   edgecolors="tab:red", linewidths=1.5, zorder=3, label="interrupted (partial)")
    if partial:
        fig.legend(loc="outside lower center", ncols=2, fontsize="small", frameon=False)
    ax.set_xlabel("episode")
    ax.set_ylabel("reward (sum over its steps)")
    ax.set_title("Reward per episode")
    ax.xaxis.set_major_locator(MaxNLocator(nbins=MAX_TICKS, integer=True, min_n_ticks=1))
    ax.set_xlim(0.5, count + 0.5)
    ax.grid(alpha=0.3)
    return fig


def plot(result: RunResult) -> None:
    """Saves the reward plot beside the historian file, replaced whole. A plot that cannot be
    saved is the plot's own failure, said after the tables; no part of it is left on disk."""
    values, places = result.episodes_in_order()
    if not values or not result.parquet:
        return
    import matplotlib.pyplot as plt

    from nuvra_core._native import replacing

    path = str(Path(result.parquet).with_suffix("")) + "_rewards.png"
    with warnings.catch_warnings(record=True) as said:
        warnings.simplefilter("always")
        fig = reward_figure(values, places)
    try:
        with warnings.catch_warnings(record=True) as saving:
            warnings.simplefilter("always")
            with replacing(path) as file:
                fig.savefig(file, format="png", dpi=110)
        said += saving
        result.plot = path
    except Exception as e:  # noqa: BLE001 - a full disk, a folder gone: reported, never raised past the tables
        result.plot_error = f"the reward plot could not be saved to {path}: {type(e).__name__}: {e}"
    finally:
        plt.close(fig)
        # matplotlib's warnings go with the kit's lines (the run's log file), not on the terminal.
        for warning in said:
            logging.getLogger("nuvra_core.examples.local_run").warning("the reward plot: %s", warning.message)


def names_and_numbers(title: str, heads, rows, width: int, cut_names: bool):
    """A table of a names column then number columns, whose numbers stay whole at any width the
    names leave room for. Where the table does not fit as it stands, its padding tightens and the
    names give way: wrapped, or cut with "…" when `cut_names`; the numbers' headings wrap."""
    from rich.table import Table

    from rich.cells import cell_len

    def widest(k, head_words: bool):
        head = [] if heads is None else (heads[k].split() if head_words else [heads[k]])
        return max([cell_len(w) for w in head] + [cell_len(row[k]) for row in rows] + [1])

    columns = len(rows[0]) if rows else len(heads)
    natural = sum(widest(k, False) for k in range(columns)) + (columns + 1) + 2 * columns
    tight = natural > width
    table = Table(title=title, show_header=heads is not None, pad_edge=not tight, collapse_padding=tight)
    numbers = [widest(k, True) for k in range(1, columns)]
    # Borders, and the one space of padding left between cells once it is tightened.
    room = width - (columns + 1) - (columns - 1) - sum(numbers)
    names = max(1, min(room, widest(0, False))) if tight else None
    table.add_column("" if heads is None else heads[0], width=names, no_wrap=cut_names,
                     overflow="ellipsis" if cut_names else "fold")
    for k, need in enumerate(numbers, start=1):
        # Tightened, a column is as wide as its longest number: only its heading wraps.
        table.add_column("" if heads is None else heads[k], justify="right", no_wrap=not tight,
                         width=need if tight else None)
    for row in rows:
        table.add_row(*row)
    return table


def show(result: RunResult, console) -> None:
    from rich.markup import escape

    from nuvra_core.examples.local_run.stopping import say

    partial = len(result.partial_rewards)
    title = "Local run" + (f" (stopped by {result.stopped_by})" if result.stopped_by else "")
    rate = result.steps / result.seconds if result.seconds > 0 else 0.0
    rows = [("Episodes", str(len(result.rewards)) + (f" + {partial} partial" if partial else "")),
            ("Steps", str(result.steps)),
            ("Steps per second", f"{rate:.1f}"),
            # The simulator ends an episode either way; a teacher's goal ends the others.
            ("Ended by the simulator: terminated", str(result.terminated)),
            ("Ended by the simulator: truncated", str(result.truncated)),
            ("Ended by a teacher's goal", str(len(result.rewards) - result.terminated - result.truncated))]
    console.print(names_and_numbers(title, None, rows, console.width, cut_names=False))

    names = sorted(result.teachers)
    cells = [(escape(name), str(t.chosen), f"{t.chosen / max(result.steps, 1):.0%}", fixed(t.total / t.chosen),
              fixed(t.last)) for name in names for t in [result.teachers[name]]]
    teachers = names_and_numbers("Teachers (the selector's choices)",
                                 ("Teacher", "Chosen", "Share", "Mean reward", "Last reward"), cells, console.width,
                                 cut_names=True)
    console.print(teachers)
    if result.steps == 0:
        say(console, "No step ran, so there is no historian file and no plot.")
    if result.parquet and result.rows is not None:
        say(console, f"Historian file: {result.parquet} ({result.rows} rows)")
        if result.rows != result.steps and not result.unwritten:
            say(console, f"the file holds {result.rows} rows for {result.steps} steps", "red")
    elif result.steps > 0 and not result.unwritten and not result.in_parts:
        say(console, f"the historian wrote no file for {result.steps} steps", "red")
    if result.plot:
        say(console, f"Reward plot: {result.plot}")
    for note in result.notes:
        say(console, note, "yellow")
    # After the tables and after what ended the run: it never stands in for either.
    if result.plot_error:
        say(console, result.plot_error, "red")
