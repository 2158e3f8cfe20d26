"""The options of an argparse --help text, each flag with its help joined onto one line, and a command
line run as a user runs it."""

import re
import subprocess


def option_help(text: str) -> dict[str, str]:
    options = text.split("\n\noptions:\n")[1].split("\n\n")[0]
    return {block.split()[0]: " ".join(block.split()) for block in re.split(r"\n  (?=--)", options)[1:]}


def program_name(text: str) -> str:
    """The program a --help text names: its usage line up to the first option."""
    return re.split(r"\s+\[-h\]", text.split("usage: ", 1)[1], maxsplit=1)[0]


def run(command: list[str], *args: str, cwd=None) -> subprocess.CompletedProcess:
    # A loaded machine starts an interpreter slowly.
    return subprocess.run([*command, *args], capture_output=True, text=True, timeout=60, cwd=cwd)
