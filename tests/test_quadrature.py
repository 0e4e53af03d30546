"""Gauss and adaptive segment rules over six-vectors, and the detoured head contour."""

import math

import numpy as np
import pytest
import scipy.integrate as si
import scipy.special as sc
from numpy.polynomial import polynomial as npoly
from numpy.polynomial.legendre import leggauss, legvander

from quarnel import _near_interface_probe as probe
from quarnel._kronrod_table import KRONROD_MAX_ORDER
from quarnel._kronrod_rule import kronrod_of

EXP = np.zeros((0,))  # selects the built-in exp(1j * beta * (c + 1) * x)
WEIGHTS = (1.0, 0.85, 1.15, 0.6, 1.4)


def rule(ng):
    return leggauss(ng)


def poly(deg, seed=0):
    return np.random.default_rng(seed).normal(size=(6, deg + 1))


def poly_integral(coef, z0, z1):
    antider = npoly.polyint(coef, axis=1)
    return npoly.polyval(z1, antider.T) - npoly.polyval(z0, antider.T)


def exp_integral(beta, z0, z1):
    b = beta * np.arange(1, 7)
    return (np.exp(1j * b * z1) - np.exp(1j * b * z0)) / (1j * b)


def full_depth_count(ng, depth):
    return 3 * ng + 2 * ng * sum(2**level for level in range(1, depth + 1))


# --- one Gauss application -------------------------------------------------------


@pytest.mark.parametrize("ng", [1, 2, 5, 12])
@pytest.mark.parametrize("z0, z1", [(-0.3, 1.7), (2.0, -1.0)])
def test_gauss_exact_through_degree_2ng_minus_1(ng, z0, z1):
    coef = poly(2 * ng - 1, seed=ng)
    got, count = probe.gauss_segment(coef, z0, z1, *rule(ng))
    assert count == ng
    size = np.abs(coef) @ (max(abs(z0), abs(z1)) ** np.arange(2 * ng)) * abs(z1 - z0)
    assert np.all(np.abs(got - poly_integral(coef, z0, z1)) <= 1e-15 * size)


@pytest.mark.parametrize("ng", [1, 3, 6])
def test_gauss_error_at_degree_2ng_is_the_remainder_term(ng):
    z0, z1 = -0.5, 1.5
    coef = np.zeros((6, 2 * ng + 1))
    coef[:, : 2 * ng] = poly(2 * ng - 1, seed=3)
    coef[:, 2 * ng] = np.arange(1, 7)
    got, _ = probe.gauss_segment(coef, z0, z1, *rule(ng))
    # Legendre-Gauss remainder for x^(2n): (b-a)^(2n+1) (n!)^4 / ((2n+1) ((2n)!)^2).
    rem = (z1 - z0) ** (2 * ng + 1) * math.factorial(ng) ** 4 / (
        (2 * ng + 1) * math.factorial(2 * ng) ** 2)
    np.testing.assert_allclose(poly_integral(coef, z0, z1) - got, rem * np.arange(1, 7), rtol=1e-9)


# --- adaptive bisection ----------------------------------------------------------

NG = 4


@pytest.mark.parametrize(
    "coef, beta, rtol, depth, expected",
    [
        (poly(2 * NG - 1), 0.0, 1e-10, 6, 3 * NG),  # exact: accepted at once
        (EXP, 3.0, 1e-300, 0, 3 * NG),
        (EXP, 3.0, 1e-300, -2, 3 * NG),
        (EXP, 3.0, 1e-300, 1, 7 * NG),  # one forced bisection
        (EXP, 3.0, 0.0, 4, full_depth_count(NG, 4)),
        (EXP, 3.0, -1.0, 4, full_depth_count(NG, 4)),
        (poly(2 * NG), 0.0, 0.0, 3, full_depth_count(NG, 3)),
    ],
    ids=["exact", "depth 0", "negative depth", "depth 1", "rtol 0", "negative rtol", "poly rtol 0"],
)
def test_adaptive_evaluation_counts(coef, beta, rtol, depth, expected):
    _, count = probe.adaptive_segment(coef, 0.0, 2.0, rtol, depth, *rule(NG), beta=beta)
    assert count == expected


