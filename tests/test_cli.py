"""`quarnel sweep` end to end, in a temporary directory."""

import csv
import importlib.metadata
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import quarnel

SWEEP = ["sweep", "--k-p", "1", "--k-m", "3-0.5j", "--rho", "0.1:10:7", "--z", "0.2",
         "--zp", "-0.3"]
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def run(args, cwd, **env):
    return subprocess.run([sys.executable, "-m", "quarnel", *args], cwd=cwd, capture_output=True,
                          text=True, env=dict(os.environ, **env), timeout=300)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def read_csv(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    header, body = rows[0], np.array([[float(v) for v in row] for row in rows[1:]])
    return header, body


@pytest.mark.parametrize("method, extra", [("point", []), ("column", ["--p", "3"])])
def test_sweep_writes_csv_and_png(tmp_path, method, extra):
    done = run(SWEEP + ["--method", method, *extra, "--out", "sweep.csv", "--plot", "sweep.png"],
               tmp_path)
    assert done.returncode == 0, done.stderr
    header, body = read_csv(tmp_path / "sweep.csv")
    assert header == ["rho", "z", "zp"] + [f"{p}{c}" for c in range(6) for p in ("re", "im")]
    rho = np.linspace(0.1, 10.0, 7)
    assert np.array_equal(body[:, 0], rho)
    assert np.all(body[:, 1] == 0.2) and np.all(body[:, 2] == -0.3)
    six = body[:, 3::2] + 1j * body[:, 4::2]
    want = quarnel.six_point(1.0, 3 - 0.5j, rho, np.full(7, 0.2), np.full(7, -0.3))
    if method == "point":
        assert np.array_equal(six, want)  # repr round-trips every double
    else:
        assert np.abs(six - want).max() <= 1e-12 * np.abs(want).max()
    assert os.stat(tmp_path / "sweep.csv").st_mode & 0o777 == 0o666 & ~current_umask()
    png = (tmp_path / "sweep.png").read_bytes()
    assert png.startswith(PNG_MAGIC) and len(png) > 5000
    assert sorted(p.name for p in tmp_path.iterdir()) == ["sweep.csv", "sweep.png"]


def test_sweeps_pair_element_by_element(tmp_path):
    done = run(["sweep", "--k-p", "2", "--k-m", "2", "--rho", "1:3:3", "--z", "0:0.2:3",
                "--zp", "-0.1", "--out", "s.csv"], tmp_path)
    assert done.returncode == 0, done.stderr
    _, body = read_csv(tmp_path / "s.csv")
    assert body[:, :3].tolist() == [[1.0, 0.0, -0.1], [2.0, 0.1, -0.1], [3.0, 0.2, -0.1]]


@pytest.mark.parametrize("change, words", [
    (["--k-p", "one"], "--k-p"),
    (["--k-m", "3-0.5i"], "--k-m"),
    (["--rho", "0.1:10"], "--rho"),
    (["--rho", "0.1:10:0"], "--rho"),
    (["--rho", "0.1:10:2.5"], "--rho"),
    (["--z", "-0.2"], "--z"),
    (["--zp", "0.1"], "--zp"),
    (["--z", "-0.3", "--zp", "0.2"], "arguments --z, --zp: need z >= 0 >= zp"),
    (["--z", "0:1:3", "--rho", "1:2:4"], "--"),
    (["--rho", "0", "--z", "0", "--zp", "0"], "R > 0"),
    (["--method", "fast"], "--method"),
    (["--k-p", "0"], "k_p"),
    (["--method", "column", "--p", "25"], "column p out of range"),
])
def test_bad_arguments_exit_2_and_write_nothing(tmp_path, change, words):
    args = list(SWEEP)
    for i in range(0, len(change), 2):
        flag, value = change[i], change[i + 1]
        if flag in args:
            args[args.index(flag) + 1] = value
        else:
            args += [flag, value]
    done = run(args + ["--out", "bad.csv", "--plot", "bad.png"], tmp_path)
    assert done.returncode == 2
    assert "usage:" in done.stderr and words in done.stderr
    assert list(tmp_path.iterdir()) == []


def test_missing_matplotlib_is_a_clear_error(tmp_path):
    # A module named matplotlib that fails to import stands in for its absence.
    (tmp_path / "matplotlib.py").write_text("raise ImportError('not here')\n")
    done = run(SWEEP + ["--out", "s.csv", "--plot", "s.png"], tmp_path, PYTHONPATH=str(tmp_path))
    assert done.returncode == 2
    assert "matplotlib" in done.stderr and "pip install" in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["matplotlib.py"]


def test_failed_write_leaves_no_file(tmp_path):
    missing = tmp_path / "nowhere" / "s.csv"
    done = run(SWEEP + ["--out", str(missing)], tmp_path)
    assert done.returncode == 2 and "--out" in done.stderr
    assert not missing.parent.exists() and list(tmp_path.iterdir()) == []


def test_console_script_is_installed():
    done = subprocess.run([os.path.join(os.path.dirname(sys.executable), "quarnel"), "--help"],
                          capture_output=True, text=True)
    assert done.returncode == 0 and "sweep" in done.stdout


def test_a_negative_sweep_follows_its_option(tmp_path):
    done = run(["sweep", "--k-p", "1", "--k-m", "3-0.5j", "--rho", "1", "--z", "0.2",
                "--zp", "-0.3:-1:3", "--out", "s.csv"], tmp_path)
    assert done.returncode == 0, done.stderr
    _, body = read_csv(tmp_path / "s.csv")
    assert np.array_equal(body[:, 2], np.linspace(-0.3, -1.0, 3))


def test_a_medium_with_gain_is_warned_about_alike_in_python_and_on_the_command_line(tmp_path):
    done = run(SWEEP[:4] + ["3+0.5j"] + SWEEP[5:] + ["--out", "s.csv"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert "warning" in done.stderr and "gain" in done.stderr and "3-0.5j" in done.stderr
    assert "lossy: Im <= 0; Im > 0 is a medium with gain" in " ".join(
        run(["sweep", "--help"], tmp_path).stdout.split())
    for call in (lambda k_m: quarnel.six_point(1.0, k_m, [1.0], [0.2], [-0.3]),
                 lambda k_m: quarnel.six_columns(1.0, k_m, [1.0], [0, 1], [0.2], [-0.3]),
                 lambda k_m: quarnel.six_pairs(1.0, k_m, [1.0], [0.2], [-0.3])):
        with pytest.warns(quarnel.GainWarning, match="gain") as caught:
            call(3 + 0.5j)
        assert caught[0].filename == __file__  # pointed at the caller
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            call(3 - 0.5j)


def test_help_and_version_read_as_a_person_expects(tmp_path):
    top = run(["--help"], tmp_path)
    assert top.returncode == 0
    text = " ".join(top.stdout.split())
    assert "Six Sommerfeld-type spectral integrals for observation/source pairs on opposite " \
           "sides of a planar interface between two media." in text
    assert "``" not in text and "sweep" in text and "fill" in text
    fill = " ".join(run(["fill", "--help"], tmp_path).stdout.split())
    assert "(default 1e-10)" in fill and "six_pairs'" not in fill
    version = run(["--version"], tmp_path)
    assert version.returncode == 0
    assert version.stdout.strip() == f"quarnel {importlib.metadata.version('quarnel')}"
