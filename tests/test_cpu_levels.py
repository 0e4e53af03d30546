"""The CPU levels (member sums and the kernel's panel-wide evaluation): the choice at import,
refusals, and the numbers of each level.

Every level this CPU runs is imported for real in a child process through QUARNEL_CPU and
judged against the reference table; the choice for CPUs this machine is not is fed to the
choice function directly."""

import itertools
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from quarnel import _near_interface_accel as accel
from quarnel import _near_interface_probe as probe

from quarnel.closed_form import normwise_error
from reference import case_values, reference_cases

LEVELS = ("avx512", "avx2", "baseline")
RUNNABLE = accel.cpu_levels
TESTS = pathlib.Path(__file__).parent

GX, GW = np.polynomial.legendre.leggauss(16)
TIGHT = dict(lam_mult=1.5, p=2, detour=2.0)


def child(env_level, code, timeout=300, **extra):
    """Runs `code` in a fresh interpreter with QUARNEL_CPU=env_level (None: unset)."""
    env = {k: v for k, v in os.environ.items() if k not in ("QUARNEL_CPU", "QUARNEL_PURE_NUMPY")}
    if env_level is not None:
        env["QUARNEL_CPU"] = env_level
    env.update(extra)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=timeout, cwd=TESTS)


# ---------------------------------------------------------------- the choice

# xcr0 with the SSE and AVX states (bits 1-2), and with the AVX-512 states too (bits 5-7).
YMM, ZMM = 0x7, 0xE7
FULL = dict(osxsave=True, avx=True, fma=True, avx2=True, avx512f=True, xcr0=ZMM)


@pytest.mark.parametrize("cpu, widest, runs", [
    (FULL, "avx512", ["avx512", "avx2", "baseline"]),
    (dict(FULL, avx512f=False), "avx2", ["avx2", "baseline"]),
    # the CPU has AVX-512F but the OS does not save the ZMM registers
    (dict(FULL, xcr0=YMM), "avx2", ["avx2", "baseline"]),
    # no AVX2 (an older CPU): the portable build, not the NumPy walks
    (dict(FULL, avx2=False, avx512f=False), "baseline", ["baseline"]),
    (dict(FULL, fma=False), "baseline", ["baseline"]),
    # AVX2 in CPUID but the OS saves no YMM state, or has not enabled XSAVE at all
    (dict(FULL, xcr0=0x3), "baseline", ["baseline"]),
    (dict(FULL, osxsave=False), "baseline", ["baseline"]),
    (dict(osxsave=False, avx=False, fma=False, avx2=False, avx512f=False, xcr0=0), "baseline",
     ["baseline"]),
])
def test_widest_level_the_cpu_runs_is_chosen(cpu, widest, runs):
    assert probe.choose_cpu_level("", **cpu) == (widest, runs)
    for level in runs:
        assert probe.choose_cpu_level(level, **cpu)[0] == level


@pytest.mark.parametrize("requested, cpu, message", [
    ("avx2", dict(FULL, avx2=False, avx512f=False),
     "QUARNEL_CPU=avx2: this CPU cannot run that level; it runs baseline"),
    ("avx512", dict(FULL, xcr0=YMM),
     "QUARNEL_CPU=avx512: this CPU cannot run that level; it runs avx2, baseline"),
    ("avx512", dict(FULL, osxsave=False),
     "QUARNEL_CPU=avx512: this CPU cannot run that level; it runs baseline"),
    ("AVX2", FULL, "QUARNEL_CPU=AVX2: unknown level; use avx512, avx2 or baseline"),
    ("sse4", FULL, "QUARNEL_CPU=sse4: unknown level; use avx512, avx2 or baseline"),
])
def test_a_level_the_cpu_lacks_or_no_level_is_refused(requested, cpu, message):
    with pytest.raises(ValueError, match="^" + message.replace("(", r"\(")):
        probe.choose_cpu_level(requested, **cpu)


def test_this_cpu_is_read_consistently():
    cpu = probe.detect_cpu()
    assert probe.choose_cpu_level("", **cpu) == (RUNNABLE[0], list(RUNNABLE))
    assert RUNNABLE[-1] == "baseline"


IMPORT = "import quarnel; print(quarnel.cpu_level, quarnel.accelerated)"


@pytest.mark.parametrize("value", ["bogus", "AVX512", "avx2 "]
                         + [level for level in LEVELS if level not in RUNNABLE])
def test_import_refuses_what_cannot_run(value):
    run = child(value, IMPORT, timeout=120)
    assert run.returncode != 0, run.stdout
    assert "ImportError: QUARNEL_CPU=" + value in run.stderr, run.stderr
    assert "unknown level" in run.stderr or "cannot run" in run.stderr


@pytest.mark.parametrize("value, want", [(None, RUNNABLE[0]), ("", RUNNABLE[0])]
                         + [(lv, lv) for lv in RUNNABLE])
