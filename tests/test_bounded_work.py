"""Every accepted input gives a correct result or a clear error before heavy work:
the column budget, the point route of six_pairs, refused settings and coercions,
and the edge values that used to give wrong numbers."""

import itertools
import json
import math
import subprocess
import sys

import numpy as np
import pytest

import quarnel
from quarnel import _column_plan as plan
from quarnel import _engine as engine
from quarnel import _numpy_walks as walks
from quarnel import _numpy_walks_column as column_walk
from quarnel import _numpy_walks_contour as contour_walk
from quarnel import _numpy_walks_far as far_walk
from quarnel.closed_form import homogeneous_six, normwise_error

accel = engine.accel
COMPILED = pytest.mark.skipif(accel is None, reason="needs the compiled module")
GX, GW = np.polynomial.legendre.leggauss(16)


# ---------------------------------------------------------------- rule size

SIZE_CASES = list(itertools.product(
    [0.0, 1e-3, 0.5, 3.0, 40.0, 300.0],      # rho
    [(1.0, 3 - 0.5j), (0.01, 2.0), (1.0, 1e-3), (1.0, 10 - 5j)],
    [0.0, 0.1, 5.0],                          # s_min
    [0.5, 1.5, 10.0],                         # lam_mult
    [0, 2],                                   # p
))


@COMPILED
def test_column_rule_size_bounds_the_rule_it_describes():
    from quarnel import _near_interface_probe as probe
    for rho, (k_p, k_m), s_min, lam_mult, p in SIZE_CASES:
        bound = probe.column_rule_size(rho, k_p, k_m, s_min, lam_mult, p, 2.0, 16)
        built = len(probe.column_rule(rho, k_p, k_m, s_min, lam_mult, p, 2.0, GX, GW)["lam"])
        # An upper bound, and a tight one where it matters: large rules.
        assert built <= bound <= max(4.0 * built, 2e4), (rho, k_p, k_m, s_min, lam_mult, p)
        with contour_walk.ieee_quiet():
            lam, _ = column_walk.column_rule(np.float64(rho), k_p, k_m, np.float64(s_min), lam_mult,
                                       p, 2.0, GX, GW)
        assert lam.size == built
        assert column_walk.fixed_rule_size(k_p, k_m, rho, s_min, lam_mult, p, 2.0, 16) == \
            pytest.approx(bound, rel=1e-12)


@pytest.mark.parametrize("use_walks", [pytest.param(False, marks=COMPILED), True])
def test_column_rule_size_follows_the_route_each_column_takes(use_walks):
    size = walks.column_rule_size if use_walks else accel.column_rule_size
    # Near column, far column (rho k >= 100, low members), empty column, NaN distance.
    rho = np.array([2.0, 400.0, 5.0, math.nan])
    offsets = np.array([0, 2, 4, 4, 5])
    z, zp = np.array([0.1, 0.3, 0.0, 0.01, 0.1]), np.array([-0.2, 0.0, -0.01, 0.0, -0.1])
    got = size(1.0, 3 - 0.5j, rho, offsets, z, zp, 1.5, 2, 2.0, 16)
    assert got[0] == column_walk.fixed_rule_size(1.0, 3 - 0.5j, 2.0, 0.3, 1.5, 2, 2.0, 16)
    far = far_walk.far_path(1.0, 3 - 0.5j, 400.0)
    assert far_walk.far_pair(far, 0.01, -0.01)
    assert got[1] == 2 * 2 * far_walk.FAR_PANELS * 4 * 16 + (far.pole is not None)
    assert got[2] == 0.0 and got[3] == 0.0


@pytest.mark.parametrize("use_walks", [pytest.param(False, marks=COMPILED), True])
def test_planned_routes_name_the_route_the_point_batch_takes_first(use_walks):
    routes = walks.planned_routes if use_walks else accel.planned_routes
    # Columns: far out on the interface (cut wraps for the rule and its members), far out
    # with a high member (a saddle path for it, the rule on the real axis), near.
    rho = np.array([1e4, 1e4, 2.0])
    offsets = np.array([0, 2, 4, 5])
    z = np.array([0.0, 1.0, 0.0, 5e3, 0.1])
    zp = np.array([0.0, -1.0, 0.0, -5e3, -0.1])
    far, point = routes(1.0, 3 - 0.5j, rho, offsets, z, zp)
    assert far.tolist() == [True, False, False]
    assert point.tolist() == [0, 0, 0, 1, 2]
    # Nearly equal media far out and high: beyond the real-axis path's reach.
    _, point = routes(1.0, 1.0001, [1e6], [0, 1], [3e5], [0.0])
    assert point.tolist() == [1]


