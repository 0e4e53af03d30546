"""Pairs at any height: the saddle route against the closed form in 40 digits and its
NumPy twin; tiny results meet their tolerance; one-member columns are not given a
column rule."""

import cmath
import math

import mpmath as mp
import numpy as np
import pytest

from quarnel import _column_plan as plan
from quarnel import _near_interface as ni
from quarnel import _numpy_walks as walks
from quarnel import _numpy_walks_saddle as saddle_walk
from quarnel.closed_form import normwise_error
from reference import case_values, deep_cases, high_cases, high_contrast_cases, saddle_cases

EPS = np.finfo(float).eps
GX, GW = ni.gauss_rule(ni.ORDER)
PLASMONIC = complex(cmath.sqrt(-10 - 1j))
needs_accel = pytest.mark.skipif(not ni.accelerated, reason="compiled module not built")


def aim(rho, s, kk):
    """The map's bound: 1e-10, or the problem's own conditioning in R = |(rho, s)|."""
    return max(1e-10, 10.0 * math.hypot(rho, s) * kk * EPS)


def closed_form_40(k, rho, s):
    """Equal media in 40-digit arithmetic: float64 loses R k eps of the phase."""
    with mp.workdps(40):
        rho, s = mp.mpf(rho), mp.mpf(s)
        R = mp.sqrt(rho * rho + s * s)
        ex = mp.exp(-1j * k * R)
        f1 = ex * (-1j * k / R - 1 / R ** 2)
        f2 = ex * (-k * k / R + 2j * k / R ** 2 + 2 / R ** 3)
        d2 = f2 * s * s / R ** 2 + f1 * (1 / R - s * s / R ** 3)
        i0 = ex / R
        return np.array([complex(v) for v in (i0, i0 / k ** 2, 0, 0, -d2 / k ** 2, 0)])


@pytest.mark.parametrize("batch", [ni.six_point, ni.six_pairs], ids=["point", "pairs"])
@pytest.mark.parametrize("rho_k", [1e3, 1e4, 1e5, 1e6, 1e7])
@pytest.mark.parametrize("height", [0.0, 0.01, 0.1, 0.3, 1.0, 3.0, 30.0])
def test_equal_media_at_every_height_and_split(rho_k, height, batch):
    s = height * rho_k
    z = s * np.array([0.0, 0.3, 1.0])
    got = batch(1.0, 1.0, np.full(3, rho_k), z, z - s)
    want = closed_form_40(1.0, rho_k, s)
    assert normwise_error(got, want).max() <= aim(rho_k, s, 1.0)


def high_table(k_m, rho, z, zp):
    """The high table's values of one pair."""
    found = [c for c in high_cases() if (complex(*c["k_m"]), c["rho"], c["z"], c["zp"])
             == (complex(k_m), rho, z, zp)]
    assert len(found) == 1, (k_m, rho, z, zp)
    return case_values(found)


def test_issues_refused_pairs_answer():
    # Equal media 3e5 up at 1e6: refused before.
    got = ni.six_point(1.0, 1.0, [1e6], [3e5], [0.0])
    assert normwise_error(got, closed_form_40(1.0, 1e6, 3e5))[0] <= 1e-10
    # Nearly equal media on the interface: their cuts were too close to wrap apart.
    got = ni.six_point(1.0, 1.0001, [1e6], [0.0], [0.0])
    assert normwise_error(got, high_table(1.0001, 1e6, 0.0, 0.0))[0] <= 1e-10
    # A receiver 1 km up over a buried source 10 km away at 3 GHz.
    a = ni.six_point(1.0, 3 - 0.5j, [6e5], [6e4], [0.0])
    b = ni.six_point(1.0, 3 - 0.5j, [6e5], [6e4], [0.0], rtol=1e-12)
    assert np.isfinite(a).all() and normwise_error(a, b)[0] <= 1e-10


TINY = [(PLASMONIC, 4069.2031016262176, 162.76812406504874, -162.76812406504874),
        (3 - 0.5j, 4241.493872478219, 508.9792646973862, -508.9792646973862)]


@pytest.mark.parametrize("k_m, rho, z, zp", TINY)
def test_tiny_results_meet_their_tolerance(k_m, rho, z, zp):
    # Sources hundreds of skin depths down: results of 1e-121 and 1e-239, once off by
    # 2.5e-3 between these tolerances without a word.
    a = ni.six_point(1.0, k_m, [rho], [z], [zp], rtol=1e-10)
    b = ni.six_point(1.0, k_m, [rho], [z], [zp], rtol=1e-12)
    assert 0.0 < np.abs(b).max() < 1e-100
    assert normwise_error(a, b)[0] <= 1e-10
    assert normwise_error(b, high_table(k_m, rho, z, zp))[0] <= 1e-10


# Nearly equal media 0.002 rho over the interface, most of the height below: a step of
# the saddle path's trace once leapt past the close branch points onto a neighbouring
# line of steepest descent, and the route answered 2% off with nothing unmet.
LEAPT = (1 - 1e-6j, 134970.8170088636, 3.0625301367688302, -259.0416183308288)


@pytest.mark.parametrize("batch", [ni.six_point, ni.six_pairs], ids=["point", "column"])
def test_pair_whose_trace_leapt_lines_answers_right(batch):
    k_m, rho, z, zp = LEAPT
    got = batch(1.0, k_m, [rho], [z], [zp])
    assert normwise_error(got, high_table(k_m, rho, z, zp))[0] <= aim(rho, z - zp, 1.0)


@pytest.mark.parametrize("impl", [pytest.param("compiled", marks=needs_accel), "walk"])
def test_saddle_route_refuses_or_meets_where_its_trace_leapt_lines(impl):
    # The route alone: a path it uses holds the table within its tolerance.
    k_m, rho, z, zp = LEAPT
    if impl == "compiled":
        from quarnel import _near_interface_probe as probe
        usable, row, _, left = probe.six_point_saddle(1.0, k_m, rho, z, zp, ni.RTOL,
                                                      ni.DEPTH, GX, GW)
    else:
        p = saddle_walk.saddle_path(1.0, k_m, rho, z, zp)
        usable = p is not None
        if usable:
            unmet = np.zeros(1)
            row = saddle_walk.six_point_saddle(p, ni.RTOL, ni.DEPTH, GX, GW, unmet)
            left = unmet[0]
    if usable:
        assert left <= ni.RTOL * np.abs(row).max()
        assert normwise_error(row, high_table(k_m, rho, z, zp))[0] <= aim(rho, z - zp, 1.0)


@pytest.mark.parametrize("batch", [pytest.param(ni.six_point, marks=needs_accel, id="compiled"),
                                   pytest.param(ni.six_pairs, marks=needs_accel, id="pairs"),
                                   pytest.param(None, id="walk")])
@pytest.mark.parametrize("table", [high_cases, saddle_cases], ids=["far-road", "saddle-road"])
def test_high_table_pairs_answer_within_the_aim(batch, table):
    # High pairs of lossy, lossless and nearly equal media, nearly equal media on the
    # interface out to rho k = 1e7, deep sources; pairs a tenth of rho to 30 rho high out
    # to rho k = 1e7: each within the map's aim.
    cases = table()
    assert max(c["err_est"] for c in cases) < 1e-13
    for case, want in zip(cases, case_values(cases)):
        k_m = complex(*case["k_m"])
        rho, z, zp = case["rho"], case["z"], case["zp"]
        if batch is None:
            got = walks.six_batch(case["k_p"], k_m, [rho], [z], [zp], ni.RTOL, ni.LAM_MULT,
                                  ni.DEPTH, ni.DETOUR, GX, GW)
        else:
            got = batch(case["k_p"], k_m, [rho], [z], [zp])
        kk = max(case["k_p"], abs(k_m))
        assert normwise_error(got, want[None])[0] <= aim(rho, z - zp, kk), case


# Pairs of the saddle route with each of its parts: a plain path, a wrapped stretch of
# the other medium's cut, a passed TM pole, the lower medium's angle, nearly equal media.
TWIN_PAIRS = [
    (3 - 0.5j, 1e3 / 3.04, 100.0, -1.0),
    (3 - 0.5j, 100.0, 0.0, -300.0),
    (2.0, 100.0, 1.5, -1.5),
    (PLASMONIC, 100.0, 15.0, -15.0),
    (PLASMONIC, 100.0, 0.0, -3.0),
    (1.0001, 1e6, 5e4, -5e4),
    (300 - 300j, 300.0, 10.0, -0.03),
    # the wrap shifted off the cut's line, and another angle's path with a height carried
    (PLASMONIC, 86.48278300013801, 26.613746743525216, -99.0105483986583),
    (PLASMONIC, 106.05033101032826, 49.462173853887016, -177.23217284959324),
    # under the upper medium's branch point, the wrap detoured through its own saddle, the
    # path through another saddle where the first one's arms both head right
    (PLASMONIC, 62.93563305877763, 44.29071563150422, -150.08547201503774),
    (PLASMONIC, 75.29700849332669, 52.90467198599669, -165.76943522519986),
    (PLASMONIC, 84.97393678771445, 45.088290628070204, -170.0124816419597),
]


