"""Far pairs: the cut-wrap route against the closed form, the far reference table and
today's path where both hold; segments out of depth reported; far columns kept small."""

import math
import os
import subprocess
import sys

import numpy as np
import pytest

from quarnel import _near_interface as ni
from quarnel import _numpy_walks as walks
from quarnel import _numpy_walks_far as far_walk
from quarnel.closed_form import homogeneous_six, normwise_error
from reference import case_values, far_reference_cases, high_cases

try:
    from quarnel import _near_interface_probe as probe
except ImportError:
    probe = None

EPS = np.finfo(float).eps
GX, GW = ni.gauss_rule(ni.ORDER)
RHO_K = [1e3, 1e4, 1e5, 1e6, 1e7]
PLASMONIC = complex(np.sqrt(-10 - 1j))
needs_accel = pytest.mark.skipif(not ni.accelerated, reason="compiled module not built")
needs_probe = pytest.mark.skipif(probe is None, reason="probe module not built")


def aim(rho, kk):
    """Worst norm-wise error allowed: 1e-9, or the problem's own conditioning in rho."""
    return np.maximum(1e-9, 10.0 * np.asarray(rho) * kk * EPS)


def compiled_point(k_p, k_m, rho, z, zp):
    return ni.six_point(k_p, k_m, rho, z, zp)


def compiled_pairs(k_p, k_m, rho, z, zp):
    return ni.six_pairs(k_p, k_m, rho, z, zp)


def walk_point(k_p, k_m, rho, z, zp):
    return walks.six_batch(k_p, k_m, rho, z, zp, ni.RTOL, ni.LAM_MULT, ni.DEPTH, ni.DETOUR,
                           GX, GW)


def walk_pairs(k_p, k_m, rho, z, zp):
    layout = ni.group_columns(rho)
    z, zp = np.asarray(z)[layout.order], np.asarray(zp)[layout.order]
    return walks.six_columns(k_p, k_m, layout.rho, layout.offsets, z, zp, ni.LAM_MULT, ni.P,
                             ni.COLUMN_DETOUR, 0, GX, GW)[layout.back]


BATCHES = [pytest.param(compiled_point, marks=needs_accel, id="six_point"),
           pytest.param(compiled_pairs, marks=needs_accel, id="six_pairs"),
           pytest.param(walk_point, id="walk_point"), pytest.param(walk_pairs, id="walk_pairs")]


# ---------------------------------------------------------------- truth


@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("k", [1.0, 2.5])
def test_equal_media_far_pairs_meet_the_aim(batch, k):
    # The table (k = 1, z = 0.1, zp = -0.1) and a higher pair, rho k = 1e3 .. 1e7.
    rho = np.repeat(np.array(RHO_K) / k, 2)
    z, zp = np.tile([0.1, 0.3], len(RHO_K)), np.tile([-0.1, -0.05], len(RHO_K))
    err = normwise_error(batch(k, k, rho, z, zp), homogeneous_six(k, rho, z - zp))
    assert (err <= aim(rho, k)).all(), list(zip(rho, err))


def _far_table(k_m):
    cases = [c for c in far_reference_cases() if complex(*c["k_m"]) == k_m]
    assert len(cases) == 5, k_m
    rho, z, zp = (np.array([c[key] for c in cases]) for key in ("rho", "z", "zp"))
    want = np.array([[complex(*v) for v in c["values"]] for c in cases])
    return cases[0]["k_p"], rho, z, zp, want


@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("k_m", [3 - 0.5j, 2.0, 0.5, 300 - 300j, PLASMONIC],
                         ids=["lossy", "denser", "rarer", "high-contrast", "plasmonic"])
def test_contrast_far_pairs_match_the_far_table(batch, k_m):
    k_p, rho, z, zp, want = _far_table(k_m)
    err = normwise_error(batch(k_p, k_m, rho, z, zp), want)
    assert (err <= aim(rho, max(k_p, abs(k_m)))).all(), list(zip(rho, err))


def test_far_table_is_independent_and_converged():
    # Two settings with cuts leaning to opposite sides and different precision agree.
    worst = max(c["err_est"] for c in far_reference_cases())
    assert worst < 1e-13, worst


# Close branch points joined on one line: the joined branch point right of the line
# (1.0001), left of it (1 - 1e-6j), and the lower medium's line kept (0.9999).
CLOSE = [1.0001, 1 - 1e-6j, 0.9999]


