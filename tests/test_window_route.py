"""The window route of nearly equal media: against the window table (mpmath), against the
closed form for equal media, against the saddle route and the joined line where those
serve, and the compiled route against its NumPy twin."""

import math

import numpy as np
import pytest

from quarnel import _near_interface as ni
from quarnel import _numpy_walks as walks
from quarnel import _numpy_walks_far as far_walk
from quarnel import _numpy_walks_saddle as saddle_walk
from quarnel import _numpy_walks_window as window_walk
from quarnel.closed_form import homogeneous_six, normwise_error
from reference import case_values, high_cases, window_cases

try:
    from quarnel import _near_interface_probe as probe
except ImportError:
    probe = None

EPS = np.finfo(float).eps
GX, GW = ni.gauss_rule(ni.ORDER)
needs_accel = pytest.mark.skipif(not ni.accelerated, reason="compiled module not built")
needs_probe = pytest.mark.skipif(probe is None, reason="probe module not built")


def aim(k, rho, z, zp):
    return max(1e-10, 10.0 * math.hypot(rho, z - zp) * k * EPS)


def walk_point(k_p, k_m, rho, z, zp, depth=ni.DEPTH):
    return walks.six_batch(k_p, k_m, rho, z, zp, ni.RTOL, ni.LAM_MULT, depth, ni.DETOUR, GX, GW)


def compiled_point(k_p, k_m, rho, z, zp, depth=ni.DEPTH):
    return ni.six_point(k_p, k_m, rho, z, zp, depth=depth)


BATCHES = [pytest.param(compiled_point, marks=needs_accel, id="six_point"),
           pytest.param(lambda *a: ni.six_pairs(*a), marks=needs_accel, id="six_pairs"),
           pytest.param(walk_point, id="walk_point")]


def twin(k_p, k_m, rho, z, zp, rtol=1e-12):
    p = window_walk.window_path(k_p, k_m, rho, z, zp)
    assert p is not None
    return window_walk.six_point_window(p, rtol, 14, GX, GW)


def test_window_table_is_converged():
    # Two settings with their verticals at different places and ten digits apart agree.
    cases = window_cases()
    assert len(cases) == 12 and max(c["err_est"] for c in cases) < 1e-20


# Nearly equal pairs whose saddle path crossed the other medium's cut near the saddle, where
# that medium's height makes the exponent jump, and went on from the crossing: 2.7e-2,
# 1.2e-5, 5e-4 and (a crossing at |u| = 6.06, its wrap's values far above the result)
# 1e3 off at the default rtol, without an error. Then a pair whose swept region holds the
# reference branch point and a TM root off the principal sheets: the twin refused that path,
# the compiled route took it.
SILENT = [(1.0001, 35117.39671404897, 2.6915131634865084, -431.9912777514768),
          (1.0001, 31621.99898008177, 226.48933110573867, -30.08780249086745),
          (1.0001, 46417.04255184061, 11.744096982321125, -354.3404322139195),
          (1.0001, 8040866.48581265, 6289.778175164426, -106245.88105031551),
          (1 - 1e-6j, 10142.846384632416, 11.188772318664718, 0.0)]


def silent(case):
    return (complex(*case["k_m"]), case["rho"], case["z"], case["zp"]) in SILENT


def silent_cases():
    # the last one's row is on the far road (tests/data/reference_high.json)
    return [c for c in window_cases() + high_cases() if silent(c)]


def refused_cases():
    return [c for c in window_cases() if not silent(c)]


@pytest.mark.parametrize("batch", BATCHES)
def test_close_pairs_refused_before_answer_within_the_aim(batch):
    # Nearly equal media a hundredth to a thousandth of rho up, the saddle beside or between
    # the branch points: no saddle path meets rtol, the joined line's improper side mostly
    # grows too far (by up to exp(200)), and the real-axis path is out of its reach. All were
    # refused; two were answered 31% and 14% off before the saddle route's continuity check.
    cases = refused_cases()
    for case, want in zip(cases, case_values(cases)):
        k_m, rho, z, zp = complex(*case["k_m"]), case["rho"], case["z"], case["zp"]
        assert not far_walk.far_pair(far_walk.far_path(1.0, k_m, rho), z, zp)
        got = batch(1.0, k_m, [rho], [z], [zp])
        err = normwise_error(got, want[None])[0]
        assert err <= 1e-3 * aim(1.0, rho, z, zp) and err <= 1e-12, (case, err)