@needs_accel
@pytest.mark.parametrize("k_m, rho, z, zp", TWIN_PAIRS)
def test_numpy_twin_walks_the_same_saddle_path(k_m, rho, z, zp):
    # The route itself, whichever route the batch would choose for the pair.
    from quarnel import _near_interface_probe as probe
    usable, compiled, _, left = probe.six_point_saddle(1.0, k_m, rho, z, zp, ni.RTOL, ni.DEPTH,
                                                       GX, GW)
    twin, twin_left = saddle_walk.six_point_saddle_any(1.0, k_m, rho, z, zp, ni.RTOL, ni.DEPTH,
                                                       GX, GW)
    # Every panel met rtol and nothing cancelled: what is left is the sum's rounding.
    assert usable and max(left, twin_left) <= ni.RTOL_FLOOR * np.abs(compiled).max()
    assert normwise_error(twin[None], compiled[None])[0] <= 1e-12


# Far enough out, each arm panel's path and Hankel factor come from checked interpolants
# of a few Newton solves and xsf calls: the route spends far fewer xsf calls than it
# has nodes, and still agrees with the twin, which solves and calls SciPy at every node.
@needs_accel
@pytest.mark.parametrize("k_m, rho_k, height, split", [
    (1.0, 1e3, 1.0, 0.5),
    (3 - 0.5j, 1e3, 1.0, 0.5),
    (3 - 0.5j, 1e3, 0.3, 0.9),
    (0.5, 1e3, 30.0, 0.4),
])
def test_interpolated_arms_agree_with_the_twin_on_few_hankel_calls(k_m, rho_k, height, split):
    from quarnel import _near_interface_probe as probe
    rho = rho_k / max(1.0, abs(k_m))
    z, zp = height * rho * split, -height * rho * (1.0 - split)
    probe.count_xsf_hankel(True)
    try:
        usable, compiled, nodes, left = probe.six_point_saddle(1.0, k_m, rho, z, zp, ni.RTOL,
                                                               ni.DEPTH, GX, GW)
    finally:
        calls = probe.count_xsf_hankel(False)
    twin, twin_left = saddle_walk.six_point_saddle_any(1.0, k_m, rho, z, zp, ni.RTOL, ni.DEPTH,
                                                       GX, GW)
    assert usable and max(left, twin_left) <= ni.RTOL_FLOOR * np.abs(compiled).max()
    assert calls <= 0.6 * nodes
    assert normwise_error(twin[None], compiled[None])[0] <= 1e-13


# (pair, route the batch takes): below the crossover the real-axis path; lossless media
# past it the saddle route; a source deep in lossy ground stays on the real axis unless
# its panels cancel past rtol, then goes to the saddle route; beyond the real-axis
# path's reach always the saddle route, unless the pair is low enough for the cut wrap.
ROUTE_PAIRS = [
    ((2.0, 100.0, 30.0, -30.0), "real"),
    ((1.0, 3e3, 150.0, -150.0), "saddle"),
    ((2.0, 1.5e3, 22.5, -22.5), "saddle"),
    ((3 - 0.5j, 100.0, 0.0, -300.0), "real"),
    ((3 - 0.5j, 1e3 / 3.04, 0.0, -1e3 / 3.04), "saddle"),
    ((3 - 0.5j, 1e3 / 3.04, 100.0, -1.0), "real"),
    ((300 - 300j, 300.0, 10.0, -0.03), "far"),
]


@needs_accel
@pytest.mark.parametrize("pair, route", ROUTE_PAIRS)
def test_the_batch_takes_the_cheaper_route_that_meets_rtol(pair, route):
    from quarnel import _near_interface_probe as probe
    k_m, rho, z, zp = pair
    compiled = ni.six_point(1.0, k_m, [rho], [z], [zp])
    if route == "real":
        ok, want, _ = probe.six_point_one(1.0, k_m, rho, z, zp, ni.RTOL, ni.LAM_MULT, ni.DEPTH,
                                          ni.DETOUR, GX, GW)
    elif route == "far":
        ok, want, _, _ = probe.six_point_far(1.0, k_m, rho, z, zp, ni.RTOL, ni.DEPTH, GX, GW)
    else:
        ok, want, _, _ = probe.six_point_saddle(1.0, k_m, rho, z, zp, ni.RTOL, ni.DEPTH, GX, GW)
    # The test-support module's own build of the route: the same to rounding.
    assert ok and normwise_error(compiled, want[None])[0] <= 1e-14
    twin = walks.six_batch(1.0, k_m, [rho], [z], [zp], ni.RTOL, ni.LAM_MULT, ni.DEPTH,
                           ni.DETOUR, GX, GW)
    # Rounding differences grow by the real-axis panels' cancellation (100x for the deep one).
    assert normwise_error(twin, compiled)[0] <= 1e-11


# The deep table's rows this test takes (rows 8 to 12 are the column rule's and the
# underflow's, below).
DEEP_ROWS = 45
# Row 25's result lies below the smallest double (its mpmath row is zero): see
# test_a_result_below_the_smallest_double_holds_the_floor; rows 41 and 42 are subnormal:
# see test_a_subnormal_result_takes_the_path_that_meets_the_floor.
DEEP_SUBNORMAL = [41, 42]
DEEP_TAKEN = [*range(8), *range(13, 25), *range(26, 41), 43]


def deep_batches(rows=DEEP_TAKEN):
    for rtol in (ni.RTOL, 1e-12):
        for i in rows:
            yield pytest.param(ni.six_point, i, rtol, marks=needs_accel,
                               id=f"compiled-{i}-{rtol:g}")
            yield pytest.param(ni.six_pairs, i, rtol, marks=needs_accel,
                               id=f"pairs-{i}-{rtol:g}")
            yield pytest.param(None, i, rtol, id=f"walk-{i}-{rtol:g}")


@pytest.mark.parametrize("batch, row, rtol", list(deep_batches()))
def test_deep_sources_below_the_crossover_answer_within_rtol(batch, row, rtol):
    # Results of 1e-71 and 1e-79 whose real-axis panels are far larger: the first stays on
    # the real axis (8e-12 off), the second's panels cancel past rtol (8e-10 off) and it
    # goes on to the saddle route (5e-15). Deeper sources with the observer above the
    # interface were refused: lossy 3 - 0.5j 611 down (1e-144), plasmonic sqrt(-10 - 1j)
    # 83 and 179 down (1e-122, 1e-255), sea water 300 - 300j 1.7 and 2.4 down (1e-221 and
    # 7e-314, below the smallest normal double). Their paths in the source's angle met the
    # upper medium's cut near the saddle, where its height made the path jump (at 179 down
    # the jump went unseen: that path's result was 1e5 off, its panels short of rtol); their
    # paths traced in the source's depth alone serve, the observer's height carried along.
    # With the observer 34 up over a plasmonic source 205 down (2e-295) the wrap of the upper
    # medium's cut grows on its line and takes the detour through its own saddle.
    # Plasmonic sources 0.9 to 1.7 rho down under an observer 0.1 to 0.3 rho up (rows 13 to
    # 18): the path in the observer's angle wraps the source medium's cut, whose values
    # cancel far below the result; the route took that sum for converged, 6e-12 to 1e16 off
    # at either rtol. Rows 18 to 20 stayed on the real axis at rtol 1e-10, 3e-10 to 5e-10
    # off: their panels' summed estimates were let pass at ten times rtol. A lossless source
    # 1587 down in k_m = 2 under an observer 90 up (row 21; the lateral wave is the result)
    # came back 1e-10 off at every rtol: in the source's angle the path's far side beyond
    # the upper medium's cut was left out, though the cut's side it goes on from lay only
    # exp(-19) below the result; such a path is not used, and the observer's angle serves.
    # Plasmonic sources 2.5 to 3.5 rho down under an observer 0.4 to 1 rho up (rows 24, 26 to
    # 28, results 1e-191 to 1e-279) were refused by every route: the upper medium's branch
    # point lies up to e^30 above the saddle, the real axis cancels from e^-500 down to the
    # result, and the path in the observer's angle passes under that branch point and ends on
    # its improper sheet. It serves with the principal g_p beyond its crossing of the cut's
    # line and the cut's stretch above the crossing wrapped.
    # A lossless source 1.4 rho down in k_m = 2 under an observer 0.04 rho up at rho k 1e4
    # (row 29): the wrap of the upper medium's cut cancels to 1/25000 of its mass (2.4e-9 off
    # where its nodes' phases rounded apart).
    # A lossy source 2.6 rho down under an observer 7.6 up (row 30, 1e-214) was refused: the
    # path traced in its depth alone crosses the upper medium's cut near the saddle, and past
    # the crossing the carried height rose above the saddle's value by more than the arms
    # allow, though not above the wrap's, whose lateral wave is the result.
    # Lossy sources 2.7 and 2.2 rho down under a low observer (rows 31 and 32) were refused:
    # on that path the wrapped cut's values rise down its line with the source's depth, 2.7
    # and 2.2 nepers above its branch point's, past what a carried height was allowed.
    # Lossy sources 3 and 2.9 rho down under a low observer (rows 33 and 34, 3e-306 and
    # 5e-305, normal doubles) were refused at rtol 1e-10 and 1e-12: the saddle path's panels,
    # of that size, met their tests against a floor of 1e-300 at once, and their summed
    # estimates, far above rtol of the result, could not be brought down by tightening.
    # Plasmonic sources 2.2 and 2.4 rho down under an observer 0.7 rho up (rows 35 and 36,
    # 1e-238 and 1e-215) were refused by both batches: on the path under the upper medium's
    # branch point its cut, wrapped above the crossing, rises e^8 down its line past the
    # branch point's value; its improper side takes the detour through its own saddle. For
    # row 35 that saddle is the one found first, whose left arm turns right under the branch
    # point onto g_p's improper sheet, both arms heading right; the path through the saddle
    # below it serves. Row 37 (2e-245) takes such a detour, whose end, where its line of
    # descent meets the real v axis, must lie on that axis: rounded across it, the compiled
    # route refused the detour and the pair, which the twin took.
    # Lossless sources about one rho down under a low observer at rho k a few hundred (rows
    # 38 and 39) were refused by both batches at every rtol: no saddle path serves them and
    # their real-axis rays start where the height factor lies below the smallest normal
    # double; those sums (1e-319, 2e-317) never went quiet, rtol of them rounding to zero.
    # Row 40, a shallow source under an observer 1.2 rho up, likewise.
    cases = deep_cases()
    assert len(cases) == DEEP_ROWS and max(c["err_est"] for c in cases) < 1e-13
    case, want = cases[row], case_values(cases)[row]
    args = (case["k_p"], complex(*case["k_m"]), [case["rho"]], [case["z"]], [case["zp"]])
    if batch is None:
        got = walks.six_batch(*args, rtol, ni.LAM_MULT, ni.DEPTH, ni.DETOUR, GX, GW)
    else:
        got = batch(*args, rtol=rtol)
    assert normwise_error(got, want[None])[0] <= rtol, case