@needs_probe
@pytest.mark.parametrize("k_m", [1.0, 3 - 0.5j, 2.0, 0.5, 1 - 0.1j, 300 - 300j, PLASMONIC]
                         + CLOSE)
@pytest.mark.parametrize("rho_k", [3.0, 100.0, 400.0])
def test_cut_wraps_agree_with_the_real_axis_path(monkeypatch, k_m, rho_k):
    # Where today's path is still exact, the wraps plus residues must give the same
    # integrals: a wrong sheet, side or residue sign shows as an O(1) difference.
    kk = max(1.0, abs(k_m))
    monkeypatch.setattr(far_walk, "FAR_MIN_RHO_K", 0.0)
    for z, zp in [(0.1, -0.1), (0.0, -0.02), (0.05, 0.0)]:
        args = (1.0, k_m, rho_k / kk, z, zp)
        usable, far, _, unmet = probe.six_point_far(*args, 1e-12, 14, GX, GW)
        ok, near, _ = probe.six_point_one(*args, 1e-12, 1.5, 14, 1.0, GX, GW)
        assert usable and ok
        # Wherever the improper side of the cuts stays small (the route's criterion
        # without its distance floor) the two agree.
        if far_walk.far_pair(far_walk.far_path(1.0, k_m, rho_k / kk), z, zp):
            assert unmet == 0.0 and normwise_error(far, near) <= 1e-11, (z, zp)


# Close branch points a thousandth of rho over the interface with the height split
# unevenly: the saddle lies within its Gaussian's width of both branch points and no
# saddle path serves. Their joined line takes them while its improper side (both g jump
# there, so the heights add) grows up to exp(4); where today's path is exact the two agree
# well inside the aim up to that bound. Past it the line's span no longer holds the
# improper side (measured here: 1.5e-13 at growth 4, 5e-10 at 6, 6e-7 at 8).
@needs_probe
@pytest.mark.parametrize("k_m", CLOSE)
def test_joined_line_of_growing_close_pairs_against_the_real_axis_path(k_m):
    rho = 2000.0
    f = far_walk.far_path(1.0, k_m, rho)
    for growth in (1.0, 3.99, 6.0):
        h = math.sqrt(growth * 4.0 * rho * math.cos(far_walk.FAR_TILT))
        for up in (0.15, 0.85):
            z, zp = up * h, -(1.0 - up) * h
            assert not far_walk.far_pair(f, z, zp)
            assert far_walk.far_close_pair(f, z, zp) == (growth < 4.0)
            if growth > 4.0:
                continue
            usable, far, _, unmet = probe.six_point_far(1.0, k_m, rho, z, zp, 1e-12, 14, GX, GW)
            ok, near, _ = probe.six_point_one(1.0, k_m, rho, z, zp, 1e-12, 1.5, 14, 1.0, GX, GW)
            assert usable and ok and unmet == 0.0
            assert normwise_error(far, near) <= 1e-12, (growth, up)


def _refused_close_pairs():
    return [c for c in high_cases() if abs(complex(*c["k_m"]) - 1.0) < 1e-3
            and c["rho"] >= 1e5 and c["z"] != -c["zp"]]


@pytest.mark.parametrize("batch", [BATCHES[0], BATCHES[2]])
def test_close_pairs_no_saddle_path_serves_answer_on_the_joined_line(batch):
    # Refused before, at every tolerance: the saddle route's path cannot be traced past
    # the two branch points, and the far route kept to a growth of exp(1/8). The fourth
    # was answered 2% off by a path whose trace stepped past them onto another line.
    from quarnel import _numpy_walks_saddle as saddle_walk
    cases = _refused_close_pairs()
    assert len(cases) == 4 and max(c["err_est"] for c in cases) < 1e-13
    for case, want in zip(cases, case_values(cases)):
        k_m, rho, z, zp = complex(*case["k_m"]), case["rho"], case["z"], case["zp"]
        f = far_walk.far_path(1.0, k_m, rho)
        assert saddle_walk.saddle_path(1.0, k_m, rho, z, zp) is None
        assert far_walk.far_close_pair(f, z, zp) and not far_walk.far_pair(f, z, zp)
        got = batch(1.0, k_m, [rho], [z], [zp])
        assert normwise_error(got, want[None])[0] <= 1e-11, case