def walk_at(rtol, k_p, k_m, rho, z, zp):
    return walks.six_batch(k_p, k_m, rho, z, zp, rtol, ni.LAM_MULT, ni.DEPTH, ni.DETOUR, GX, GW)


@pytest.mark.parametrize("rtol", [ni.RTOL, 1e-12])
@pytest.mark.parametrize("batch", [
    pytest.param(lambda rtol, *a: ni.six_point(*a, rtol=rtol), marks=needs_accel, id="six_point"),
    pytest.param(lambda rtol, *a: ni.six_pairs(*a, rtol=rtol), marks=needs_accel, id="six_pairs"),
    pytest.param(walk_at, id="walk_point")])
def test_pairs_answered_wrongly_before_answer_within_the_aim(batch, rtol):
    cases = silent_cases()
    assert len(cases) == len(SILENT)
    for case, want in zip(cases, case_values(cases)):
        k_m, rho, z, zp = complex(*case["k_m"]), case["rho"], case["z"], case["zp"]
        got = batch(rtol, 1.0, k_m, [rho], [z], [zp])
        err = normwise_error(got, want[None])[0]
        assert err <= max(rtol, 0.1 * aim(1.0, rho, z, zp)), (case, err)


@pytest.mark.parametrize("k_m, rho, z, zp", SILENT)
def test_the_route_and_its_twin_refuse_those_pairs_paths_alike(k_m, rho, z, zp):
    # Traced in both heights, the path's far side beyond the crossing starts where the jumped
    # exponent puts it, not where the cut's side it goes on from lies: the path is used only
    # where that side is negligible, for nearly equal media as for others. A TM root on any
    # sheet in a region that holds the reference branch point refuses the path. The compiled
    # route and the twin choose alike.
    path = saddle_walk.saddle_path(1.0, k_m, rho, z, zp)
    assert path is None or not abs(path.u_cross) < saddle_walk.SADDLE_SPAN
    if probe is not None:
        usable, got, _, _ = probe.six_point_saddle(1.0, k_m, rho, z, zp, 1e-12, 14, GX, GW)
        assert usable == (path is not None)
        if usable:
            # Both at the tolerance the route holds the pair to (far out, its phase's rounding).
            held = saddle_walk.phase_held_rtol(1.0, k_m, rho, z, zp, 1e-12)
            left = [0.0]
            want = saddle_walk.six_point_saddle(path, held, 14, GX, GW, left)
            assert normwise_error(got, want) <= 1e-12


def test_window_is_taken_only_where_the_saddle_route_falls_short():
    # The twin's choice: each table pair beyond the joined line's bound takes the window (its
    # answer is the window's own); the two within it, whose saddle path fell short, the line.
    windowed = 0
    for case in refused_cases():
        k_m, rho, z, zp = complex(*case["k_m"]), case["rho"], case["z"], case["zp"]
        if far_walk.far_close_pair(far_walk.far_path(1.0, k_m, rho), z, zp):
            continue
        got = walk_point(1.0, k_m, [rho], [z], [zp])[0]
        assert np.array_equal(got, twin(1.0, k_m, rho, z, zp, ni.RTOL)), case
        windowed += 1
    assert windowed == 6
    # where the saddle path meets rtol it keeps the pair
    rho, z, zp = 3e5, 0.03 * 3e5 * 0.4, -0.03 * 3e5 * 0.6
    path = saddle_walk.saddle_path(1.0, 1.0001, rho, z, zp)
    left = [0.0]
    row = saddle_walk.six_point_saddle(path, ni.RTOL, ni.DEPTH, GX, GW, left)
    assert np.array_equal(walk_point(1.0, 1.0001, [rho], [z], [zp])[0], row)


def test_the_pair_out_of_depth_before_meets_rtol_at_depth_6():
    # It was refused at depth 6 (the real-axis path's head cannot resolve J0 there): the
    # window's panels each hold a fraction of an oscillation.
    case = [c for c in window_cases() if c["rho"] == 156290.2738833349][0]
    want = case_values([case])
    args = (1.0, complex(*case["k_m"]), [case["rho"]], [case["z"]], [case["zp"]])
    for batch in ([compiled_point] if ni.accelerated else []) + [walk_point]:
        assert normwise_error(batch(*args, depth=6), want)[0] <= 1e-12