@pytest.mark.parametrize("row, wrong, off", [
    (26, {"u_cross": math.inf}, 1e-3),  # the traced g_p kept beyond the crossing
    (24, {"pole": None}, 1e-7),         # the surface wave's pole left out
])
def test_a_path_under_its_own_branch_point_takes_the_principal_g_beyond_the_crossing(
        row, wrong, off):
    # Rows 24 and 26: the observer's angle passes under k_p = 1 (at u = 2.9 and 1.0, 1.48 and
    # 0.59 below it) and its right arm ends on g_p's improper sheet. Beyond the crossing the
    # integrand takes the principal g_p (row 26 is 8.5e-2 off without; row 24's far side is
    # negligible), and the surface wave's pole above the path gives its residue (row 24 is
    # 5e-7 off without).
    case = deep_cases()[row]
    want = case_values([case])[0]
    args = (1.0, complex(*case["k_m"]), case["rho"], case["z"], case["zp"])
    path = saddle_walk.saddle_path(*args)
    assert path.ref_side == 1.0 and path.m.upper_is_r and 0.0 < path.u_cross < 6.0
    assert path.ref_m.k_o == 1.0 and path.pole is not None
    left = [0.0]
    row_got = saddle_walk.six_point_saddle(path, 1e-12, ni.DEPTH, GX, GW, left)
    assert real_axis_depth_met(left[0], 1e-12, row_got)
    assert normwise_error(row_got[None], want[None])[0] <= 1e-13
    row_got = saddle_walk.six_point_saddle(path._replace(**wrong), 1e-12, ni.DEPTH, GX, GW, [0.0])
    assert normwise_error(row_got[None], want[None])[0] > off


def real_axis_depth_met(unmet, rtol, row):
    from quarnel import _numpy_walks_point as real_axis
    return real_axis.depth_met(unmet, rtol, row)


def test_a_wrap_that_cancels_is_not_passed_off_as_converged():
    # The deep table's plasmonic source 1.3 rho down under an observer 0.44 rho up: the path
    # in the observer's angle wraps the source medium's cut, whose values there start e^70
    # above the result and turn fast in phase. Every panel met rtol and the sum, rounding
    # noise, came back 7e15 off as converged. Its rounding now shows it unmet; with the wrap
    # shifted onto the line of least values its terms stay small, and it answers.
    from quarnel import _numpy_walks_point as real_axis
    case = deep_cases()[15]
    want = case_values([case])[0]
    args = (1.0, complex(*case["k_m"]), case["rho"], case["z"], case["zp"])
    path = saddle_walk.saddle_path(*args)
    assert path.wrap > 0.0 and path.m.upper_is_r and path.carried == 0.0
    left = [0.0]
    row = saddle_walk.six_point_saddle(path, ni.RTOL, ni.DEPTH, GX, GW, left)
    assert not real_axis.depth_met(left[0], ni.RTOL, row)
    assert normwise_error(row[None], want[None])[0] > 1.0
    shifted = saddle_walk.shift_wrap(path)
    assert shifted is not None and shifted.wrap_shift < 0.0
    left = [0.0]
    row = saddle_walk.six_point_saddle(shifted, ni.RTOL, ni.DEPTH, GX, GW, left)
    assert real_axis.depth_met(left[0], ni.RTOL_FLOOR, row)
    assert normwise_error(row[None], want[None])[0] <= 1e-13


def test_a_sum_whose_panels_met_rtol_against_themselves_is_held_to_the_whole(monkeypatch):
    # The deep table's lossless source 1.4 rho down under an observer 0.04 rho up at rho k 1e4:
    # the wrap of the upper medium's cut cancels to 1/25000 of its mass. With each node's
    # phase rounded apart by eps |g_r| h_r (about 3e-12), as an exponent formed whole at each
    # node would, every panel met rtol against itself, the mass's rounding (8 eps of it) let
    # the sum pass, and it came back 2.4e-9 off as converged. The accepted panels' summed
    # estimates show the shortfall; tightened panels cannot mend noise, so the path counts
    # as unmet, and the pair's wrap shifted off the cut's line answers.
    from quarnel import _numpy_walks_point as real_axis
    case = deep_cases()[29]
    want = case_values([case])[0]
    args = (1.0, complex(*case["k_m"]), case["rho"], case["z"], case["zp"])
    side = saddle_walk.cut_side
    rng = np.random.default_rng(7)

    def rounded_apart(m, v, dv, s, shift=0.0, tilt=None):
        out = side(m, v, dv, s, shift, tilt)
        turn = abs(saddle_walk.gamma_cut(m.k_o, m.k_r) * m.h_r) * np.finfo(float).eps
        return out * np.exp(1j * turn * rng.standard_normal(np.shape(out)[:-1]))[..., None]

    monkeypatch.setattr(saddle_walk, "cut_side", rounded_apart)
    path = saddle_walk.saddle_path(*args)
    assert path.wrap > 0.0 and path.wrap_shift == 0.0 and path.lateral is None
    left = [0.0]
    row = saddle_walk.six_point_saddle(path, ni.RTOL, ni.DEPTH, GX, GW, left)
    assert real_axis.depth_met(left[0], ni.RTOL, row)
    assert normwise_error(row[None], want[None])[0] > 10 * ni.RTOL
    left = [0.0]
    row = saddle_walk.six_point_held(path, ni.RTOL, ni.DEPTH, GX, GW, left)
    assert not real_axis.depth_met(left[0], ni.RTOL, row)
    row, left = saddle_walk.six_point_saddle_any(*args, ni.RTOL, ni.DEPTH, GX, GW)
    assert real_axis.depth_met(left, ni.RTOL, row)
    assert normwise_error(row[None], want[None])[0] <= ni.RTOL


def _column_walk(k_p, k_m, rho, z, zp):
    s = plan.column_settings(k_p, k_m, None, ni.LAM_MULT, ni.COLUMN_DETOUR, ni.ORDER, 0)
    return walks.six_columns(k_p, k_m, rho, [0, len(z)], z, zp, s.lam_mult, s.p, s.detour, 0,
                             GX, GW, s.rtol, s.depth)


def _point_walk(*args):
    return walks.six_batch(*args, ni.RTOL, ni.LAM_MULT, ni.DEPTH, ni.DETOUR, GX, GW)


EVERY_BATCH = [
    pytest.param(ni.six_point, marks=needs_accel, id="point"),
    pytest.param(ni.six_pairs, marks=needs_accel, id="pairs"),
    pytest.param(lambda k_p, k_m, rho, z, zp: ni.six_columns(k_p, k_m, rho, [0, 1], z, zp),
                 marks=needs_accel, id="columns"),
    pytest.param(_point_walk, id="point walk"),
    pytest.param(_column_walk, id="column walk"),
]


def _deep_row(batch, case):
    found = deep_cases()[case]
    args = (found["k_p"], complex(*found["k_m"]), [found["rho"]], [found["z"]], [found["zp"]])
    return batch(*args), case_values([found])


@pytest.mark.parametrize("batch", EVERY_BATCH)
@pytest.mark.parametrize("case", range(8, 12))
def test_rays_of_a_range_cut_short_of_the_branch_point(batch, case):
    # So deep a source that exp(-lam s) is dead before the branch points' reach: the
    # real-axis range is cut at 60/s and the rays start at 1.5 times that. Over sea water
    # the down ray's integrand had not begun to decay where its panels ended (60 decay
    # lengths of exp(-lam s)): the column rule left 1.6e-7 of the 1e-74 result out, and
    # 2e-3 of the 1e-268 one, and passed at every rtol. Under high-index ground (10 - 1j 20
    # down, lossless 4 100 down) the down ray passed under the branch point, across its
    # cut, where exp(g_m zp) grows: the point batch came back 1e54 too large, the columns
    # 1e20 and 1e60, without a word.
    got, want = _deep_row(batch, case)
    assert normwise_error(got, want)[0] <= ni.RTOL