def test_negative_depth_is_depth_zero():
    a, _ = probe.adaptive_segment(EXP, 0.0, 2.0, 1e-300, 0, *rule(NG), beta=3.0)
    b, _ = probe.adaptive_segment(EXP, 0.0, 2.0, 1e-300, -5, *rule(NG), beta=3.0)
    assert np.array_equal(a, b)
    # Depth 0 returns the two-panel estimate.
    left, _ = probe.gauss_segment(EXP, 0.0, 1.0, *rule(NG), beta=3.0)
    right, _ = probe.gauss_segment(EXP, 1.0, 2.0, *rule(NG), beta=3.0)
    assert np.array_equal(a, left + right)


@pytest.mark.parametrize(
    "coef, beta, z0, z1, exact",
    [
        (EXP, 8.0, -0.5, 2.5, exp_integral(8.0, -0.5, 2.5)),
        (EXP, 0.7, 3.0, 1.0, exp_integral(0.7, 3.0, 1.0)),
        (poly(25, seed=4), 0.0, -1.0, 1.3, poly_integral(poly(25, seed=4), -1.0, 1.3)),
        # resolved relative to itself down to the smallest normal double (a floor of 1e-300
        # accepted such panels at once, 1e-12 off)
        (1e-306 * poly(25, seed=4), 0.0, -1.0, 1.3,
         poly_integral(1e-306 * poly(25, seed=4), -1.0, 1.3)),
    ],
    ids=["oscillatory", "reversed", "high degree", "near the smallest double"],
)
def test_adaptive_converges_to_the_closed_form(coef, beta, z0, z1, exact):
    got, count = probe.adaptive_segment(coef, z0, z1, 1e-12, 20, *rule(5), beta=beta)
    assert count > 15  # had to subdivide
    assert count < full_depth_count(5, 20)
    np.testing.assert_allclose(got, exact, rtol=1e-13)


def test_acceptance_holds_when_the_error_equals_the_tolerance():
    ng, depth, z0, z1 = 5, 3, -0.3, 1.7
    gx, gw = rule(ng)
    coef = poly(2 * ng, seed=1)  # one degree beyond exactness
    mid = (z0 + z1) * 0.5
    whole, _ = probe.gauss_segment(coef, z0, z1, gx, gw)
    better = probe.gauss_segment(coef, z0, mid, gx, gw)[0] + probe.gauss_segment(coef, mid, z1, gx, gw)[0]
    err = np.max(np.abs(better - whole))
    scale = max(np.max(np.abs(better)), 1e-300)
    rtol = err / scale
    below = np.nextafter(rtol, 0.0)
    # The case is only meaningful if the tolerance hits the error exactly.
    assert rtol * scale == err and below * scale < err
    _, at = probe.adaptive_segment(coef, z0, z1, rtol, depth, gx, gw)
    _, under = probe.adaptive_segment(coef, z0, z1, below, depth, gx, gw)
    assert at == 3 * ng
    assert under > 3 * ng


@pytest.mark.parametrize("mask", [0b000001, 0b100100, 0b011111, 0b111111])
def test_nan_components_do_not_force_subdivision(mask):
    ng = 4
    coef = poly(2 * ng - 1, seed=2)
    got, count = probe.adaptive_segment(coef, -1.0, 2.0, 1e-12, 8, *rule(ng), nan_mask=mask)
    assert count == 3 * ng
    masked = np.array([bool(mask >> c & 1) for c in range(6)])
    assert np.all(np.isnan(got[masked]))
    np.testing.assert_allclose(got[~masked], poly_integral(coef, -1.0, 2.0)[~masked], rtol=1e-13)


def test_nan_components_leave_the_others_adaptive():
    got, count = probe.adaptive_segment(EXP, 0.0, 3.0, 1e-12, 20, *rule(5), beta=6.0, nan_mask=0b101010)
    assert count > 15
    keep = np.array([True, False, True, False, True, False])
    assert np.all(np.isnan(got[~keep]))
    np.testing.assert_allclose(got[keep], exp_integral(6.0, 0.0, 3.0)[keep], rtol=1e-13)


@pytest.mark.parametrize("coef, beta", [(EXP, 9.0), (poly(13, seed=6), 0.0)])
def test_reversed_segment_negates(coef, beta):
    fwd, n_fwd = probe.adaptive_segment(coef, -0.4, 2.1, 1e-10, 12, *rule(6), beta=beta)
    rev, n_rev = probe.adaptive_segment(coef, 2.1, -0.4, 1e-10, 12, *rule(6), beta=beta)
    assert n_fwd == n_rev
    np.testing.assert_allclose(rev, -fwd, rtol=1e-14)


