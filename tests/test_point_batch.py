"""The compiled point batch: its Python surface, its checks and its numbers."""

import os
import subprocess
import sys
import threading
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from quarnel import _near_interface_accel as accel

from quarnel.closed_form import homogeneous_six, normwise_error
from reference import HOMOGENEOUS_PAIRS, reference_cases


GX, GW = np.polynomial.legendre.leggauss(10)
# Settings at which the package promises 1e-12 norm-wise (README table).
TIGHT = dict(rtol=1e-10, lam_mult=1.5, depth=12, detour=2.0)


def batch(k_p, k_m, rho, z, zp, rtol=1e-8, lam_mult=1.5, depth=12, detour=2.0, gx=GX, gw=GW):
    return accel.near_interface_six_batch(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour,
                                          gx, gw)


# ---------------------------------------------------------------- surface

MODULE_DOC = ("quarnel#680 U2 and #899 item 1: the C++ twins of _near_interface.six_point and "
              "_near_interface.six_columns. Optional; _near_interface falls back to the numpy "
              "walks without it.")
BATCH_DOC = ("six_point over parallel (rho, z, zp) arrays -> (n, 6) complex. k_p/k_m arrive "
             "derived (k_medium keeps the branch choice); the U1 memo layer in Python hands this "
             "UNIQUE triples only.")


def test_module_doc_and_marker():
    assert accel.__doc__ == MODULE_DOC and len(MODULE_DOC) == 175
    assert accel.near_interface_680 is True


ARG_NAMES = ["k_p", "k_m", "rho", "z", "zp", "rtol", "lam_mult", "depth", "detour", "gx", "gw"]


def test_help_shows_signature_then_doc(capsys):
    help(accel.near_interface_six_batch)
    text = capsys.readouterr().out
    signature, rest = text.split("near_interface_six_batch(", 2)[-1].split("\n", 1)
    names = [part.split(":")[0].strip() for part in signature.split(") ->")[0].split(", ")
             if ":" in part and not part.strip().startswith(("typing", "numpy", "complex"))]
    assert names == ARG_NAMES
    assert "complex128" in signature.split(") ->")[1]
    assert rest.strip() == BATCH_DOC


def test_keywords_in_registered_order():
    args = dict(k_p=1.0, k_m=2.0, rho=[1.0], z=[0.1], zp=[-0.1], rtol=1e-8, lam_mult=1.5,
                depth=12, detour=2.0, gx=GX, gw=GW)
    by_kw = accel.near_interface_six_batch(**args)
    by_pos = accel.near_interface_six_batch(*args.values())
    assert np.array_equal(by_kw, by_pos)


def test_conversions_leave_callers_arrays_alone():
    ref = batch(1.0, 2.0, np.array([1.0, 2.0, 3.0]), np.full(3, 0.25), np.full(3, -0.5))
    as_list = batch(1, 2.0, [1, 2, 3], [0.25] * 3, [-0.5] * 3)  # ints for doubles too
    assert np.array_equal(as_list, ref)

    wide = np.array([[1.0, 9.0], [2.0, 9.0], [3.0, 9.0]])
    strided = wide[:, 0]
    assert not strided.flags.c_contiguous
    before = wide.copy()
    assert np.array_equal(batch(1.0, 2.0, strided, np.full(3, 0.25), np.full(3, -0.5)), ref)
    assert np.array_equal(wide, before) and not strided.flags.c_contiguous

    assert np.array_equal(batch(1.0, 2, [1, 2, 3], [0.25] * 3, [-0.5] * 3), ref)  # int k_m


@pytest.mark.parametrize("bad", [
    dict(depth=12.0),                    # float for an int
    dict(depth=2**31),                   # outside 32-bit
    dict(k_m="2"),                       # no complex conversion
    dict(rho=object()),                  # NumPy cannot convert
])
def test_conversion_failures_are_type_errors_before_any_check(bad):
    # z has the wrong length: the TypeError must win over that check.
    args = dict(k_p=1.0, k_m=2.0, rho=[1.0], z=[0.1, 0.2], zp=[-0.1], rtol=1e-8, lam_mult=1.5,
                depth=12, detour=2.0, gx=GX, gw=GW)
    args.update(bad)
    with pytest.raises(TypeError):
        accel.near_interface_six_batch(**args)