# Equal media take the window where the probe asks: heights from a thousandth to three
# hundredths of rho, split either way, at rho k 1e3 to 1e7.
EQUAL = [(rk, hr, up) for rk in (1e3, 1e5, 1e7) for hr in (1e-3, 0.01, 0.03)
         for up in (0.0, 0.3, 1.0)]


@pytest.mark.parametrize("impl", [pytest.param("compiled", marks=needs_probe), "twin"])
def test_equal_media_window_against_the_closed_form(impl):
    worst = 0.0
    for rk, hr, up in EQUAL:
        for k in (1.0, 2.5):
            rho = rk / k
            z, zp = up * hr * rho, -(1.0 - up) * hr * rho
            if impl == "compiled":
                usable, got, _, unmet = probe.six_point_window(1.0 * k, k, rho, z, zp, 1e-12, 14,
                                                               GX, GW)
                assert usable and unmet <= 1e-12 * np.abs(got).max(), (rk, hr, up)
            else:
                got = twin(k, k, rho, z, zp)
            err = normwise_error(got, homogeneous_six(k, rho, z - zp))
            assert err <= 0.1 * aim(k, rho, z, zp), (rk, hr, up, k, err)
            worst = max(worst, err)
    assert worst > 0.0


# Nearly equal pairs that the saddle route or the joined line serves, and the window too:
# independent float64 routes.
OVERLAP = [(1.0001, 2e4, 0.03, 0.4), (1.0001, 3e5, 0.03, 0.6), (1.0001, 1e6, 0.02, 0.5),
           (1 - 1e-6j, 1e5, 0.02, 0.3), (1 - 1e-6j, 3e6, 0.002, 0.5),
           (1.0001, 2e4, 0.005, 0.2), (1 - 1e-6j, 3e6, 1e-3, 0.2)]


@needs_probe
@pytest.mark.parametrize("k_m, rho, hr, up", OVERLAP)
def test_window_agrees_with_the_routes_that_serve_the_pair(k_m, rho, hr, up):
    z, zp = up * hr * rho, -(1.0 - up) * hr * rho
    usable, got, _, unmet = probe.six_point_window(1.0, k_m, rho, z, zp, 1e-12, 14, GX, GW)
    assert usable and unmet <= 1e-12 * np.abs(got).max()
    f = far_walk.far_path(1.0, k_m, rho)
    if far_walk.far_close_pair(f, z, zp):
        ok, other, _, other_unmet = probe.six_point_far(1.0, k_m, rho, z, zp, 1e-12, 14, GX, GW)
    else:
        ok, other, _, other_unmet = probe.six_point_saddle(1.0, k_m, rho, z, zp, 1e-12, 14, GX,
                                                           GW)
    assert ok and other_unmet <= 1e-10 * np.abs(other).max()
    # each rounds the phase exp(-i k rho) on its own: up to about R k eps apart
    assert normwise_error(got, other) <= 0.25 * aim(1.0, rho, z, zp)
    # and the twin
    assert normwise_error(twin(1.0, k_m, rho, z, zp), got) <= 1e-13


def test_window_is_not_laid_out_where_it_cannot_close():
    # No height (nothing makes the left vertical fall faster than H2), a gain medium, a
    # window that would need more panels than its budget, and one reaching far left of the
    # branch points (a pair as high as it is distant), whose values would cancel.
    assert window_walk.window_path(1.0, 1.0001, 1e6, 0.0, 0.0) is None
    assert window_walk.window_path(1.0, 1.0001 + 1e-6j, 1e6, 10.0, -10.0) is None
    assert window_walk.window_path(1.0, 1.0001, 1e7, 3e6, -3e6) is None
    assert window_walk.window_path(1.0, 1.0001, 300.0, 150.0, -150.0) is None
    if probe is not None:
        for args in [(1e6, 0.0, 0.0), (1e7, 3e6, -3e6), (300.0, 150.0, -150.0)]:
            assert not probe.six_point_window(1.0, 1.0001, *args, 1e-10, 12, GX, GW)[0]