@pytest.mark.parametrize("batch", EVERY_BATCH)
def test_rays_of_a_short_range_start_where_they_clear_the_branch_point(batch):
    # Sea water 0.92 down under an observer 0.19 up at rho 0.47 (result 1e-120): the cut at
    # 60/s sent the rays too close to the branch point, and without the cut they started at
    # 1.5 |k_m|, where the integrand is e^-710, and never went quiet against their own sums
    # (refused). From where they clear the branch point they answer as a path whose rays
    # start at 1.2 |k_m| does.
    args = (1.0, 300 - 300j, [0.467], [0.194], [-0.923])
    want = walks.six_batch(*args, 1e-12, 1.2, ni.DEPTH, ni.DETOUR, GX, GW)
    assert normwise_error(batch(*args), want)[0] <= ni.RTOL


@pytest.mark.parametrize("batch", EVERY_BATCH)
def test_results_at_the_underflow_hold_an_absolute_floor(batch):
    # Subnormal doubles hold few digits, and the column batch leaves out the nodes whose
    # height factor underflows for a member: a sea-water pair whose largest component is
    # 1.6e-322 comes back 0 from the columns, exact from the point batch. Below about 1e-320
    # a result holds that absolute floor instead of rtol.
    got, want = _deep_row(batch, 12)
    assert np.abs(want).max() < 1e-321 and np.abs(got - want).max() <= 1e-320


# The smallest normal double: a batch's last test of a row holds an error within rtol of
# it, where the result lies below it.
DBL_MIN = float(np.finfo(float).tiny)


@pytest.mark.parametrize("batch", EVERY_BATCH)
def test_a_result_below_the_smallest_double_holds_the_floor(batch):
    # A plasmonic source 1.2 rho down under an observer 0.24 rho up whose result (the upper
    # medium's branch point, e^-747) underflows: the path in the observer's angle wraps the
    # source medium's cut, e^-586, whose sum keeps only noise (4e-267), and the real axis
    # cancels to 7e-323; it was refused by every batch. Neither sum's noise passes for an
    # answer: what comes back is within rtol of the smallest normal double of the mpmath
    # row's zeros.
    got, want = _deep_row(batch, 25)
    assert np.abs(want).max() == 0.0 and np.abs(got).max() <= ni.RTOL * DBL_MIN


@pytest.mark.parametrize("batch, row, rtol", list(deep_batches(DEEP_SUBNORMAL)))
def test_a_subnormal_result_takes_the_path_that_meets_the_floor(batch, row, rtol):
    # Plasmonic sources 1.4 and 1.3 rho down under an observer 0.32 rho up, results 3e-316
    # and 6e-316: the real axis cancels down to them, its error estimate near their size, and
    # the saddle path's, 2e-322, was set aside for missing rtol of the result itself, below
    # the row's own rounding (5e-324); both batches refused the pairs. The saddle row stands
    # where it meets the floor that the real axis misses.
    case = deep_cases()[row]
    want = case_values([case])[0]
    args = (case["k_p"], complex(*case["k_m"]), [case["rho"]], [case["z"]], [case["zp"]])
    if batch is None:
        got = walks.six_batch(*args, rtol, ni.LAM_MULT, ni.DEPTH, ni.DETOUR, GX, GW)
    else:
        got = batch(*args, rtol=rtol)
    assert 0.0 < np.abs(want).max() < DBL_MIN
    assert np.abs(got[0] - want).max() <= rtol * DBL_MIN


@pytest.mark.parametrize("rtol", [ni.RTOL, 1e-12])
@pytest.mark.parametrize("batch", [
    pytest.param(ni.six_point, marks=needs_accel, id="point"),
    pytest.param(ni.six_pairs, marks=needs_accel, id="pairs"),
    pytest.param(None, id="walk"),
])
def test_a_normal_result_near_the_smallest_double_meets_rtol(batch, rtol):
    # Sea water 2.3 down under an observer 27 up at rho k 2.9e6, result 5e-307: its panels,
    # all below 1e-300, met their tests against that floor at once, and the row came back
    # 3.3e-8 off at rtol 1e-10 and 1.9e-11 off at 1e-12, without a word.
    k_m, rho, z, zp = 300 - 300j, 6848.2904768517155, 27.119071162612734, -2.323694650388981
    args = (1.0, k_m, [rho], [z], [zp])
    if batch is None:
        got = walks.six_batch(*args, rtol, ni.LAM_MULT, ni.DEPTH, ni.DETOUR, GX, GW)
    else:
        got = batch(*args, rtol=rtol)
    want = high_table(k_m, rho, z, zp)
    assert DBL_MIN < np.abs(want).max() < 1e-300
    assert normwise_error(got, want)[0] <= rtol


@pytest.mark.parametrize("size, unmet, answered", [
    (1e-300, 1.1e-310, False),  # a normal result keeps rtol relative, however small its error
    (1e-312, 1e-319, True),     # below the smallest normal double: rtol of that, absolute
    (0.0, 2e-318, True),
    (1e-312, 3e-318, False),
])
def test_the_point_walk_holds_the_floor_below_the_smallest_normal_double_only(
        monkeypatch, size, unmet, answered):
    # Whatever the route, the batch's last test: rtol relative to a normal row, rtol of the
    # smallest normal double absolute below it (rtol = 1e-10).
    def route(*args):
        args[-1][0] += unmet
        return np.full(6, size, dtype=complex)

    monkeypatch.setattr(walks, "six_point_any", route)
    run = lambda: _point_walk(1.0, 3 - 0.5j, [1.0], [0.5], [-0.5])  # noqa: E731
    if answered:
        assert np.array_equal(run(), np.full((1, 6), size, dtype=complex))
    else:
        with pytest.raises(RuntimeError, match="did not meet rtol"):
            run()


def test_column_rays_that_have_not_gone_quiet_are_not_passed(monkeypatch):
    # The column rule weighs what its rays leave out past their ends: with the rays ended
    # at 60 decay lengths of exp(-lam s), as before, the sea-water column above is unmet
    # (and a fill sends it to the point route) instead of 1.6e-7 off.
    from quarnel import _numpy_walks_column as column_walk
    found = deep_cases()[8]
    short = column_walk.ray_edges
    monkeypatch.setattr(column_walk, "ray_edges", lambda lam_top, kk, scale: short(lam_top, 0.0,
                                                                                   scale))
    s = plan.column_settings(1.0, complex(*found["k_m"]), None, ni.LAM_MULT, ni.COLUMN_DETOUR,
                             ni.ORDER, 0)
    *_, met = column_walk.adaptive_column_rule(found["rho"], 1.0, s.k_m, [found["z"]],
                                               [found["zp"]], s.lam_mult, s.p, s.rtol,
                                               s.depth, s.detour, GX, GW)
    assert not met
    monkeypatch.undo()
    *_, met = column_walk.adaptive_column_rule(found["rho"], 1.0, s.k_m, [found["z"]],
                                               [found["zp"]], s.lam_mult, s.p, s.rtol,
                                               s.depth, s.detour, GX, GW)
    assert met


@pytest.mark.parametrize("row", [16, 20])
@pytest.mark.parametrize("batch", [pytest.param("compiled", marks=needs_accel), "walk"])
def test_column_panels_that_cancel_get_no_slack(batch, row):
    # A plasmonic source 76 down and a sea-water one 17 rho down: the accepted panels add up
    # to 1e4 times the result and their summed estimates, 4 and 6 times rtol, passed by the
    # slack, the column's row 1.1e-10 and 5e-10 off. Unmet now: six_pairs sends the column
    # to the point batch (within rtol, above).
    from quarnel import _numpy_walks_column as column_walk
    found = deep_cases()[row]
    s = plan.column_settings(1.0, complex(*found["k_m"]), None, ni.LAM_MULT, ni.COLUMN_DETOUR,
                             ni.ORDER, 0)
    args = ([found["z"]], [found["zp"]])
    if batch == "walk":
        *_, met = column_walk.adaptive_column_rule(found["rho"], 1.0, s.k_m, *args, s.lam_mult,
                                                   s.p, s.rtol, s.depth, s.detour, GX, GW)
        assert not met
    else:
        with pytest.raises(RuntimeError, match="did not meet rtol"):
            ni.six_columns(1.0, s.k_m, [found["rho"]], [0, 1], *args)


@pytest.mark.parametrize("batch", [pytest.param(ni.six_point, marks=needs_accel, id="compiled"),
                                   pytest.param(None, id="walk")])
def test_cancelling_panels_are_not_passed_off_as_converged(batch):
    # A source 0.15 rho down in lossy ground at rho k = 1e4, the observer as high: the
    # real-axis panels are far larger than the 1e-117 result, each met rtol against itself,
    # and the row was off by 1.6e-8 at rtol 1e-10 without a word. That path now says so; the
    # pair goes to the saddle path (in the upper medium's angle, the lower medium's cut left
    # out), within rtol of the high table (refused before).
    from quarnel import _numpy_walks_point as real_axis
    k_m = 3 - 0.5j
    rho = 1e4 / abs(k_m)
    z, zp = 0.3 * rho * 0.5, -0.3 * rho * 0.5
    left = [0.0]
    row = real_axis.six_point(1.0, k_m, rho, z, zp, ni.RTOL, ni.LAM_MULT, ni.DEPTH, ni.DETOUR,
                              GX, GW, left)
    assert row is None or not real_axis.depth_met(left[0], ni.RTOL, row)
    args = (1.0, k_m, [rho], [z], [zp])
    if batch is None:
        got = walks.six_batch(*args, ni.RTOL, ni.LAM_MULT, ni.DEPTH, ni.DETOUR, GX, GW)
    else:
        got = batch(*args)
    assert normwise_error(got, high_table(k_m, rho, z, zp))[0] <= ni.RTOL


