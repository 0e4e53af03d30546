"""The progress bar of long calls: tqdm when installed, else one self-rewriting line."""

from __future__ import annotations

import sys
from typing import Any


class Progress:
    """Pairs done against ``total``, starting from ``done`` (a resumed fill's kept pairs)."""

    def __init__(self, total: int, label: str = "six_pairs", done: int = 0):
        self.total, self.done, self.label = total, done, label
        self.bar: Any
        try:
            from tqdm import tqdm
        except ImportError:
            self.bar = None
        else:
            self.bar = tqdm(total=total, initial=done, unit="pair", file=sys.stderr, desc=label)

    def __enter__(self) -> Progress:
        return self

    def update(self, count: int) -> None:
        self.done += count
        if self.bar is not None:
            self.bar.update(count)
        else:
            sys.stderr.write(f"\r{self.label}: {self.done}/{self.total} pairs "
                             f"({100 * self.done // max(self.total, 1)}%)")
            sys.stderr.flush()

    def __exit__(self, *exc: object) -> None:
        if self.bar is not None:
            self.bar.close()
        else:
            sys.stderr.write("\n")