@pytest.mark.parametrize("coef, beta", [(EXP, 9.0), (poly(13, seed=6), 0.0)])
def test_empty_segment_is_zero(coef, beta):
    got, count = probe.gauss_segment(coef, 0.7, 0.7, *rule(6), beta=beta)
    assert np.all(got == 0.0) and count == 6
    got, count = probe.adaptive_segment(coef, 0.7, 0.7, 1e-10, 12, *rule(6), beta=beta)
    assert np.all(got == 0.0) and count == 18


# --- head contour ----------------------------------------------------------------


@pytest.mark.parametrize(
    "a, rho, detour, expected",
    [
        (3.0, 0.0, 1.0, 0.35 * 3.0),  # no radius: the cap
        (3.0, 0.5, 1.0, 0.35 * 3.0),
        (3.0, 2.0, 1.0, 0.5),  # the detour budget
        (3.0, 4.0, 0.3, 0.3 / 4.0),
        (3.0, 1e9, 1.0, 1e-6 * 3.0),  # the floor
        (3.0, 1.0, 0.0, 1e-6 * 3.0),
        (3.0, 1.0, -2.0, 1e-6 * 3.0),
        (3.0, 0.0, 0.0, 1e-6 * 3.0),
    ],
)
def test_arch_height(a, rho, detour, expected):
    assert probe.head_arch_height(a, rho, detour) == expected


def _sevenths(a):
    return [0.0, a] + [(a * i) / 7 for i in range(1, 7)]


@pytest.mark.parametrize(
    "a, marks, kept",
    [
        # kept: for each mark, the scale factors whose product lies strictly inside (0, a).
        (1.0, [], []),
        (1.0, [-0.3], [()]),
        (1.0, [0.0], [()]),
        (1.0, [np.nan], [()]),
        (1.0, [5.0], [()]),
        (1.2, [2.0], [()]),  # 2.0 * 0.6 == 1.2 exactly: the open end
        (1.0, [0.3], [WEIGHTS]),
        (1.0, [0.3, 0.3], [WEIGHTS, WEIGHTS]),
        (1.0, [0.9], [(1.0, 0.85, 0.6)]),
        (1.0, [1.0], [(0.85, 0.6)]),
        (1.0, [1.5], [(0.6,)]),
        (2.8, [2.0], [(1.0, 0.85, 1.15, 0.6)]),  # 2.0 * 1.4 == 2.8 exactly
        (1.0, [2.0 / 7.0], [WEIGHTS]),  # lands on a seventh
        (5.0, [4.0, -1.0, 0.5], [(1.0, 0.85, 1.15, 0.6), (), WEIGHTS]),
    ],
)
def test_head_edges(a, marks, kept):
    edges = probe.head_edges(a, np.array(marks, dtype=float))
    expected = set(_sevenths(a)) | {m * w for m, ws in zip(marks, kept) for w in ws}
    assert edges == sorted(expected)
    assert all(lo < hi for lo, hi in zip(edges, edges[1:]))


def test_head_edges_on_a_seventh_appear_once():
    edges = probe.head_edges(1.0, np.array([2.0 / 7.0]))
    assert edges.count(2.0 / 7.0) == 1 and len(edges) == 12


def test_head_edges_capacity_drops_extra_candidates():
    a = 1.0
    marks = np.arange(1, 11) * 0.09
    edges = probe.head_edges(a, marks)
    # The list holds 28 entries; candidates beyond it are dropped in the order made.
    made = [m * w for m in marks for w in WEIGHTS if 0.0 < m * w < a]
    assert len(made) > 20
    assert edges == sorted(set(_sevenths(a) + made[:20]))


def test_nan_head_length():
    gx, gw = rule(6)
    got, _ = probe.head_contour(poly(3), np.nan, 1.0, np.array([0.5]), 1e-10, 6, 1.0, gx, gw)
    assert np.all(np.isnan(got.real) & np.isnan(got.imag))
    edges = probe.head_edges(np.nan, np.array([0.5, np.nan]))
    assert 0 < len(edges) <= 28