@pytest.mark.parametrize("name", ["rho", "z", "zp"])
def test_complex_pairs_are_refused_not_cut_to_their_real_part(name):
    args = dict(k_p=1.0, k_m=2.0, rho=[1.0], z=[0.1], zp=[-0.1], rtol=1e-8, lam_mult=1.5,
                depth=12, detour=2.0, gx=GX, gw=GW)
    args[name] = np.array(args[name]) + 0.5j
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a ComplexWarning alone is not a refusal
        with pytest.raises(TypeError, match=f"{name} must be real"):
            accel.near_interface_six_batch(**args)


def test_missing_and_unknown_keywords_are_type_errors():
    with pytest.raises(TypeError):
        accel.near_interface_six_batch(1.0, 2.0, [1.0], [0.1], [-0.1], 1e-8, 1.5, 12, 2.0, GX)
    with pytest.raises(TypeError):
        accel.near_interface_six_batch(1.0, 2.0, [1.0], [0.1], [-0.1], 1e-8, 1.5, 12, 2.0, GX,
                                       GW, n_threads=2)


# ---------------------------------------------------------------- checks

ONE = [1.0]


@pytest.mark.parametrize("rho, z, zp, gx, gw, message", [
    (np.ones((2, 1)), [0.1, 0.2, 0.3], ONE, GX, GW,
     "array has incorrect number of dimensions: 2; expected 1"),
    (1.0, [0.1], [-0.1], GX, GW, "array has incorrect number of dimensions: 0; expected 1"),
    (ONE, np.ones((1, 1)), 5.0, GX, GW, "array has incorrect number of dimensions: 2; expected 1"),
    (ONE, [0.1], 5.0, GX, GW, "array has incorrect number of dimensions: 0; expected 1"),
    (ONE, [0.1, 0.2], [-0.1], GX, GW, "rho, z and zp must have the same length"),
    (ONE, [0.1], [-0.1, -0.2], [], [], "rho, z and zp must have the same length"),
    (ONE, [0.1], [-0.1], GX[:5], GW[:4], "bad Gauss rule"),
    (ONE, [0.1], [-0.1], [], [], "bad Gauss rule"),
    (ONE, [0.1], [-0.1], GX[None, :], GW, "bad Gauss rule"),
    ([], [], [], [], [], "bad Gauss rule"),
    (ONE, [-0.1], [-0.1], GX, GW, "need z >= 0 >= zp"),
    (ONE, [0.1], [0.1], GX, GW, "need z >= 0 >= zp"),
    (ONE, [np.nan], [-0.1], GX, GW, "need z >= 0 >= zp"),
    (ONE, [0.1], [np.nan], GX, GW, "need z >= 0 >= zp"),
    ([0.0], [0.0], [0.0], GX, GW, "need R > 0"),
    ([-1.0], [0.5], [-0.5], GX, GW, "need R > 0"),
    # point 1 fails R > 0 before point 3 fails the heights
    ([1.0, -1.0, 1.0, 1.0], [0.1, 0.1, 0.1, -0.1], [-0.1] * 4, GX, GW, "need R > 0"),
    # and the heights test comes first within one point
    ([-1.0], [-0.1], [-0.1], GX, GW, "need z >= 0 >= zp"),
])
def test_failure_table(rho, z, zp, gx, gw, message):
    with pytest.raises(ValueError) as err:
        batch(1.0, 2.0, rho, z, zp, gx=gx, gw=gw)
    assert str(err.value) == message


@pytest.mark.parametrize("rho, z, zp", [
    ([0.0], [0.0], [-1.0]),
    ([1.0], [0.0], [0.0]),
    ([1.0], [-0.0], [0.0]),   # -0.0 >= 0 and +0.0 <= 0
])
def test_domain_boundary_points_pass(rho, z, zp):
    out = batch(1.0, 2.0, rho, z, zp)
    assert out.shape == (1, 6) and np.isfinite(out).all()


