"""Writes the type stubs of the two compiled modules beside their sources, from the
installed modules (pybind11-stubgen, in the `typing` extra). Run it after changing a
binding, and commit the result:

    python .ci/make_stubs.py
"""

from __future__ import annotations

import re
import subprocess
import sys
import tempfile
from pathlib import Path

MODULES = ["quarnel._near_interface_accel", "quarnel._near_interface_probe"]
PACKAGE = Path(__file__).resolve().parent.parent / "src" / "quarnel"
# What the module reports about the machine it was imported on is no part of its type.
MACHINE_VALUES = [(re.compile(r"^cpu_level: str = .*$", re.M), "cpu_level: str"),
                  (re.compile(r"^cpu_levels: tuple = .*$", re.M), "cpu_levels: tuple[str, ...]")]


def main() -> int:
    with tempfile.TemporaryDirectory() as out:
        subprocess.run([sys.executable, "-m", "pybind11_stubgen", "--exit-code", "-o", out,
                        *MODULES], check=True)
        for module in MODULES:
            name = module.split(".")[-1]
            text = (Path(out) / "quarnel" / f"{name}.pyi").read_text()
            for pattern, replacement in MACHINE_VALUES:
                text = pattern.sub(replacement, text)
            (PACKAGE / f"{name}.pyi").write_text(text)
            print(f"wrote {PACKAGE / name}.pyi")
    return 0


if __name__ == "__main__":
    sys.exit(main())