@needs_probe
def test_far_route_is_chosen_by_distance_and_height():
    def far(rho, z, zp, k_m=3 - 0.5j):
        return probe.six_point_any(1.0, k_m, rho, z, zp, 1e-10, 1.5, 12, 1.0, GX, GW)[4]

    assert not far(10.0, 0.1, -0.1)           # rho k below 100: today's path
    assert far(100.0, 0.1, -0.1)
    assert not far(1e5, 500.0, -0.1)         # the improper side would grow by e^0.7
    assert far(1e5, 0.1, -0.1)
    assert not far(1e3, 0.1, -0.1, 3 + 0.5j)  # a gaining medium: the closure fails
    assert far(1e3, 0.1, -0.1, 1 + 1e-4)      # close branch points share one line
    assert far(1e3, 0.1, -0.1, 1 + 2e-3)


@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("k_m", [3 - 0.5j] + CLOSE)
def test_far_columns_share_one_rule_across_members(batch, k_m):
    # Members of one far column differ only in their heights; each must match the
    # point route to the aim, whether or not it sits on the interface.
    z = np.array([0.0, 0.1, 0.3, 0.0, 0.2])
    zp = np.array([-0.05, 0.0, -0.1, 0.0, -0.2])
    rho = np.full(z.size, 1e4)
    got = batch(1.0, k_m, rho, z, zp)
    want = ni.six_point(1.0, k_m, rho, z, zp, rtol=1e-12)
    assert (normwise_error(got, want) <= 1e-10).all()


# ---------------------------------------------------------------- failure is reported


BATCHES = [pytest.param(ni.six_point, marks=needs_accel),
           pytest.param(ni.six_pairs, marks=needs_accel),
           pytest.param(walks.six_batch)]


def run_batch(batch, k_m, rho, z, zp):
    args = (1.0, k_m, rho, z, zp)
    if batch is walks.six_batch:
        args = args + (ni.RTOL, ni.LAM_MULT, ni.DEPTH, ni.DETOUR, GX, GW)
    return batch(*args)


@pytest.mark.parametrize("batch", BATCHES)
@pytest.mark.parametrize("k_m, rho, zp", [(3 - 0.5j, 1e6 / abs(3 - 0.5j), -1e5 / abs(3 - 0.5j)),
                                          (300 - 300j, 4707.0, -487.0)])
def test_lossy_line_that_grows_past_the_range_is_not_wrapped(batch, k_m, rho, zp):
    # The observer on the interface, the source 0.1 rho down in lossy ground: the line of
    # k_m is exp(-164000) (exp(-1.4e6)) small and its improper side grows by about as much,
    # which the far route took as a balance, while its factors under- and overflowed apart
    # and the rows came back NaN without a word. The true values, near exp(-16000)
    # (exp(-146000)), are 0 in double precision.
    assert not far_walk.far_pair(far_walk.far_path(1.0, k_m, rho), 0.0, zp)
    got = run_batch(batch, k_m, [1.0, rho], [0.1, 0.0], [-0.1, zp])
    assert np.isfinite(got).all() and np.abs(got[0]).max() > 0.0
    assert np.array_equal(got[1], np.zeros(6))


@pytest.mark.parametrize("batch", BATCHES)
def test_a_row_that_is_not_finite_is_refused(batch):
    # A nearly equal medium at rho k 8e10, the source 0.01 rho down: no saddle path serves,
    # and the real-axis path, far beyond its reach, came back NaN without a word.
    with pytest.raises(RuntimeError, match="did not meet rtol"):
        run_batch(batch, 1.0001, [1.0, 83647268632.22832], [0.1, 55989683.3891427],
                  [-0.1, -974792077.3973213])


@pytest.mark.parametrize("batch", [pytest.param(ni.six_point, marks=needs_accel),
                                   pytest.param(walks.six_batch)])