# Each call would grind for seconds to minutes and then exhaust memory if the
# budget were not checked first; a hang fails through the timeout. Column 1's
# members sit too high for the far route (or its media do not allow it), so
# the fixed rule would be needed.
BUDGET_SCRIPT = """
import json, sys, numpy as np
from quarnel import _engine as engine, _numpy_walks as walks
gx, gw = np.polynomial.legendre.leggauss(16)
k_p, k_m, rho, z, p = json.loads(sys.argv[1])
args = (k_p, complex(*k_m), [1.0, rho], [0, 2, 3], [0.1, z, z], [-0.1, -0.3, -0.3], 1.5, p, 2.0,
        0, gx, gw)
found = []
for fn in ([engine.accel.near_interface_six_columns] if engine.accel else []) + [walks.six_columns]:
    try:
        fn(*args)
        found.append("returned")
    except MemoryError as e:
        found.append(str(e))
print(json.dumps(found))
"""


@pytest.mark.parametrize("k_p, k_m, rho, z, p, column", [
    (1.0, 3 - 0.5j, 1e6, 1000.0, 2, 1),
    (1.0, 3 - 0.5j, 3e4, 200.0, 5, 1),
    (1.0, 1 + 1e-9, 1e300, 1e300, 2, 1),  # nearly equal media, members high above the interface
    (1e300, 3 - 0.5j, 1.0, 0.2, 2, 0),
    (1.0, 3 - 0.5j, 1.0, 0.2, 20, 0),
])
def test_column_beyond_the_budget_is_refused_before_any_work(k_p, k_m, rho, z, p, column):
    case = [k_p, [k_m.real, k_m.imag], rho, z, p]
    run = subprocess.run([sys.executable, "-c", BUDGET_SCRIPT, json.dumps(case)],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    messages = json.loads(run.stdout)
    assert len(set(messages)) == 1  # compiled module and walks alike
    first_rho = 1.0 if column == 0 else rho
    assert messages[0].startswith(f"column {column} (rho = {first_rho:.10g}) needs a rule of "
                                  "about ")
    assert messages[0].endswith("beyond the column budget of 1048576 nodes (256 MiB); "
                                "evaluate its pairs with the point batch")


# ---------------------------------------------------------------- six_pairs route

def test_six_pairs_sends_what_the_column_batch_cannot_do_to_the_point_batch():
    # A lone distant pair too high for the far route, a pair at p = 20, and a
    # 24-member column that stays a column.
    rho = np.array([2e4, 1.0, 0.7] + [30.0] * 24)
    z = np.array([120.0, 0.1, 0.3] + list(np.linspace(0.0, 1.0, 24)))
    zp = np.array([-0.3, -0.2, -0.1] + list(np.linspace(-0.5, 0.0, 24)))
    got = quarnel.six_pairs(1.0, 3 - 0.5j, rho, z, zp)
    assert np.array_equal(got[0], quarnel.six_point(1.0, 3 - 0.5j, rho[:1], z[:1], zp[:1])[0])
    assert np.array_equal(got[3:], quarnel.six_columns(1.0, 3 - 0.5j, [30.0], [0, 24], z[3:],
                                                       zp[3:]))
    fine = quarnel.six_pairs(1.0, 3 - 0.5j, rho[1:3], z[1:3], zp[1:3], p=20)
    assert np.array_equal(fine, quarnel.six_point(1.0, 3 - 0.5j, rho[1:3], z[1:3], zp[1:3]))
    assert normwise_error(fine, got[1:3]).max() < 1e-12


def test_six_pairs_beyond_the_point_batch_is_its_error_promptly():
    # A lossless contrast at k R = 1.5e4, the observer 1.5 rho up over a shallow source, asked
    # for rtol 1e-12, below the pair's own conditioning (R k eps = 3.2e-12): too high for the
    # far route, and neither the saddle path nor the real axis shows it; only the fixed rule
    # could claim it. (The lossless pair at rho k 7.6e5 this test held before now has a
    # saddle path: its trace far down ends at the denser medium's cut.)
    with pytest.raises(RuntimeError, match="did not meet rtol|did not go quiet"):
        quarnel.six_pairs(1.0, 0.5, [1.0, 8293.830478095924], [0.2, 12182.676729641216],
                          [-0.3, -348.8914418793628], rtol=1e-12)
    # Further out not one digit of the phase is left: refused before any work.
    with pytest.raises(ValueError, match="no digit of the phase"):
        quarnel.six_pairs(1.0, 1 + 1e-9, [1.0, 1e300], [0.2, 0.2], [-0.3, -0.3])


@pytest.mark.parametrize("progress", [False, True])
def test_six_pairs_runs_of_columns_give_the_rows_of_one_call(monkeypatch, progress):
    rng = np.random.default_rng(3)
    rho = np.round(rng.uniform(0, 8, 300) * 2.0) / 2.0  # columns of about 18: all by rule
    z, zp = rng.uniform(0, 1, 300), -rng.uniform(0, 1, 300)
    whole = quarnel.six_pairs(1.0, 10 - 5j, rho, z, zp)
    monkeypatch.setattr(plan, "COLUMN_RUN", 17)  # many runs, columns never split
    lay = quarnel.group_columns(rho)
    one_call = quarnel.six_columns(1.0, 10 - 5j, lay.rho, lay.offsets, z[lay.order],
                                   zp[lay.order])[lay.back]
    assert np.array_equal(quarnel.six_pairs(1.0, 10 - 5j, rho, z, zp, progress=progress),
                          one_call)
    assert np.array_equal(whole, one_call)


# ---------------------------------------------------------------- refused values

@COMPILED
@pytest.mark.parametrize("rtol", [math.nan, -1e-9, -math.inf])
def test_compiled_point_batch_refuses_a_tolerance_it_cannot_meet(rtol):
    n = 3000  # would take many seconds if the check came after the work
    with pytest.raises(ValueError, match=r"^need rtol >= 0$"):
        accel.near_interface_six_batch(1.0, 2.0, np.linspace(0, 5, n), np.full(n, 0.1),
                                       np.full(n, -0.1), rtol, 1.5, 12, 1.0, GX, GW)


def test_python_functions_refuse_rtol_below_double_precision():
    with pytest.raises(ValueError, match=r"rtol must be >= 1e-13"):
        quarnel.six_point(1.0, 2.0, [1.0], [0.1], [-0.1], rtol=1e-14)
    with pytest.raises(ValueError, match=r"rtol must be >= 1e-13"):
        quarnel.six_point(1.0, 2.0, [1.0], [0.1], [-0.1], rtol=0.0)
    assert np.isfinite(quarnel.six_point(1.0, 2.0, [1.0], [0.1], [-0.1], rtol=1e-13)).all()


REAL = dict(k_p=1.0, k_m=2.0, rho=[1.0, 2.0], z=[0.1, 0.1], zp=[-0.1, -0.1])


@pytest.mark.parametrize("fn", ["six_point", "six_pairs"])
@pytest.mark.parametrize("name", ["rho", "z", "zp"])
def test_complex_arrays_are_refused_by_name(fn, name):
    args = dict(REAL, **{name: np.array(REAL[name]) + 1e-3j})
    with pytest.raises(TypeError, match=f"^{name} must be real"):
        getattr(quarnel, fn)(**args)


@pytest.mark.parametrize("offsets, error", [
    ([0, 0.9, 2], ValueError), ([0, math.nan, 2], ValueError), ([0, 1 + 0j, 2], TypeError),
    ([False, True, True], TypeError),
])
def test_offsets_that_are_not_integers_are_refused(offsets, error):
    args = dict(k_p=1.0, k_m=2.0, rho=[1.0, 2.0], z=[0.1, 0.2], zp=[-0.1, -0.1])
    with pytest.raises(error, match="^offsets must be integers"):
        quarnel.six_columns(offsets=offsets, **args)
    assert np.array_equal(quarnel.six_columns(offsets=[0.0, 1.0, 2.0], **args),
                          quarnel.six_columns(offsets=[0, 1, 2], **args))


def test_group_columns_refuses_complex_distances():
    with pytest.raises(TypeError, match="^rho must be real"):
        quarnel.group_columns([1.0 + 2j])


# ---------------------------------------------------------------- edge values

PATHS = [pytest.param(False, marks=COMPILED, id="compiled"), pytest.param(True, id="walks")]


@pytest.mark.parametrize("use_walks", PATHS)
@pytest.mark.parametrize("lam_mult", [1e-3, 0.5, 1.05])
def test_small_lam_mult_keeps_the_rays_beyond_the_head(use_walks, lam_mult):
    point = walks.six_batch if use_walks else accel.near_interface_six_batch
    column = walks.six_columns if use_walks else accel.near_interface_six_columns
    rho, z, zp = np.array([0.5, 3.0]), np.array([0.0, 0.2]), np.array([-0.1, -0.3])
    want = homogeneous_six(2.0, rho, z - zp)
    got = point(2.0, 2.0, rho, z, zp, 1e-10, lam_mult, 12, 1.0, GX, GW)
    assert normwise_error(got, want).max() < 1e-12
    got = column(2.0, 2.0, rho, np.array([0, 1, 2]), z, zp, lam_mult, 2, 2.0, 0, GX, GW)
    assert normwise_error(got, want).max() < 1e-12
    # With a contrast the result is the one at lam_mult = 1.1, where the rays start.
    got = point(1.0, 3 - 0.5j, rho, z, zp, 1e-10, lam_mult, 12, 1.0, GX, GW)
    at_head = point(1.0, 3 - 0.5j, rho, z, zp, 1e-10, 1.1, 12, 1.0, GX, GW)
    assert np.array_equal(got, at_head)


@pytest.mark.parametrize("use_walks", PATHS)
@pytest.mark.parametrize("rho", [5e-324, 1e-307, 1e-200, 1e-30])
def test_tiny_rho_gives_the_rho_zero_result(use_walks, rho):
    point = walks.six_batch if use_walks else accel.near_interface_six_batch
    column = walks.six_columns if use_walks else accel.near_interface_six_columns
    r, z, zp = np.array([rho, 0.0]), np.array([1.0, 1.0]), np.array([0.0, 0.0])
    for k_m in (1.0, 3 - 0.5j):
        got = point(1.0, k_m, r, z, zp, 1e-10, 1.5, 12, 1.0, GX, GW)
        assert np.array_equal(got[0], got[1])
        cols = column(1.0, k_m, r, np.array([0, 1, 2]), z, zp, 1.5, 2, 2.0, 0, GX, GW)
        assert np.array_equal(cols[0], cols[1])
        if k_m == 1.0:
            assert normwise_error(got, homogeneous_six(1.0, r, z - zp)).max() < 1e-13


# ---------------------------------------------------------------- repeated pairs

def test_repeated_pairs_are_spread_in_place_in_input_order(monkeypatch):
    rng = np.random.default_rng(11)
    distinct = np.stack([rng.uniform(0, 9, 23), rng.uniform(0, 1, 23), -rng.uniform(0, 1, 23)])
    pick = rng.integers(0, 23, 400)
    rho, z, zp = distinct[:, pick]
    alone = quarnel.six_point(1.0, 3 - 0.5j, *distinct, rtol=1e-6)
    monkeypatch.setattr(engine, "ROW_CHUNK", 5)  # many steps in both passes
    seen = []
    real = engine.six_batch
    monkeypatch.setattr(engine, "six_batch", lambda *a: seen.append(len(a[2])) or real(*a))
    got = quarnel.six_point(1.0, 3 - 0.5j, rho, z, zp, rtol=1e-6)
    assert seen == [len(np.unique(pick))]
    assert np.array_equal(got, alone[pick])


# ---------------------------------------------------------------- misaligned input

def misaligned(values, dtype=np.float64):
    """A C-contiguous copy of values whose data starts one byte off alignment."""
    values = np.asarray(values, dtype=dtype)
    raw = np.zeros(values.nbytes + 1, dtype=np.uint8)
    out = np.frombuffer(raw.data, dtype=dtype, count=values.size, offset=1)
    out[...] = values
    assert not out.flags.aligned and out.flags.c_contiguous
    return out


@COMPILED
def test_misaligned_arrays_are_read_as_their_values():
    # Dask hands arrays over as pickled buffers that need not be aligned; reading
    # doubles through them misaligned is undefined behaviour (the sanitizer run
    # reports it), so the module copies them first.
    rho, z, zp = np.array([0.5, 2.0, 2.0]), np.array([0.1, 0.0, 0.3]), np.array([-0.2, -0.1, 0.0])
    want = accel.near_interface_six_batch(1.0, 3 - 0.5j, rho, z, zp, 1e-8, 1.5, 12, 1.0, GX, GW)
    got = accel.near_interface_six_batch(1.0, 3 - 0.5j, misaligned(rho), misaligned(z),
                                         misaligned(zp), 1e-8, 1.5, 12, 1.0, misaligned(GX),
                                         misaligned(GW))
    assert np.array_equal(got, want)
    offsets = np.array([0, 1, 3])
    want = accel.near_interface_six_columns(1.0, 3 - 0.5j, rho[:2], offsets, z, zp, 1.5, 2, 2.0,
                                            0, GX, GW)
    got = accel.near_interface_six_columns(1.0, 3 - 0.5j, misaligned(rho[:2]),
                                           misaligned(offsets, np.int64), misaligned(z),
                                           misaligned(zp), 1.5, 2, 2.0, 0, misaligned(GX),
                                           misaligned(GW))
    assert np.array_equal(got, want)
