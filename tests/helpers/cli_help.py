"""The options of an argparse --help text, each flag with its help joined onto one line."""

import re


def option_help(text: str) -> dict[str, str]:
    options = text.split("\n\noptions:\n")[1].split("\n\n")[0]
    return {block.split()[0]: " ".join(block.split()) for block in re.split(r"\n  (?=--)", options)[1:]}
