"""The tools' command lines: argparse's types for whole numbers, lists of
them, numbers above 0 and sizes in bytes, and a parser that ends a wrong
command line with status 1, as every other failure of the tools."""

import argparse
import os
import re
import sys


def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number")
    if value < 1:
        raise argparse.ArgumentTypeError(f"'{text}': the value must be at least 1")
    return value


def positive_list(text):
    try:
        values = [int(word) for word in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a comma-separated list of whole numbers")
    if not values or min(values) < 1:
        raise argparse.ArgumentTypeError(f"'{text}': every value must be at least 1")
    return values


def positive_float(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number")
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"'{text}': the value must be a finite number above 0")
    return value


def byte_size(text):
    match = re.fullmatch(r"(\d+)([KM]?)", text)
    if not match or int(match.group(1)) < 1:
        raise argparse.ArgumentTypeError(f"'{text}' is not a size (a number, with K or M)")
    return int(match.group(1)) << {"": 0, "K": 10, "M": 20}[match.group(2)]


def size_text(bytes_):
    if bytes_ % (1 << 20) == 0:
        return f"{bytes_ >> 20}M"
    return f"{bytes_ >> 10}K" if bytes_ % 1024 == 0 else str(bytes_)


class Parser(argparse.ArgumentParser):
    """Ends a wrong command line with the usage, a message and status 1."""

    def __init__(self, prog, **kwargs):
        super().__init__(prog=prog, **kwargs)
        self.short = os.path.basename(prog)

    def error(self, message):
        self.print_usage(sys.stderr)
        sys.stderr.write(f"{self.short}: {message}\n")
        sys.exit(1)
