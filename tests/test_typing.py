"""The typed surface: the stubs of the compiled modules name what the modules define."""

import ast
import importlib
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parent.parent / "src" / "quarnel"


def stub_names(name):
    tree = ast.parse((PACKAGE / f"{name}.pyi").read_text())
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
    return names - {"__all__"}


@pytest.mark.parametrize("name", ["_near_interface_accel", "_near_interface_probe"])
def test_stubs_name_every_binding(name):
    module = pytest.importorskip(f"quarnel.{name}")
    defined = {n for n in dir(module) if not n.startswith("_")}
    assert stub_names(name) == defined, "run python .ci/make_stubs.py and commit the stubs"


def test_the_package_says_it_is_typed():
    assert (PACKAGE / "py.typed").exists()
    assert (Path(importlib.import_module("quarnel").__file__).parent / "py.typed").exists()