@pytest.mark.parametrize("columns", [pytest.param(ni.six_columns, marks=needs_accel,
                                                  id="compiled"),
                                     pytest.param(None, id="walk")])
@pytest.mark.parametrize("companions", [
    pytest.param(([0.5, 1.0], None), id="higher"),
    pytest.param(([0.0], -0.1), id="shallower"),
])
def test_column_rule_with_cancelling_panels_is_refused_and_fills_go_by_point(columns,
                                                                           companions):
    # The deep table's second source (result 1e-79): the column rule's panels passed their
    # own test at the rounding level of panels far larger than the result, and the row came
    # back 6.5e-10 off at rtol 1e-10 (2.9e-10 at 1e-12) without a word. With a shallower
    # member beside it (zp = -0.1 rho), the rule was chosen on that member alone, which it
    # met, and the deep row came back 1.8e-9 off. The column batch now refuses both; a fill
    # hands such a column to the point route, which answers within rtol.
    case = deep_cases()[1]
    want = case_values([case])[0]
    k_m, rho = complex(*case["k_m"]), case["rho"]
    heights, depth = companions
    z = np.array([case["z"], *heights])
    zp = np.full(z.size, case["zp"] if depth is None else depth * rho)
    zp[0] = case["zp"]
    n = z.size
    settings = plan.column_settings(1.0, k_m, None, ni.LAM_MULT, ni.COLUMN_DETOUR, ni.ORDER, 0)
    if columns is None:
        with pytest.raises(RuntimeError, match="did not meet rtol"):
            walks.six_columns(1.0, k_m, [rho], [0, n], z, zp, settings.lam_mult, settings.p,
                              settings.detour, 0, GX, GW, settings.rtol, settings.depth)
        return
    with pytest.raises(RuntimeError, match="did not meet rtol"):
        columns(1.0, k_m, [rho], [0, n], z, zp)
    got = plan.run_task(settings, np.array([rho]), np.array([0, n]), z, zp, 0)
    assert normwise_error(got[:1], want[None])[0] <= ni.RTOL
    np.testing.assert_array_equal(got, ni.six_point(1.0, k_m, np.full(n, rho), z, zp))


@pytest.mark.parametrize("columns", [pytest.param(ni.six_columns, marks=needs_accel,
                                                 id="compiled"),
                                     pytest.param(None, id="walk")])
@pytest.mark.parametrize("rtol", [ni.RTOL, 1e-8])
def test_column_rule_whose_kronrod_estimates_fall_short_on_cancelling_panels_is_refused(
        columns, rtol):
    # The deep table's plasmonic source 3.5 rho down under an observer 0.28 rho up (1e-135):
    # the rule's panels add up to 1.4e4 times the sum and their estimates to 0.76 rtol of
    # it, while the row was 3.2e-10 off; at rtol 1e-8 it is 3e-10 off and must answer.
    case = deep_cases()[43]
    want = case_values([case])[0]
    k_m, rho = complex(*case["k_m"]), case["rho"]
    z, zp = np.array([case["z"]]), np.array([case["zp"]])
    settings = plan.column_settings(1.0, k_m, None, ni.LAM_MULT, ni.COLUMN_DETOUR, ni.ORDER, 0,
                                    rtol)
    def run():
        if columns is None:
            return walks.six_columns(1.0, k_m, [rho], [0, 1], z, zp, settings.lam_mult,
                                     settings.p, settings.detour, 0, GX, GW, settings.rtol,
                                     settings.depth)
        return columns(1.0, k_m, [rho], [0, 1], z, zp, rtol=rtol)
    try:
        got = run()
    except RuntimeError as err:
        assert "did not meet rtol" in str(err)
        assert rtol < 1e-9, "a rule within rtol 1e-8 of the row is refused"
        return
    assert normwise_error(got, want[None])[0] <= rtol


# A random plasmonic column of 16 members at rho 534: the deep table's row 44 is its
# member 11, 190 down (1e-262); four deeper members' results lie below every double.
LIVE_COLUMN_Z = [1328.701448824138, 525.2695734699672, 4.555627570366505, 0.0,
                 3.6972252023856056, 192.35724905400673, 48.10422867331038, 0.0,
                 9.6110432494932, 408.828699956772, 42.935644406567945, 33.46371607295905,
                 953.3448761872647, 1452.2255405712904, 604.8166478635783, 11.158391107074753]
LIVE_COLUMN_ZP = [-487.6729010434399, -273.8456386662699, -3.1132481534321306, -0.0,
                  -76.22868303359662, -54.470521400976935, -0.2493995114293881, -0.0,
                  -5.456517643015186, -653.5889791247209, -22.941295955611324,
                  -190.9512876006624, -80.10719365233479, -308.0604225877378,
                  -6.53721041751362, -10.89700073435932]


@pytest.mark.parametrize("batch", [pytest.param("pairs", marks=needs_accel),
                                   pytest.param("columns", marks=needs_accel),
                                   pytest.param("walk")])
def test_a_column_rule_is_tested_on_its_deepest_member_whose_result_lives(batch):
    # Its rule was tested on the closest, farthest, highest and deepest members, the last
    # 2070 nepers down, so the member 605 nepers down came back 2e-2 off without a word.
    case = deep_cases()[44]
    want = case_values([case])[0]
    k_m, rho = complex(*case["k_m"]), case["rho"]
    z, zp = np.array(LIVE_COLUMN_Z), np.array(LIVE_COLUMN_ZP)
    assert (z[11], zp[11]) == (case["z"], case["zp"])
    n = z.size
    try:
        if batch == "pairs":
            got = ni.six_pairs(1.0, k_m, np.full(n, rho), z, zp)
        elif batch == "columns":
            got = ni.six_columns(1.0, k_m, [rho], [0, n], z, zp)
        else:
            settings = plan.column_settings(1.0, k_m, None, ni.LAM_MULT, ni.COLUMN_DETOUR,
                                            ni.ORDER, 0)
            got = walks.six_columns(1.0, k_m, [rho], [0, n], z, zp, settings.lam_mult,
                                    settings.p, settings.detour, 0, GX, GW, settings.rtol,
                                    settings.depth)
    except RuntimeError as err:
        assert batch != "pairs" and "did not meet rtol" in str(err)
        return
    assert normwise_error(got[11:12], want[None])[0] <= ni.RTOL


@pytest.mark.parametrize("walk", [pytest.param(False, marks=needs_accel, id="compiled"),
                                  pytest.param(True, id="walk")])
@pytest.mark.parametrize("column_run", [1 << 16, 2])
def test_only_the_column_whose_rule_is_not_shown_goes_by_point(monkeypatch, walk, column_run):
    # The deep source of the test above under 15 higher observers, a column whose rule is
    # refused, in a fill beside two usual columns, all three in one run of the column
    # batch (or each in its own, column_run 2). The whole run had gone to the point batch,
    # so the usual columns' rows depended on the columns beside them. Only the refused
    # column's members go there now.
    from quarnel import _engine as engine
    if walk:
        monkeypatch.setattr(engine, "six_columns_shown", walks.six_columns_shown)
        monkeypatch.setattr(engine, "six_batch", walks.six_batch)
    monkeypatch.setattr(plan, "COLUMN_RUN", column_run)
    case = deep_cases()[1]
    k_m, rho = complex(*case["k_m"]), case["rho"]
    rng = np.random.default_rng(1)
    usual = np.repeat([0.5 * rho, 2.0 * rho], 20)
    rho_all = np.r_[usual[:20], [rho] * 16, usual[20:]]
    z = np.r_[rng.uniform(0.0, 0.1, 20) * usual[:20], case["z"], np.linspace(0.05, 1.0, 15),
              rng.uniform(0.0, 0.1, 20) * usual[20:]]
    zp = np.r_[-rng.uniform(0.0, 0.1, 20) * usual[:20], [case["zp"]] * 16,
               -rng.uniform(0.0, 0.1, 20) * usual[20:]]
    deep = rho_all == rho
    by_point = []
    point_batch = engine.six_batch

    def spy(k_p, k_m, rho, z, zp, *rest):
        by_point.extend(zip(rho.tolist(), z.tolist(), zp.tolist()))
        return point_batch(k_p, k_m, rho, z, zp, *rest)

    monkeypatch.setattr(engine, "six_batch", spy)
    got = ni.six_pairs(1.0, k_m, rho_all, z, zp)
    monkeypatch.setattr(engine, "six_batch", point_batch)
    assert sorted(by_point) == sorted(zip(rho_all[deep], z[deep], zp[deep]))
    assert normwise_error(got[deep][:1], case_values([case]))[0] <= ni.RTOL
    settings = plan.column_settings(1.0, k_m, None, ni.LAM_MULT, ni.COLUMN_DETOUR, ni.ORDER, 0)
    np.testing.assert_array_equal(got[deep], plan.pairs_by_point(settings, rho_all[deep],
                                                                 z[deep], zp[deep]))
    for column in (rho_all == 0.5 * rho, rho_all == 2.0 * rho):
        alone = engine.six_columns_shown(*plan._column_call(
            settings, rho_all[column][:1], np.array([0, 20]), z[column], zp[column]))[0]
        np.testing.assert_array_equal(got[column], alone)