def test_nan_rho_passes_the_checks_and_reaches_the_evaluator():
    out = batch(1.0, 2.0, [np.nan, 1.0], [0.1, 0.1], [-0.1, -0.1])
    assert np.isnan(out[0]).any() and np.isfinite(out[1]).all()


def test_empty_batch():
    out = batch(1.0, 2.0, [], [], [])
    assert out.shape == (0, 6) and out.dtype == np.complex128


def test_exhausted_ray_budget_is_a_runtime_error():
    with pytest.raises(RuntimeError) as err:
        batch(1.0, 2.0, [1.0, 2.0], [0.1, 0.1], [-0.1, -0.1], rtol=0.0, depth=0)
    assert str(err.value) == "rotated tail did not go quiet inside the panel budget"


def test_result_layout():
    out = batch(1.0, 3 - 0.5j, [0.5, 1.5], [0.2, 0.3], [-0.1, -0.2])
    assert out.dtype == np.complex128 and out.flags.c_contiguous and out.strides == (96, 16)
    # row i is point i alone
    assert np.array_equal(out[1], batch(1.0, 3 - 0.5j, [1.5], [0.3], [-0.2])[0])


# ---------------------------------------------------------------- truth



@pytest.mark.parametrize("k", [1.0, 2.5])
def test_homogeneous_media_match_the_closed_form(k):
    rho, z, zp = np.array(HOMOGENEOUS_PAIRS).T
    got = batch(k, k, rho, z, zp, **TIGHT)
    want = homogeneous_six(k, rho, z - zp)
    err = normwise_error(got, want)
    assert err.max() <= 1e-12, err


def test_contrasts_match_the_high_precision_table():
    cases = reference_cases()
    assert {complex(*c["k_m"]) for c in cases} >= {2, 3 - 0.5j, 10 - 5j}
    worst = 0.0
    for case in cases:
        want = np.array([complex(*v) for v in case["values"]])
        got = batch(case["k_p"], complex(*case["k_m"]), [case["rho"]], [case["z"]],
                    [case["zp"]], **TIGHT)[0]
        err = normwise_error(got[None], want[None])[0]
        assert err <= 1e-12, (case, err)
        worst = max(worst, err)
    print(f"worst norm-wise error over {len(cases)} contrast cases: {worst:.2e}")


# ---------------------------------------------------------------- threads

THREAD_SCRIPT = """
import sys, numpy as np
from quarnel import _near_interface_accel as a
rng = np.random.default_rng(7)
n = 64
rho = rng.uniform(0, 20, n); z = rng.uniform(0, 1, n); zp = -rng.uniform(0, 1, n)
gx, gw = np.polynomial.legendre.leggauss(10)
out = a.near_interface_six_batch(1.0, 3 - 0.5j, rho, z, zp, 1e-8, 1.5, 12, 2.0, gx, gw)
sys.stdout.write(out.tobytes().hex())
"""


def test_results_do_not_depend_on_the_thread_count():
    outputs = set()
    for threads in ("1", "2", "4"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        run = subprocess.run([sys.executable, "-c", THREAD_SCRIPT], env=env, check=True,
                             capture_output=True, text=True)
        outputs.add(run.stdout)
    assert len(outputs) == 1


def test_interpreter_lock_is_released_during_the_batch():
    rng = np.random.default_rng(3)
    n = 1500
    rho = rng.uniform(0, 50, n)
    ticks = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks[0] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        before = ticks[0]
        batch(1.0, 3 - 0.5j, rho, np.full(n, 0.1), np.full(n, -0.1), rtol=1e-10)
        during = ticks[0] - before
    finally:
        stop.set()
        spinner.join()
    assert during > 10_000


def test_concurrent_python_callers_get_serial_results():
    rng = np.random.default_rng(5)
    jobs = [(rng.uniform(0, 30, 40), rng.uniform(0, 1, 40), -rng.uniform(0, 1, 40))
            for _ in range(6)]
    serial = [batch(1.0, 10 - 5j, *job) for job in jobs]
    with ThreadPoolExecutor(max_workers=4) as pool:
        parallel = list(pool.map(lambda job: batch(1.0, 10 - 5j, *job), jobs))
    for a, b in zip(serial, parallel):
        assert np.array_equal(a, b)
