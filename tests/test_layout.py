"""The package's modules import each other without a circle and without reaching into
another module's private names."""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def test_import_graph_has_no_circle_and_no_private_import():
    run = subprocess.run([sys.executable, str(ROOT / ".ci" / "import_graph.py"),
                          str(ROOT / "src" / "quarnel")],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "circles: 0" in run.stdout


def test_import_graph_finds_a_circle_and_a_private_import(tmp_path):
    package = tmp_path / "quarnel"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "a.py").write_text("from quarnel import b\n")
    (package / "b.py").write_text("def f():\n    from quarnel.a import _hidden\n")
    run = subprocess.run([sys.executable, str(ROOT / ".ci" / "import_graph.py"), str(package)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 1
    assert "quarnel.a <-> quarnel.b" in run.stdout
    assert "imports quarnel.a._hidden" in run.stdout