# Paths that cross the other medium's cut close to the saddle, so that the wrap must end
# where the path meets the cut: sea water with the source deeper than the observer is
# high (k R = 32), where the TM pole also sits a rounding error beside that cut next to its
# branch point (the pair left 6.5e-4 unmet, and 1e-6 wrong with the wrap ending off the
# path); a lossy source 300 down (result 1e-71, 1.7e-5 wrong with the wrap ending off it).
@needs_accel
@pytest.mark.parametrize("k_m, rho, z, zp, bend", [
    (300 - 300j, 0.023570226039551584, 0.0, -0.07071067811865475, True),
    (3 - 0.5j, 100.0, 0.0, -300.0, False),
])
def test_path_crossing_the_cut_against_mpmath(k_m, rho, z, zp, bend):
    from quarnel import _near_interface_probe as probe
    found = [c for c in high_contrast_cases()
             if (complex(*c["k_m"]), c["rho"], c["z"], c["zp"]) == (k_m, rho, z, zp)]
    want = case_values(found)
    path = saddle_walk.saddle_path(1.0, k_m, rho, z, zp)
    assert path is not None and path.wrap > 0.0 and (path.bend != 0.0) == bend
    assert abs(path.u_cross) < 2.0
    usable, route, _, left = probe.six_point_saddle(1.0, k_m, rho, z, zp, ni.RTOL, ni.DEPTH,
                                                    GX, GW)
    twin, twin_left = saddle_walk.six_point_saddle_any(1.0, k_m, rho, z, zp, ni.RTOL, ni.DEPTH,
                                                       GX, GW)
    assert usable and left <= ni.RTOL * np.abs(route).max()
    batch = ni.six_point(1.0, k_m, [rho], [z], [zp])
    for got in (route[None], twin[None], batch):
        assert normwise_error(got, want)[0] <= 1e-10


@needs_accel
def test_sea_water_path_whose_far_side_misses_the_cut():
    # Sea water at k R = 43 with the observer above the interface: the path crosses the
    # upper medium's cut at u = -6.4, where its far side (another curve, the exponent jumps
    # with g_p z) does not meet the cut, but lies below rounding. The route serves the pair
    # (the wrap bent beside the TM pole), within rtol of the real-axis path, which served it
    # before the route existed (its straight wrap left 6.5e-4 unmet at every rtol).
    from quarnel import _near_interface_probe as probe
    args = (1.0, 300 - 300j, 0.06553264846844545, 0.03086495390100663, -0.04571815467642259)
    path = saddle_walk.saddle_path(*args)
    assert path is not None and path.bend != 0.0
    assert saddle_walk.SADDLE_NEGLIGIBLE_U <= abs(path.u_cross) < saddle_walk.SADDLE_SPAN
    ok, real_axis, _ = probe.six_point_one(*args, 1e-12, ni.LAM_MULT, ni.DEPTH, ni.DETOUR, GX, GW)
    assert ok
    for rtol in (1e-8, 1e-12):
        usable, route, _, left = probe.six_point_saddle(*args, rtol, ni.DEPTH, GX, GW)
        assert usable and left <= rtol * np.abs(route).max()
        compiled = ni.six_point(*(args[:2] + tuple([v] for v in args[2:])), rtol=rtol)
        twin = walks.six_batch(*(args[:2] + tuple([v] for v in args[2:])), rtol, ni.LAM_MULT,
                               ni.DEPTH, ni.DETOUR, GX, GW)
        assert normwise_error(route[None], real_axis[None])[0] <= 10 * rtol
        assert normwise_error(compiled, real_axis[None])[0] <= 10 * rtol
        assert normwise_error(twin, compiled)[0] <= 1e-12


# Wraps whose improper side grows (the growth exponent |k| h^2/(4 rho) + Im(k) rho of the
# wrapped medium at 0.31 and 1.6): their values cancel down to the result, about
# eps exp(2.6 growth), and the route is held to the high table well inside the least rtol.
@needs_accel
@pytest.mark.parametrize("k_m, rho, z, zp", [
    (2.0, 500.0, 25.0, -25.0),
    (PLASMONIC, 4069.2031016262176, 162.76812406504874, -162.76812406504874),
])
def test_growing_wraps_within_rounding_of_the_high_table(k_m, rho, z, zp):
    from quarnel import _near_interface_probe as probe
    path = saddle_walk.saddle_path(1.0, k_m, rho, z, zp)
    assert path is not None and path.wrap > 0.0
    assert 0.125 < saddle_walk._wrap_growth(path.m) <= saddle_walk.SADDLE_MAX_GROWTH
    want = high_table(k_m, rho, z, zp)
    usable, route, _, _ = probe.six_point_saddle(1.0, k_m, rho, z, zp, ni.RTOL, ni.DEPTH, GX, GW)
    twin, _ = saddle_walk.six_point_saddle_any(1.0, k_m, rho, z, zp, ni.RTOL, ni.DEPTH, GX, GW)
    assert usable
    for got in (route, twin):
        assert normwise_error(got[None], want)[0] <= 1e-13


# The height split evenly between the media, far out: in the denser medium's angle the
# path would wrap the rarer medium's cut, whose improper side grows like
# exp(|k| h^2/(4 rho)) (3 to 6 at rho k 1e6, h/rho 0.01; a million at h/rho 1); in the
# rarer medium's angle the wrapped cut is the denser medium's, which starts exp(-4000)
# below the saddle (exp(-70) for the nearly equal medium) and is left out. Refused before.
def rarer_angle_route(k_m, rho, z, zp):
    """The route and its twin on a pair whose path runs in the rarer medium's angle with
    the denser medium's cut left out, each converged."""
    from quarnel import _near_interface_probe as probe
    path = saddle_walk.saddle_path(1.0, k_m, rho, z, zp)
    assert path is not None and path.wrap == 0.0 and path.m.upper_is_r == (abs(k_m) > 1.0)
    usable, route, _, left = probe.six_point_saddle(1.0, k_m, rho, z, zp, ni.RTOL, ni.DEPTH,
                                                    GX, GW)
    twin, twin_left = saddle_walk.six_point_saddle_any(1.0, k_m, rho, z, zp, ni.RTOL, ni.DEPTH,
                                                       GX, GW)
    assert usable and max(left, twin_left) <= ni.RTOL_FLOOR * np.abs(route).max()
    return route, twin


@needs_accel
@pytest.mark.parametrize("k_m, rho_k", [(2.0, 1e6), (0.5, 1e6), (1.0001, 1e6)])
def test_even_split_far_out_against_the_high_table(k_m, rho_k):
    rho = rho_k / max(1.0, abs(k_m))
    z, zp = 0.01 * rho * 0.5, -0.01 * rho * 0.5
    want = high_table(k_m, rho, z, zp)
    route, twin = rarer_angle_route(k_m, rho, z, zp)
    batch = ni.six_point(1.0, k_m, [rho], [z], [zp])
    for got in (route[None], twin[None], batch):
        assert normwise_error(got, want)[0] <= 1e-10


@pytest.mark.parametrize("k_m", [2.0, 0.5])
def test_left_out_wrap_agrees_with_the_wrap_of_the_other_angle(k_m):
    # At rho k 1e5 (h/rho 0.01, split evenly) both angles serve: one wraps the rarer
    # medium's cut (growth 0.3 or 0.6), the other leaves the denser medium's out.
    rho = 1e5 / max(1.0, k_m)
    upper = saddle_walk.Medium(1.0 + 0j, complex(k_m), rho, 0.005 * rho, 0.005 * rho, True)
    lower = saddle_walk.Medium(complex(k_m), 1.0 + 0j, rho, 0.005 * rho, 0.005 * rho, False)
    paths = [saddle_walk._path_for(m) for m in (upper, lower)]
    assert sorted(p.wrap > 0.0 for p in paths) == [False, True]
    a, b = (saddle_walk.six_point_saddle(p, 1e-12, ni.DEPTH, GX, GW) for p in paths)
    assert normwise_error(a[None], b[None])[0] <= 1e-11


def route_twin_and_real_axis(k_m, rho, z, zp):
    """The saddle route, its twin and the real-axis path at rtol 1e-12 (exact within its
    reach) of one pair, the route's panels all within rtol."""
    from quarnel import _near_interface_probe as probe
    usable, route, _, left = probe.six_point_saddle(1.0, k_m, rho, z, zp, ni.RTOL, ni.DEPTH,
                                                    GX, GW)
    twin, _ = saddle_walk.six_point_saddle_any(1.0, k_m, rho, z, zp, ni.RTOL, ni.DEPTH, GX, GW)
    ok, real_axis, _ = probe.six_point_one(1.0, k_m, rho, z, zp, 1e-12, ni.LAM_MULT, ni.DEPTH,
                                           ni.DETOUR, GX, GW)
    assert usable and left <= ni.RTOL_FLOOR * np.abs(route).max() and ok
    return route, twin, real_axis


@needs_accel
@pytest.mark.parametrize("k_m, rho, z, zp", [(2.0, 1500.0, 150.0, -1350.0),
                                             (0.5, 1e4, 9000.0, -1000.0)])
def test_detoured_wrap_against_the_real_axis_path(k_m, rho, z, zp):
    # Beyond the high table's digits (the growth takes hundreds more), within reach of
    # the real-axis path.
    path = saddle_walk.saddle_path(1.0, k_m, rho, z, zp)
    assert path is not None and path.lateral is not None
    route, twin, real_axis = route_twin_and_real_axis(k_m, rho, z, zp)
    for got in (route, twin):
        assert normwise_error(got[None], real_axis[None])[0] <= 1e-10


