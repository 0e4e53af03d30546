"""Complex J0(x) and J1(x)/x of the contour engine against SciPy."""

import mpmath
import numpy as np
import pytest
import scipy.special as sc

from quarnel import _near_interface_probe as probe

BAND_TOL = 1e-13
LOOSE_TOL = 1e-6  # the backward recurrence near the imaginary axis loses digits by design


def _envelope(x):
    return np.exp(np.abs(x.imag)) / np.sqrt(1.0 + np.abs(x))


def _errors(x):
    """Errors of J0 and J1 relative to the size envelope of both functions."""
    j0, j1x = probe.bessel_j0_j1x(x)
    with sc.errstate(all="ignore"):
        ref0 = sc.jv(0, x)
        ref1 = sc.jv(1, x)
    env = _envelope(x)
    e0 = np.abs(j0 - ref0) / env
    # Near the origin J1/x itself is the quantity of interest; elsewhere J1.
    small = np.abs(x) < 1.0
    e1 = np.where(small, np.abs(j1x - ref1 / np.where(small, x, 1.0)), np.abs(j1x * x - ref1)) / env
    assert not np.isnan(e0).any() and not np.isnan(e1).any()
    return e0, e1


def _neighbours(pts):
    """Each point, plus its real and imaginary parts nudged one ulp either way."""
    out = [pts]
    for direction in (-np.inf, np.inf):
        out.append(np.nextafter(pts.real, direction) + 1j * pts.imag)
        out.append(pts.real + 1j * np.nextafter(pts.imag, direction))
    return np.concatenate(out)


def _circle(radius, on_circle):
    rng = np.random.default_rng(int(radius))
    th = rng.uniform(-np.pi, np.pi, 400)
    # Radii a few ulps inside and outside, at many angles.
    shells = radius * (1.0 + np.array([-4, -2, -1, 0, 1, 2, 4]) * 2.0**-52)
    ring = (shells[:, None] * np.exp(1j * th)[None, :]).ravel()
    return np.concatenate([_neighbours(np.asarray(on_circle, complex)), ring])


def _groups():
    rng = np.random.default_rng(7)
    r = np.exp(rng.uniform(np.log(1e-7), np.log(300.0), 30000))
    cloud = r * np.exp(1j * rng.uniform(-np.pi, np.pi, r.size))
    band = rng.uniform(-60.0, 60.0, 10000) + 1j * rng.uniform(-5.0, 5.0, 10000)
    real = np.linspace(-300.0, 300.0, 6001)
    real = np.concatenate([real[real != 0.0], [8.0, 25.0, -8.0, -25.0]])
    real = np.concatenate([real, np.nextafter(real, np.inf), np.nextafter(real, -np.inf)])
    tiny_r = np.exp(rng.uniform(np.log(1e-12), np.log(1e-6), 500))
    tiny = np.concatenate(
        [tiny_r * np.exp(1j * rng.uniform(-np.pi, np.pi, 500)), _neighbours(np.array([1e-6, 1e-6j]))]
    )
    pythagorean = [s * (p + 1j * q) for p, q in [(7, 24), (24, 7), (15, 20), (20, 15), (25, 0), (0, 25)]
                   for s in (1, -1, 1j, -1j)]
    return {
        "random disc to 300": cloud,
        "band |Im x| <= 5": band,
        "negative real part": -np.abs(band.real) + 1j * band.imag,
        "|x|^2 = 64": _circle(8.0, [8, -8, 8j, -8j]),
        "|x|^2 = 625": _circle(25.0, pythagorean),
        "real axis": real + 0j,
        "|x|^2 < 1e-12": tiny,
    }


GROUPS = _groups()


@pytest.mark.parametrize("name", list(GROUPS))
def test_matches_scipy_within_envelope(name):
    x = GROUPS[name]
    e0, e1 = _errors(x)
    band = np.abs(x.imag) <= 5.0
    worst_band = max(e0[band].max(initial=0.0), e1[band].max(initial=0.0))
    worst_out = max(e0[~band].max(initial=0.0), e1[~band].max(initial=0.0))
    print(f"\n[{name}] {x.size} points: worst envelope error |Im x| <= 5: {worst_band:.3e}, "
          f"outside: {worst_out:.3e}")
    assert worst_band <= BAND_TOL
    assert worst_out < LOOSE_TOL


