"""Embedded in a solver: forked workers and Ctrl-C.

Every case runs in its own interpreter with a timeout, because the faults these
tests catch are hangs (a child waiting for threads that fork did not copy, a
call that ignores SIGINT).
"""

import json
import os
import subprocess
import sys

import pytest

import quarnel

HERE = os.path.dirname(__file__)


def run_script(script, *args, env=None, timeout=180):
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                          timeout=timeout, cwd=HERE, env=dict(os.environ, **(env or {})))


# ---------------------------------------------------------------- fork

FORK_SCRIPT = """
import os, sys, numpy as np, quarnel
r = np.linspace(0, 10, 40); z = np.full(40, .2); zp = np.full(40, -.3)

def both(n_threads=0):
    return (quarnel.six_pairs(1.0, 3 - 0.5j, r, z, zp, p=1, n_threads=n_threads),
            quarnel.six_point(1.0, 3 - 0.5j, r[:8], z[:8], zp[:8], rtol=1e-6))

parent = both()  # starts OpenMP's threads in the parent
pid = os.fork()
if pid == 0:
    same = all(np.array_equal(a, b) for n in (0, 2) for a, b in zip(both(n), parent))
    grandchild = os.fork()
    if grandchild == 0:
        os._exit(0 if all(np.array_equal(a, b) for a, b in zip(both(), parent)) else 3)
    _, status = os.waitpid(grandchild, 0)
    os._exit(0 if same and os.waitstatus_to_exitcode(status) == 0 else 3)
_, status = os.waitpid(pid, 0)
after = both()  # the parent keeps its threads
print(os.waitstatus_to_exitcode(status), all(np.array_equal(a, b) for a, b in zip(after, parent)))
"""

POOL_SCRIPT = """
import multiprocessing, numpy as np, quarnel
rng = np.random.default_rng(5)
rho = np.round(rng.uniform(0, 20, 400), 1); z = rng.uniform(0, 1, 400); zp = -rng.uniform(0, 1, 400)

def pairs(sl):
    return quarnel.six_pairs(1.0, 10 - 5j, rho[sl], z[sl], zp[sl])

def points(sl):
    return quarnel.six_point(1.0, 10 - 5j, rho[sl], z[sl], zp[sl], rtol=1e-6)

if __name__ == "__main__":
    slices = [slice(i, i + 100) for i in range(0, 400, 100)] + [slice(0, 10), slice(30, 40)]
    mine = [pairs(sl) for sl in slices] + [points(sl) for sl in slices]
    with multiprocessing.get_context("fork").Pool(2) as pool:
        theirs = pool.map(pairs, slices) + pool.map(points, slices)
    print(all(np.array_equal(a, b) for a, b in zip(mine, theirs)))
"""


@pytest.mark.skipif(not quarnel.accelerated, reason="the NumPy walks start no threads")
def test_forked_child_computes_the_parents_numbers():
    run = run_script(FORK_SCRIPT, env={"OMP_NUM_THREADS": "2"}, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["0", "True"]


@pytest.mark.skipif(not quarnel.accelerated, reason="the NumPy walks start no threads")
def test_fork_context_pool_gives_bit_identical_rows():
    run = run_script(POOL_SCRIPT, env={"OMP_NUM_THREADS": "2"}, timeout=180)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["True"]


# ---------------------------------------------------------------- Ctrl-C

# Each call would run for far longer than the test's timeout; SIGINT comes once
# it has started. It must end in KeyboardInterrupt with SciPy's error actions
# as they were, and the module must still compute afterwards.
SIGINT_SCRIPT = """
import json, os, signal, sys, threading, time
import numpy as np, scipy.special as sc, quarnel
from quarnel import _engine as engine, _near_interface as api
entry = sys.argv[1]
rng = np.random.default_rng(1)
# A runner that starts jobs in the background may hand down SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)

def point_inputs(n):
    return rng.uniform(0, 50, n), rng.uniform(0, 1, n), -rng.uniform(0, 1, n)

def column_inputs(n_col, per):
    rho = np.repeat(np.arange(1, n_col + 1) * 0.37, per)
    return rho, rng.uniform(0, 1, len(rho)), -rng.uniform(0, 1, len(rho))

def call():
    gx, gw = api.gauss_rule(16)
    if entry == "near_interface_six_batch":
        return engine.accel.near_interface_six_batch(1.0, 3 - 0.5j, *point_inputs(10**6), 1e-10,
                                                     1.5, 12, 1.0, gx, gw)
    if entry == "near_interface_six_columns":  # one column: its members are split
        n = 300_000
        return engine.accel.near_interface_six_columns(1.0, 3 - 0.5j, [2.0], [0, n],
                                                       rng.uniform(0, 1, n), -rng.uniform(0, 1, n),
                                                       1.5, 6, 2.0, 0, gx, gw)
    if entry == "six_point":
        return quarnel.six_point(1.0, 3 - 0.5j, *point_inputs(int(sys.argv[2])))
    if entry == "six_columns":
        rho, z, zp = column_inputs(2000, 500)
        lay = quarnel.group_columns(rho)
        return quarnel.six_columns(1.0, 3 - 0.5j, lay.rho, lay.offsets, z, zp, p=5)
    if entry.startswith("six_pairs"):
        return quarnel.six_pairs(1.0, 3 - 0.5j, *column_inputs(2000, 500), p=5,
                                 progress=entry.endswith("progress"))

sc.seterr(all="warn", singular="raise", loss="ignore")
before = sc.geterr()
sent = []

def interrupt():
    time.sleep(0.5)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt, daemon=True).start()
outcome = "returned"
try:
    call()
except KeyboardInterrupt:
    outcome = "interrupted"
delay = time.monotonic() - sent[0] if sent else None
after = sc.geterr()
usable = quarnel.six_point(1.0, 2.0, [1.0], [0.1], [-0.1]).shape == (1, 6)
print(json.dumps(dict(outcome=outcome, delay=delay, same=after == before, usable=usable)))
"""

COMPILED = pytest.mark.skipif(not quarnel.accelerated, reason="needs the compiled module")


@pytest.mark.parametrize("entry, env", [
    pytest.param("near_interface_six_batch", {}, marks=COMPILED),
    pytest.param("near_interface_six_columns", {}, marks=COMPILED),
    ("six_point 100000", {}),
    ("six_columns", {}),
    ("six_pairs", {}),
    ("six_pairs_progress", {}),
    ("six_point 10000", {"QUARNEL_PURE_NUMPY": "1"}),
    ("six_pairs", {"QUARNEL_PURE_NUMPY": "1"}),
])
def test_sigint_interrupts_and_restores_scipy_error_actions(entry, env):
    run = run_script(SIGINT_SCRIPT, *entry.split(), env=dict(env, OMP_NUM_THREADS="2"),
                     timeout=120)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout.splitlines()[-1])
    assert report["outcome"] == "interrupted"
    assert report["same"] and report["usable"]