@needs_accel
@pytest.mark.parametrize("k_m, rho, z, zp", [(2.0, 5e6, 1e4, -1e6), (2.0, 5e5, 7500.0, -142500.0),
                                             (0.5, 1e5, 28500.0, -1500.0)])
def test_detoured_wrap_agrees_with_the_other_angle(k_m, rho, z, zp):
    # Far out (rho k 1e5 to 1e7): in one angle the lateral wave's wrap takes the detour;
    # in the other the denser medium's cut starts thousands of nepers down and the
    # detour's bound leaves it out (on its line it grew by up to exp(1e5)). The issue's
    # pair of no angle, first.
    from quarnel import _near_interface_probe as probe
    upper = saddle_walk.Medium(1.0 + 0j, complex(k_m), rho, z, -zp, True)
    lower = saddle_walk.Medium(complex(k_m), 1.0 + 0j, rho, -zp, z, False)
    paths = [saddle_walk._path_for(m) for m in (upper, lower)]
    assert all(p is not None for p in paths)
    assert sorted(p.lateral is not None for p in paths) == [False, True]
    assert all(p.wrap == 0.0 for p in paths if p.lateral is None)
    a, b = (saddle_walk.six_point_saddle(p, 1e-12, ni.DEPTH, GX, GW) for p in paths)
    bound = aim(rho, z - zp, max(1.0, k_m))
    assert normwise_error(a[None], b[None])[0] <= bound
    usable, route, _, left = probe.six_point_saddle(1.0, k_m, rho, z, zp, ni.RTOL, ni.DEPTH,
                                                    GX, GW)
    assert usable and left <= ni.RTOL_FLOOR * np.abs(route).max()
    for got in (route[None], ni.six_point(1.0, k_m, [rho], [z], [zp]),
                ni.six_pairs(1.0, k_m, [rho], [z], [zp])):
        assert normwise_error(got, a[None])[0] <= bound


@needs_accel
@pytest.mark.parametrize("k_m, rho_k, height", [(2.0, 1e6, 0.3), (0.5, 1e7, 1.0),
                                                (2.0, 1e7, 1.0)])
def test_even_split_higher_up_route_and_twin_agree_at_two_tolerances(k_m, rho_k, height):
    # Beyond the high table's reach (hundreds of digits): the compiled route, its twin and
    # the batch at two tolerances, within the map's aim of one another.
    from quarnel import _near_interface_probe as probe
    rho = rho_k / max(1.0, k_m)
    z, zp = 0.5 * height * rho, -0.5 * height * rho
    bound = aim(rho, z - zp, max(1.0, k_m))
    usable, route, _, left = probe.six_point_saddle(1.0, k_m, rho, z, zp, ni.RTOL, ni.DEPTH,
                                                    GX, GW)
    twin, _ = saddle_walk.six_point_saddle_any(1.0, k_m, rho, z, zp, ni.RTOL, ni.DEPTH, GX, GW)
    assert usable and left <= ni.RTOL_FLOOR * np.abs(route).max()
    fine = ni.six_point(1.0, k_m, [rho], [z], [zp], rtol=1e-12)
    for got in (route[None], twin[None], ni.six_point(1.0, k_m, [rho], [z], [zp])):
        assert normwise_error(got, fine)[0] <= bound


@needs_accel
def test_saddle_of_an_uneven_split_is_the_refracted_ray():
    # Newton from the geometric angle overshot pi/2 (the exponent's slope grows like
    # tan(alpha) there) onto the mirror saddle at -lam, and the pair was refused.
    from quarnel import _near_interface_probe as probe
    rho, z, zp = 1e5, 1e4, -2e4
    s, _, _ = saddle_walk._saddle(saddle_walk.Medium(1.0 + 0j, 2.0 + 0j, rho, z, -zp, True))
    lam = s.lam.real
    assert abs(s.lam.imag) <= 1e-12 and 0.0 < lam < 1.0
    # Snell's ray: rho = z tan(theta_p) + |zp| tan(theta_m), sin(theta_p) = 2 sin(theta_m) = lam.
    assert abs(z * lam / math.sqrt(1 - lam ** 2) - zp * lam / math.sqrt(4 - lam ** 2) - rho) \
        <= 1e-9 * rho
    usable, route, _, left = probe.six_point_saddle(1.0, 2.0, rho, z, zp, ni.RTOL, ni.DEPTH,
                                                    GX, GW)
    twin, _ = saddle_walk.six_point_saddle_any(1.0, 2.0, rho, z, zp, ni.RTOL, ni.DEPTH, GX, GW)
    fine = ni.six_point(1.0, 2.0, [rho], [z], [zp], rtol=1e-12)
    assert usable and left <= ni.RTOL_FLOOR * np.abs(route).max()
    for got in (route[None], twin[None], ni.six_point(1.0, 2.0, [rho], [z], [zp])):
        assert normwise_error(got, fine)[0] <= aim(rho, z - zp, 2.0)


# The height split unevenly between lossless media, the rarer medium holding most of it:
# in the rarer medium's angle one arm meets the denser medium's cut far down (at rho k
# 3.3e5, |u| = 760: exp(-5.8e5) of the saddle's value), where no point of the same level
# of the exponent lies beyond it, so the path could not be traced to its end and the pair
# was refused. It ends there, closed off sideways along a line where the integrand stays
# below exp(-256) of the saddle's; the denser cut's stretch above that line is left out
# (it starts exp(-sqrt(3) k h) below the saddle). Where today's path is exact, against it.
UNEVEN_LOSSLESS = [(2.0, 3e3, 1.0068, -0.29152), (0.5, 3e3, 0.179, -1.02),
                   (2.0, 1e3, 1.41, -0.0747)]


@needs_accel
@pytest.mark.parametrize("k_m, rho_k, z, zp", UNEVEN_LOSSLESS)
def test_path_ending_at_the_denser_cut_against_the_real_axis_path(monkeypatch, k_m, rho_k, z,
                                                                  zp):
    from quarnel import _near_interface_probe as probe
    rho = rho_k / max(1.0, abs(k_m))
    z, zp = z * rho, zp * rho
    route, twin = rarer_angle_route(k_m, rho, z, zp)
    ok, near, _ = probe.six_point_one(1.0, k_m, rho, z, zp, 1e-12, 1.5, 14, 1.0, GX, GW)
    assert ok
    for got in (route, twin):
        assert normwise_error(got[None], near[None])[0] <= 1e-11
    monkeypatch.setattr(saddle_walk, "_closes_quietly", lambda *args: False)
    assert saddle_walk.saddle_path(1.0, k_m, rho, z, zp) is None


# The same far out (the lead's refused pairs): route, twin and the batch at two tolerances.
@needs_accel
@pytest.mark.parametrize("k_m, rho, z, zp", [
    (2.0, 327082.8247899869, 329301.1496980767, -95350.11123987491),
    (0.5, 2126964.096508666, 444364.1674962909, -2543221.831086671),
])
def test_path_ending_at_the_denser_cut_far_out(k_m, rho, z, zp):
    from quarnel import _near_interface_probe as probe
    usable, route, _, left = probe.six_point_saddle(1.0, k_m, rho, z, zp, ni.RTOL, ni.DEPTH,
                                                    GX, GW)
    twin, _ = saddle_walk.six_point_saddle_any(1.0, k_m, rho, z, zp, ni.RTOL, ni.DEPTH, GX, GW)
    bound = aim(rho, z - zp, max(1.0, abs(k_m)))
    assert usable and left <= ni.RTOL_FLOOR * np.abs(route).max()
    assert normwise_error(twin[None], route[None])[0] <= 0.1 * bound
    fine = ni.six_point(1.0, k_m, [rho], [z], [zp], rtol=1e-12)
    got = ni.six_point(1.0, k_m, [rho], [z], [zp])
    assert normwise_error(got, fine)[0] <= 0.1 * bound


def test_unusable_paths_are_reported_not_guessed():
    # A source on the interface with the observer on it too has no saddle; a wrap whose
    # detour would cross the other medium's cut (nearly equal media: 1e-4 k beside it)
    # is refused.
    assert saddle_walk.saddle_path(1.0, 1.0001, 1e6, 0.0, 0.0) is None
    rho = 1e5 / 1.0001
    assert saddle_walk.saddle_path(1.0, 1.0001, rho, 5e-4 * rho, -9.5e-3 * rho) is None


@pytest.mark.parametrize("k_m, rho_k, height, members, by_point", [
    # One pair at rho k = 1e3, height/rho 0.5: its rule cost 250 to 930 times the pair.
    (3 - 0.5j, 1e3, 0.5, 1, True),
    (3 - 0.5j, 1e3, 0.5, 2000, False),
    # Nearly equal media at rho k = 1e4, height/rho 0.5: the point batch's saddle or window
    # path costs the same at any distance; eight members' rule cost 28 times their points.
    (1.0001, 1e4, 0.5, 8, True),
    (1 - 1e-6j, 1e4, 0.5, 8, True),
    # ... but 64 such members' rule costs 0.7 times their points.
    (1.0001, 1e4, 0.5, 64, False),
    # On the interface far out: a far pair costs a quarter of a far rule for one member.
    (3 - 0.5j, 1e4, 0.0, 1, True),
    (3 - 0.5j, 1e4, 0.0, 2000, False),
])
def test_column_rule_only_where_it_pays(k_m, rho_k, height, members, by_point):
    settings = plan.column_settings(1.0, k_m, None, ni.LAM_MULT, ni.COLUMN_DETOUR, ni.ORDER, 0)
    rho = np.full(members, rho_k / abs(k_m))
    z = np.linspace(1.0, 1.2, members) * rho[0] * 0.5 * height
    layout = plan.group_columns(rho)
    routes = plan.column_routes(settings, layout, z, z - rho[0] * height)
    assert routes.by_point.tolist() == [by_point]