def test_digit_loss_near_imaginary_axis_stays_bounded():
    # Just below |x| = 25 close to the imaginary axis the normalisation sum of the
    # recurrence cancels e^|x| down to 1: a known loss, reported rather than hidden.
    rng = np.random.default_rng(11)
    r = rng.uniform(20.0, 25.0, 4000)
    th = np.pi / 2 + rng.uniform(-0.15, 0.15, r.size)
    x = np.concatenate([r * np.exp(1j * th), -(r * np.exp(1j * th)), [np.nextafter(25.0, 0) * 1j]])
    e0, e1 = _errors(x)
    worst = max(e0.max(), e1.max())
    print(f"\nworst envelope error near the imaginary axis, 20 <= |x| < 25: {worst:.3e} "
          f"at x = {x[np.argmax(np.maximum(e0, e1))]}")
    assert worst < LOOSE_TOL


@pytest.mark.parametrize("x", [0j, complex(-0.0, 0.0), complex(0.0, -0.0), complex(-0.0, -0.0)])
def test_zero_gives_exact_limits(x):
    j0, j1x = probe.bessel_j0_j1x(np.array([x]))
    assert j0[0] == 1.0 and j1x[0] == 0.5


def test_small_arguments_are_correctly_rounded():
    # Below |x|^2 = 1e-12 two terms of each series are exact to the last bit
    # (SciPy's J1 loses a few digits here, so the reference is mpmath).
    x = np.array([1e-300, 1e-150j, 3e-8 - 4e-8j, -7e-7 + 7e-7j, 9.9e-7j, -9.9e-7])
    j0, j1x = probe.bessel_j0_j1x(x)
    ref0 = [complex(mpmath.besselj(0, mpmath.mpc(v))) for v in x]
    ref1 = [complex(mpmath.besselj(1, mpmath.mpc(v)) / mpmath.mpc(v)) for v in x]
    np.testing.assert_allclose(j0, ref0, rtol=2.3e-16, atol=0)
    np.testing.assert_allclose(j1x, ref1, rtol=2.3e-16, atol=0)


def _identical(a, b):
    # Exact equality of values; the sign of a zero imaginary part is not compared.
    return np.array_equal(a, b)


@pytest.mark.parametrize("name", list(GROUPS))
def test_even_and_odd_symmetry_is_exact(name):
    # Off the imaginary axis x and -x are evaluated at the same point (the one with
    # Re >= 0), so the results are identical, not merely close.
    x = GROUPS[name]
    x = x[x.real != 0.0]
    a0, a1 = probe.bessel_j0_j1x(x)
    b0, b1 = probe.bessel_j0_j1x(-x)
    assert _identical(a0, b0)
    assert _identical(a1, b1)


@pytest.mark.parametrize("y", [1e-3, 3.0, 8.0, 20.0, 24.9, 25.0, 40.0, 300.0])
def test_imaginary_axis_symmetry_to_rounding(y):
    # A real part of -0.0 is not negated, so iy and -iy are evaluated separately
    # (as conjugate points); the results agree to rounding of the envelope.
    x = np.array([complex(0.0, y), complex(0.0, -y)])
    a0, a1 = probe.bessel_j0_j1x(x)
    b0, b1 = probe.bessel_j0_j1x(-x)
    env = _envelope(x)
    assert np.all(np.abs(a0 - b0) <= 1e-15 * env)
    assert np.all(np.abs((a1 - b1) * x) <= 1e-15 * env)


@pytest.mark.parametrize("imag_zero", [0.0, -0.0])
def test_real_axis_stays_real(imag_zero):
    x = np.concatenate([np.linspace(-300.0, 300.0, 2001), [8.0, -8.0, 25.0, -25.0, 1e-7]])
    z = x.astype(complex)
    z.imag = imag_zero
    assert np.all(np.signbit(z.imag) == np.signbit(imag_zero))
    j0, j1x = probe.bessel_j0_j1x(z)
    assert np.all(j0.imag == 0.0) and np.all(j1x.imag == 0.0)
    np.testing.assert_allclose(j0.real, sc.j0(x), rtol=0, atol=1e-13)
    np.testing.assert_allclose(j1x.real * x, sc.j1(x), rtol=0, atol=1e-13)


@pytest.mark.parametrize(
    "x",
    [complex(np.nan, 0.0), complex(np.nan, -0.0), complex(np.nan, np.nan), complex(0.0, np.nan),
     complex(3.0, np.nan), complex(np.nan, 2.0), complex(-40.0, np.nan)],
)
def test_nan_in_nan_out(x):
    j0, j1x = probe.bessel_j0_j1x(np.array([x]))
    assert np.isnan(j0[0].real) or np.isnan(j0[0].imag)
    assert np.isnan(j1x[0].real) or np.isnan(j1x[0].imag)