@pytest.mark.parametrize(
    "coef, beta, a, rho, detour, marks",
    [
        (poly(7, seed=8), 0.0, 3.0, 0.0, 1.0, [1.0]),
        (poly(7, seed=8), 0.0, 3.0, 2.0, 1.0, [1.0, 1.3]),
        (poly(7, seed=8), 0.0, 0.4, 1e3, 1.0, []),
        (EXP, 1.3, 3.0, 0.0, 1.0, [1.0]),
        (EXP, 1.3, 3.0, 1.0, 0.0, [2.9, 0.2]),
        (EXP, 2.0, 5.0, 2.0, 1.0, np.arange(1, 11) * 0.45),
    ],
)
def test_arch_integral_of_entire_function_is_the_straight_line_integral(coef, beta, a, rho, detour, marks):
    ng = 10
    marks = np.array(marks, dtype=float)
    got, count = probe.head_contour(coef, a, rho, marks, 1e-10, 6, detour, *rule(ng), beta=beta)
    exact = poly_integral(coef.astype(complex), 0.0, a) if coef.size else exp_integral(beta, 0.0, a)
    np.testing.assert_allclose(got, exact, rtol=1e-13)
    # Every panel converges at once, so each costs one whole and two halves.
    assert count == 3 * ng * (len(probe.head_edges(a, marks)) - 1)


def _kernel(lam, z, zp, kp, km):
    def g(k):
        return np.sqrt(-1j * (lam - k)) * np.sqrt(1j * (lam + k))

    gp, gm = g(kp), g(km)
    e = 2.0 * np.exp(gm * zp - gp * z) * lam
    v = e / (kp**2 * gm + km**2 * gp)
    w = (gp - gm) * v
    return np.array([e / (gp + gm), v, w, -gp * w, -(gp * gm) * v, gm * w])


@pytest.mark.parametrize("detour", [1.0, 0.0])
def test_head_contour_of_the_kernel_follows_the_arch(detour):
    # The lossy branch points lie between the high arch and the floor-height
    # one, whose path crosses the cuts hanging below them (at the marks): the
    # two integrals differ, and each must match quadrature along its own arch.
    z, zp, kp, km, a, rho = 0.3, -0.2, 1.0 + 0.04j, 1.5 + 0.05j, 3.0, 2.0
    marks = np.array([1.0, 1.5])
    height = probe.head_arch_height(a, rho, detour)

    def integrand(t):
        lam = t + 1j * height * np.sin(np.pi * t / a)
        dlam = 1.0 + 1j * height * (np.pi / a) * np.cos(np.pi * t / a)
        v = _kernel(lam, z, zp, kp, km) * sc.jv(0, lam * rho) * dlam
        return np.concatenate([v.real, v.imag])

    ref, _ = si.quad_vec(integrand, 0.0, a, epsabs=1e-14, epsrel=1e-13, points=[1.0, 1.5])
    ref = ref[:6] + 1j * ref[6:]
    got = probe.head_contour_j0_core(rho, z, zp, kp, km, a, marks, 1e-12, 10, detour, *rule(10))
    np.testing.assert_allclose(got, ref, rtol=1e-12)
    other = 0.0 if detour else 1.0
    alt = probe.head_contour_j0_core(rho, z, zp, kp, km, a, marks, 1e-12, 10, other, *rule(10))
    assert np.min(np.abs(alt - got) / np.abs(got)) > 1e-3


@pytest.mark.parametrize("ng", [1, 2, 3, 8, 16, 31, KRONROD_MAX_ORDER])
def test_kronrod_extension_is_exact_through_degree_3ng_plus_1(ng):
    gx, _ = leggauss(ng)
    x, w = kronrod_of(gx)
    assert x.size == w.size == 2 * ng + 1 and np.array_equal(x[1::2], gx)
    assert (np.diff(x) > 0).all() and (w > 0).all() and np.array_equal(x, -x[::-1])
    degree = 3 * ng + 1 + ng % 2
    moments = legvander(x, degree + 2).T @ w  # the integrals of P_0 .. P_degree+2
    assert abs(moments[0] - 2.0) <= 1e-15
    assert np.abs(moments[1:degree + 1]).max() <= 1e-14
    # and no further: the first even degree past it is not integrated
    assert abs(moments[degree + 1 + (degree + 1) % 2]) > 1e-6


def test_no_kronrod_extension_past_the_table_or_for_other_rules():
    assert kronrod_of(leggauss(KRONROD_MAX_ORDER + 1)[0]) is None
    assert kronrod_of(np.linspace(-0.9, 0.9, 16)) is None
    assert kronrod_of(leggauss(16)[0][::-1]) is None  # descending