def test_a_segment_out_of_depth_is_a_runtime_error(batch):
    # A lossless contrast at k R 1.5e4, the observer 1.5 rho up over a shallow source, asked
    # for rtol 1e-12, below the pair's own conditioning (R k eps = 3.2e-12): its panels
    # cannot show it within 2^6 of their length. (The pairs this test held before: a nearly
    # equal pair, formerly a finite, wrong row, now takes the window route
    # (tests/test_window_route.py); a lossy one, the observer 1.8 rho up over a source on the
    # interface, a saddle path whose arm passes under the lossy medium's branch point far
    # down, its cut left out; a lossless one at rho k 7.6e5, the observer 0.68 rho up over a
    # source 0.4 rho down, a saddle path whose trace far down ends at the denser medium's cut.)
    args = (1.0, 0.5, [1.0, 8293.830478095924], [0.1, 12182.676729641216],
            [-0.1, -348.8914418793628])
    settings = dict(rtol=1e-12, lam_mult=ni.LAM_MULT, depth=6, detour=ni.DETOUR)
    if batch is walks.six_batch:
        args, settings = args + tuple(settings.values()) + (GX, GW), {}
    with pytest.raises(RuntimeError, match="^a segment did not meet rtol within the "
                                           "bisection depth$"):
        batch(*args, **settings)


# ---------------------------------------------------------------- bounded memory

MEMORY_SCRIPT = """
import resource
import numpy as np
from quarnel import _near_interface as ni
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
rho = np.array([1e7, 1e8, 1e7])
out = ni.six_pairs(1.0, 3 - 0.5j, rho, [0.1, 0.1, 0.2], [-0.1, -0.1, 0.0])
print(out.shape, bool(np.isfinite(out).all()))
"""


@needs_accel
@pytest.mark.no_sanitizer("caps the address space at 1 GiB; ASan's shadow memory needs more")
def test_far_columns_build_small_rules():
    # Before the far route a column at rho = 1e7 needed ~10^8 nodes (gigabytes).
    run = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT], capture_output=True, text=True,
                         timeout=120, env=dict(os.environ, OMP_NUM_THREADS="2"))
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["(3,", "6)", "True"]


CUT_LEVELS = probe.choose_cpu_level("", **probe.detect_cpu())[1] if probe else []
# Nodes a cut panel meets (spread over the line, the sqrt-like start) and some no panel
# should: zero, tiny and subnormal abscissae, far beyond the line's end, non-finite.
CUT_NODES = np.concatenate([np.linspace(1e-4, 8.0, 45), [2e-3, 1e-8, 0.0, 1e-160, 1e-200,
                                                          5e-324, 30.0, 1e10, np.nan, np.inf,
                                                          -np.inf, -0.5]])


@needs_probe
@pytest.mark.parametrize("level", CUT_LEVELS)
@pytest.mark.parametrize("k_p, k_m, line", [(1.0, 3 - 0.5j, 0), (1.0, 3 - 0.5j, 1),
                                            (2.0, 1.0, 1), (1.0, 1.0, 0), (1.0, 300 - 300j, 0),
                                            (1.0, 300 - 300j, 1)])
@pytest.mark.parametrize("z, zp", [(0.0, 0.0), (0.15, -0.05), (0.0, -0.2)])
@pytest.mark.parametrize("fit_to", [0.0, 8.0])
def test_cut_wrap_lanes_match_the_scalar_wrap(level, k_p, k_m, line, z, zp, fit_to):
    # with fit_to, the panel's H2 comes from the line's fit in v^2 where that holds
    rho = 1e3 / max(k_p, abs(k_m))
    got, want, size, back, terms = probe.far_cut_wrap(k_p, k_m, rho, z, zp, line, CUT_NODES,
                                                      level, fit_to)
    # the fit holds but where lam rho starts small (k_p = 1 at rho = 2.4: from 2.4 to 70)
    assert fit_to == 0.0 or (terms > 0) == (abs((k_p, k_m)[line]) * rho > 100)
    finite = np.isfinite(want).all(axis=1)
    # the two sides' kernels cancel near the branch point: rounding is that of their size,
    # times the exponent's (heights and the line's phase, |t rho| < 1.1 v^2); a lossy line's
    # values below the normal range keep only absolute digits
    v = np.where(np.isfinite(CUT_NODES), CUT_NODES, 0.0)
    spread = 1.0 + max(k_p, abs(k_m)) * (z - zp) + 1.1 * v**2
    err = np.abs(got - want).max(axis=1)[finite]
    assert (err <= 1e-14 * (spread * size)[finite] + 1e-300).all()
    assert np.array_equal(np.isnan(got), np.isnan(want))
    assert np.array_equal(np.isinf(got), np.isinf(want))
    assert back[~np.isfinite(CUT_NODES)].all()
    assert not back[:45].any()  # the line's own nodes stay in the lanes