# The observer near the critical angle over a source on the interface (or the mirror):
# the saddle lies a hundredth of k beside the other medium's branch point, whose cut is
# wrapped with the reference medium 1.7 rho high. That height's exp(-g_r h_r) grows down
# the cut as H2 falls (Re g_r < 0 left of its own cut): formed apart they overflowed into
# NaN rows, and g_r h_r formed whole at each node rounded its phase apart by 1e-9, so the
# wrap's panels ran to depth (4.7 million nodes). Where the real-axis path is exact,
# against it; far out, route, twin and the batch at two tolerances.
@needs_accel
@pytest.mark.parametrize("k_m, rho_k, z, zp", [(0.5, 3e3, 1.685, 0.0), (2.0, 3e3, 0.0, -1.686)])
def test_wrap_beside_the_saddle_against_the_real_axis_path(k_m, rho_k, z, zp):
    rho = rho_k / max(1.0, k_m)
    z, zp = z * rho, zp * rho
    path = saddle_walk.saddle_path(1.0, k_m, rho, z, zp)
    assert path is not None and path.wrap > 0.0 and path.lateral is None
    route, twin, real_axis = route_twin_and_real_axis(k_m, rho, z, zp)
    for got in (route, twin):
        assert normwise_error(got[None], real_axis[None])[0] <= 1e-11


@needs_accel
@pytest.mark.parametrize("k_m, rho, z, zp", [
    (0.5, 7871795.598415209, 13262682.491433429, 0.0),
    (2.0, 324132.59024186764, 0.0, -546537.3209842229),
])
def test_wrap_beside_the_saddle_far_out(k_m, rho, z, zp):
    # Panels that meet rtol: the path's and the wrap's few hundred nodes each.
    assert agree_far_out(k_m, rho, z, zp) < 20000


def agree_far_out(k_m, rho, z, zp):
    """Beyond every independent reference: route and twin within a tenth of the aim of
    each other, both batches at the default rtol within a tenth of it of the point batch
    at rtol 1e-12. Returns the route's node count."""
    from quarnel import _near_interface_probe as probe
    usable, route, nodes, left = probe.six_point_saddle(1.0, k_m, rho, z, zp, ni.RTOL, ni.DEPTH,
                                                        GX, GW)
    twin, _ = saddle_walk.six_point_saddle_any(1.0, k_m, rho, z, zp, ni.RTOL, ni.DEPTH, GX, GW)
    bound = aim(rho, z - zp, max(1.0, abs(k_m)))
    assert usable and left <= ni.RTOL_FLOOR * np.abs(route).max() and np.isfinite(route).all()
    assert normwise_error(twin[None], route[None])[0] <= 0.1 * bound
    fine = ni.six_point(1.0, k_m, [rho], [z], [zp], rtol=1e-12)
    for got in (ni.six_point(1.0, k_m, [rho], [z], [zp]), ni.six_pairs(1.0, k_m, [rho], [z], [zp])):
        assert normwise_error(got, fine)[0] <= 0.1 * bound
    return nodes


# The denser medium holding most of the height over a rarer medium's shallow source (or
# the mirror): in the denser medium's angle no saddle path serves (its Newton solve lands
# on a saddle 49089 nepers down at rho k 7.5e5); in the rarer medium's angle the denser
# cut starts far down, but the detour of its growing improper side ran past the reference
# medium's and H2's branch points. Any path of that side shows the wrap negligible: from
# the branch point straight to its saddle and on to the wrap's end. Where the real-axis
# path is exact, that path (twin) against it; far out, the issue's refused pairs.
@needs_accel
@pytest.mark.parametrize("k_m, rho_k, z, zp", [(0.5, 3e3, 1.117, -0.1445),
                                               (2.0, 3e3, 0.1098, -1.132),
                                               (0.5, 8e3, 1.117, -0.1445)])
def test_wrap_left_out_by_another_path_against_the_real_axis_path(k_m, rho_k, z, zp):
    from quarnel import _near_interface_probe as probe
    rho = rho_k / max(1.0, k_m)
    z, zp = z * rho, zp * rho
    upper = saddle_walk.Medium(1.0 + 0j, complex(k_m), rho, z, -zp, True)
    lower = saddle_walk.Medium(complex(k_m), 1.0 + 0j, rho, -zp, z, False)
    rarer = lower if k_m < 1.0 else upper
    assert saddle_walk._path_for(rarer) is None
    path = saddle_walk._path_for(rarer, last_resort=True)
    assert path is not None and path.wrap == 0.0 and path.lateral is None
    got = saddle_walk.six_point_saddle(path, ni.RTOL, ni.DEPTH, GX, GW)
    ok, real_axis, _ = probe.six_point_one(1.0, k_m, rho, z, zp, 1e-12, ni.LAM_MULT, ni.DEPTH,
                                           ni.DETOUR, GX, GW)
    assert ok
    assert normwise_error(got[None], real_axis[None])[0] <= 1e-11


# Lossless media, the height split about evenly in k h, the saddle far from both branch
# points: far down (|u| about 30 at rho k 1e3, 2700 at 5e6) the rarer medium's angle meets
# the denser medium's cut, and the checks' solve there landed on another line of the same
# height, which ran over the H2 cut to the wrong end of the real axis (the denser angle's
# solve lands on a saddle beside its own branch point): no path served, and far out the
# pair was refused. The trace ends where that step starts, closed off sideways; the denser
# cut's stretch above is left out (it starts exp(-sqrt(3) k h) below the saddle). Against
# mpmath (deep table rows 22 and 23; both batches with the table's other rows), the route
# and the twin; far out, below.
@pytest.mark.parametrize("row", [22, 23])
def test_trace_that_leaps_lines_at_the_denser_cut_against_mpmath(monkeypatch, row):
    case, want = deep_cases()[row], case_values(deep_cases())[row]
    k_m, rho, z, zp = complex(*case["k_m"]), case["rho"], case["z"], case["zp"]
    twin, _ = saddle_walk.six_point_saddle_any(1.0, k_m, rho, z, zp, 1e-12, ni.DEPTH, GX, GW)
    got = [twin]
    if ni.accelerated:
        from quarnel import _near_interface_probe as probe
        usable, route, _, _ = probe.six_point_saddle(1.0, k_m, rho, z, zp, 1e-12, ni.DEPTH,
                                                     GX, GW)
        assert usable
        got.append(route)
    for row_got in got:
        assert normwise_error(row_got[None], want[None])[0] <= 1e-12
    monkeypatch.setattr(saddle_walk, "_leaps", lambda *args: False)
    assert saddle_walk.saddle_path(1.0, k_m, rho, z, zp) is None


# Far out (the lead's refused pairs), each served by one rule of the twin's path, as the
# compiled route: route, twin and both batches at two tolerances, and no path without it.
@needs_accel
@pytest.mark.parametrize("rule, k_m, rho, z, zp", [
    # a wrap left out by another path
    ("_wrap_left_out", 0.5, 748326.5614804998, 835636.8173139768, -108121.48413893282),
    ("_wrap_left_out", 2.0, 332877.968648295, 36550.928471752726, -376945.92163477006),
    # the straight piece from the improper side's saddle to the wrap's end would pass the
    # image of the reference medium's cut: over a corner raised towards the real v axis
    ("_wrap_left_out", 0.5, 8643259.286202174, 8557942.960696477, -786821.3153810315),
    ("_wrap_left_out", 2.0, 3626182.727476484, 509785.9934264516, -3623517.3822024297),
    # a trace that leaps lines at the denser cut (above)
    ("_leaps", 2.0, 378582.1180489599, 255772.64210032046, -153070.59558267848),
    ("_leaps", 2.0, 4811269.453403517, 3233527.752828308, -1868488.755955747),
    ("_leaps", 0.5, 1045695.4634273973, 485439.35059260955, -646716.5587225503),
    ("_leaps", 0.5, 9911192.045369199, 3868946.489185005, -6595023.146271547),
])
def test_far_out_pairs_one_rule_serves(monkeypatch, rule, k_m, rho, z, zp):
    agree_far_out(k_m, rho, z, zp)
    monkeypatch.setattr(saddle_walk, rule, lambda *args: False)
    assert saddle_walk.saddle_path(1.0, k_m, rho, z, zp) is None


# Far out, one arm passes under the other medium's branch point within one coarse step of
# the checks' tracing (|u| about 850): the step's inner point lies above the branch point,
# and taken for where the cut is met it gave a wrap of negative length, refusing the pair.
# The cut is met where the step's chord crosses its line. Route, twin and the batch at
# two tolerances (the wrap itself starts thousands of nepers down and is left out).
@needs_accel
@pytest.mark.parametrize("k_m, rho, z, zp", [
    (0.5, 519627.38815165847, 0.0, -884701.4792520141),
    (2.0, 713664.0997011329, 1231738.2387056737, 0.0),
    (2.0, 758490.9160807721, 961248.5508758862, -161363.17621006485),
])
def test_deep_crossing_under_the_branch_point_far_out(k_m, rho, z, zp):
    agree_far_out(k_m, rho, z, zp)