def test_import_takes_the_widest_or_the_pinned_level(value, want):
    run = child(value, IMPORT, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == [want, "True"]


def test_walks_refuse_an_unknown_level_too():
    run = child("sse4", IMPORT, timeout=120, QUARNEL_PURE_NUMPY="1")
    assert run.returncode != 0, run.stdout
    assert "ImportError: QUARNEL_CPU=sse4: unknown level" in run.stderr, run.stderr


def test_walks_report_their_own_level():
    run = child(None, IMPORT, timeout=120, QUARNEL_PURE_NUMPY="1")
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["numpy", "False"]


# ---------------------------------------------------------------- numbers per level

def reference_columns():
    """The reference table as columns, one call per medium -> (got, want) in table order."""
    got, want = [], []
    media = {}
    for case in reference_cases():
        media.setdefault((case["k_p"], complex(*case["k_m"])), []).append(case)
    for (k_p, k_m), cases in media.items():
        rho = sorted({c["rho"] for c in cases})
        ordered = [c for r in rho for c in cases if c["rho"] == r]
        offsets = np.cumsum([0] + [sum(c["rho"] == r for c in cases) for r in rho])
        z = np.array([c["z"] for c in ordered])
        zp = np.array([c["zp"] for c in ordered])
        got.append(accel.near_interface_six_columns(
            k_p, k_m, np.array(rho), offsets.astype(np.int64), z, zp, TIGHT["lam_mult"],
            TIGHT["p"], TIGHT["detour"], 0, GX, GW))
        want.append(case_values(ordered))
    return np.concatenate(got), np.concatenate(want)


def fill_columns(n_threads):
    """Columns of 1 to 6 members and two of 300 (split over threads when there are two)."""
    rng = np.random.default_rng(12)
    sizes = np.concatenate([rng.integers(1, 7, 60), [300, 300]])
    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    n = int(offsets[-1])
    rho = rng.uniform(0.05, 30.0, len(sizes))
    s = rng.uniform(0.0, 2.0, n)
    share = rng.uniform(0.0, 1.0, n)
    return accel.near_interface_six_columns(1.0, 3 - 0.5j, rho, offsets, s * share,
                                            -s * (1.0 - share), 1.5, 1, 2.0, n_threads, GX, GW)


def reference_points():
    """The reference table through the point batch, one call -> (got, want)."""
    cases = reference_cases()
    k_m = {complex(*c["k_m"]) for c in cases}
    got = np.concatenate([accel.near_interface_six_batch(
        1.0, m, *(np.array([c[key] for c in cases if complex(*c["k_m"]) == m])
                  for key in ("rho", "z", "zp")), 1e-12, 1.5, 14, 1.0, GX, GW) for m in k_m])
    want = np.concatenate([case_values(reference_cases(m)) for m in k_m])
    return got, want


def level_results(out):
    """Run in a child pinned to one level: everything the tests below compare."""
    import quarnel

    got, want = reference_columns()
    points, points_want = reference_points()
    np.savez(out, level=quarnel.cpu_level, got=got, want=want, one=fill_columns(1),
             two=fill_columns(2), points=points, points_want=points_want)


LEVEL_SCRIPT = """
import sys
sys.path.insert(0, {tests!r})
from test_cpu_levels import level_results
level_results({out!r})
"""


@pytest.fixture(scope="module")
def by_level(tmp_path_factory):
    results = {}
    for level in RUNNABLE:
        out = tmp_path_factory.mktemp("levels") / f"{level}.npz"
        run = child(level, LEVEL_SCRIPT.format(tests=str(TESTS), out=str(out)))
        assert run.returncode == 0, run.stderr
        results[level] = dict(np.load(out))
    return results


@pytest.mark.parametrize("level", RUNNABLE)
def test_each_level_meets_the_column_accuracy(by_level, level):
    r = by_level[level]
    assert str(r["level"]) == level
    err = normwise_error(r["got"], r["want"])
    print(f"{level}: worst norm-wise error over {len(err)} reference members: {err.max():.2e}")
    assert err.max() <= 1e-12


@pytest.mark.parametrize("level", RUNNABLE)
def test_each_level_meets_the_point_accuracy(by_level, level):
    r = by_level[level]
    assert normwise_error(r["points"], r["points_want"]).max() <= 1e-11


@pytest.mark.parametrize("level", RUNNABLE)
def test_bits_do_not_depend_on_threads_within_a_level(by_level, level):
    r = by_level[level]
    assert np.array_equal(r["one"], r["two"])


@pytest.mark.parametrize("a, b", list(itertools.combinations(RUNNABLE, 2)))
def test_levels_agree(by_level, a, b):
    for key in ("got", "one", "points"):
        assert normwise_error(by_level[a][key], by_level[b][key]).max() <= 1e-14, key


# Thirteen Gauss points and p = 0: no multiple of any vector width, so every level meets
# a partial last block and a scalar remainder; the far member skips most blocks.
GX13, GW13 = np.polynomial.legendre.leggauss(13)


@pytest.mark.parametrize("rho, k_m", [(1.0, 2.0), (0.0, 10 - 5j), (8.0, 3 - 0.5j)])
def test_levels_agree_member_by_member(rho, k_m):
    z = np.array([0.0, 0.1, 0.0, 0.7, 30.0]) + (0.2 if rho == 0.0 else 0.0)
    zp = np.array([0.0, -0.1, -0.2, -0.5, -1.0])
    args = (rho, 1.0, k_m, 0.2, 1.5, 0, 2.0, GX13, GW13, z, zp)
    rule = probe.column_rule(*args[:9])
    want = np.array([(probe.core_six(rule["lam"], zi, zpi, 1.0, k_m) * rule["w"][:, None]).sum(0)
                     for zi, zpi in zip(z, zp)])
    got = {level: probe.column_members(*args, level=level) for level in RUNNABLE}
    for level in RUNNABLE:
        assert normwise_error(got[level], want).max() <= 1e-12, level
        assert normwise_error(got[level], got[RUNNABLE[0]]).max() <= 1e-14, level
