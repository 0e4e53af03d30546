"""Vertical wavenumber branch and the six-component spectral kernel."""

import numpy as np
import pytest
import scipy.special as sc

from quarnel import _near_interface_probe as probe

RNG = np.random.default_rng(13)
LAM = RNG.normal(size=3000) * 3.0 + 1j * RNG.normal(size=3000) * 2.0

# (z, zp, k_p, k_m): lossless and lossy media, heights on either side and at the interface.
MEDIA = [
    (0.3, -0.2, 1.0, 1.5),
    (0.0, 0.0, 1.0 + 0.1j, 2.0),
    (1.0, -0.5, 2.0 + 0.3j, 1.0 + 0.01j),
    (0.05, 0.4, 0.7 + 0.0j, 0.7 + 0.2j),
]


def gamma(lam, k):
    return probe.gamma_cut(np.asarray(lam, complex), k)


def kernel_numpy(lam, z, zp, kp, km):
    gp = np.sqrt(-1j * (lam - kp)) * np.sqrt(1j * (lam + kp))
    gm = np.sqrt(-1j * (lam - km)) * np.sqrt(1j * (lam + km))
    e = 2.0 * np.exp(gm * zp - gp * z) * lam
    u = e / (gp + gm)
    v = e / (kp**2 * gm + km**2 * gp)
    w = (gp - gm) * v
    return np.stack([u, v, w, -gp * w, -(gp * gm) * v, gm * w], axis=-1)


@pytest.mark.parametrize(
    "lam, k, expected",
    [(0.6, 1.0, 0.8j), (1.25, 1.0, 0.75), (2.0, 1.0, np.sqrt(3.0)), (-2.0, 1.0, np.sqrt(3.0)),
     (0.0, 1.0, 1j), (0.0, 2.5 + 0.5j, 1j * (2.5 + 0.5j)), (0.0, 0.3 - 0.1j, 1j * (0.3 - 0.1j))],
)
def test_gamma_values(lam, k, expected):
    assert gamma([lam], k)[0] == pytest.approx(expected, rel=1e-15, abs=1e-16)


@pytest.mark.parametrize("k", [1.0, 0.3, 2.0 + 0.5j])
def test_gamma_vanishes_exactly_at_the_branch_point(k):
    assert gamma([k], k)[0] == 0.0


@pytest.mark.parametrize("k", [1.0, 3.0, 1.0 + 0.2j, 2.0 - 0.01j, 0.5j])
def test_gamma_squared_is_lam_squared_minus_k_squared(k):
    g = gamma(LAM, k)
    scale = np.abs(LAM) ** 2 + abs(k) ** 2
    assert np.max(np.abs(g * g - (LAM * LAM - k * k)) / scale) < 1e-15


def _numpy_gamma(lam, k):
    with np.errstate(all="ignore"):
        return np.sqrt(-1j * (lam - k)) * np.sqrt(1j * (lam + k))


@pytest.mark.parametrize("k", [1.0, 2.0 + 0.5j, 1e-155, 3e152, 1e-160j])
def test_gamma_matches_library_roots_over_all_magnitudes(k):
    # Across the range where the fast root hands over to the library one.
    rng = np.random.default_rng(17)
    lam = 10.0 ** rng.uniform(-170, 170, 50000) * np.exp(1j * rng.uniform(-np.pi, np.pi, 50000))
    g, ref = gamma(lam, k), _numpy_gamma(lam, k)
    assert np.all(np.isfinite(ref))
    assert np.max(np.abs(g - ref) / np.abs(ref)) < 1e-15
    # On the cuts themselves the side taken follows the signed-zero rules of the library.
    x = np.array([0.0, 1e-200, 1e-151, 0.5, 3.0, 1e140, 1e151, 1e160])
    for on_cut in (k - 1j * x, -k + 1j * x):
        assert np.array_equal(gamma(on_cut, k).view(np.uint64), _numpy_gamma(on_cut, k).view(np.uint64))


@pytest.mark.parametrize("k", [1.0, 0.25, 7.0])
def test_gamma_on_the_real_axis(k):
    lam = np.linspace(-5 * k, 5 * k, 1001)
    g = gamma(lam, k)
    outside = np.abs(lam) > k
    # Positive real beyond the branch points, positive imaginary between them.
    np.testing.assert_allclose(g[outside].real, np.sqrt(lam[outside] ** 2 - k * k), rtol=1e-14)
    np.testing.assert_allclose(g[~outside].imag, np.sqrt(k * k - lam[~outside] ** 2), rtol=1e-14)
    assert np.all(np.abs(g[outside].imag) <= 1e-15 * np.abs(g[outside]))
    assert np.all(np.abs(g[~outside].real) <= 1e-15 * np.abs(g[~outside]) + 1e-300)


EPS = 1e-10


@pytest.mark.parametrize(
    "k, point, step, jumps",
    [
        # Cuts run down from k and up from -k; elsewhere the root is analytic.
        (1.0, 1.0 - 0.5j, EPS, True),
        (1.0, -1.0 + 0.5j, EPS, True),
        (1.0, 1.0 + 0.5j, EPS, False),
        (1.0, -1.0 - 0.5j, EPS, False),
        (1.0, -2.0, EPS * 1j, False),
        (1.0, 0.0, EPS * 1j, False),
        (1.0, 2.0, EPS * 1j, False),
        (1.0 + 0.2j, 1.0 - 0.3j, EPS, True),
        (1.0 + 0.2j, 1.0 + 0.5j, EPS, False),
        (1.0 + 0.2j, -1.0 - 0.1j, EPS, True),
        (1.0 + 0.2j, 1.0, EPS, True),
        (1.0 + 0.2j, -3.0, EPS * 1j, False),
    ],
)
def test_gamma_cuts(k, point, step, jumps):
    a, b = gamma([point - step, point + step], k)
    assert abs(a) > 0.1
    if jumps:
        assert abs(a + b) < 1e-8 * abs(a)
    else:
        assert abs(a - b) < 1e-8 * abs(a)


@pytest.mark.parametrize("z, zp, kp, km", MEDIA)
def test_kernel_matches_an_independent_evaluation(z, zp, kp, km):
    got = probe.core_six(LAM, z, zp, kp, km)
    ref = kernel_numpy(LAM, z, zp, kp, km)
    assert got.shape == (LAM.size, 6)
    # w = (g_p - g_m) v cancels when k_p is close to k_m; measure the w family
    # against the size of its terms rather than its value.
    gp, gm = np.abs(gamma(LAM, kp)), np.abs(gamma(LAM, km))
    wsize = (gp + gm) * np.abs(ref[:, 1])
    scale = np.abs(ref)
    scale[:, 2], scale[:, 3], scale[:, 5] = wsize, gp * wsize, gm * wsize
    assert np.max(np.abs(got - ref) / scale) < 2e-14


@pytest.mark.parametrize("z, zp, kp, km", MEDIA)
def test_kernel_height_derivative_relations(z, zp, kp, km):
    # z enters as exp(-g_p z) and zp as exp(g_m zp): components 3, 5 and 4 are
    # the z, zp and mixed derivatives of components 2, 2 and 1.
    c = probe.core_six(LAM, z, zp, kp, km)
    gp, gm = gamma(LAM, kp), gamma(LAM, km)
    np.testing.assert_allclose(c[:, 3], -gp * c[:, 2], rtol=1e-15, atol=0)
    np.testing.assert_allclose(c[:, 5], gm * c[:, 2], rtol=1e-15, atol=0)
    np.testing.assert_allclose(c[:, 4], -(gp * gm) * c[:, 1], rtol=1e-15, atol=0)


@pytest.mark.parametrize("z, zp, kp, km", MEDIA)
def test_kernel_vanishes_at_zero(z, zp, kp, km):
    assert np.all(probe.core_six(np.array([0j]), z, zp, kp, km) == 0.0)


@pytest.mark.parametrize("z, zp, kp, km", MEDIA)
def test_j0_core_at_zero_radius_is_the_kernel(z, zp, kp, km):
    assert np.array_equal(probe.j0_core(LAM, 0.0, z, zp, kp, km), probe.core_six(LAM, z, zp, kp, km))


@pytest.mark.parametrize("rho", [1e-7, 0.3, 1.0, 4.0, 40.0])
@pytest.mark.parametrize("z, zp, kp, km", MEDIA[:2])
def test_j0_core_is_kernel_times_j0(rho, z, zp, kp, km):
    # Stay where |Im(lam rho)| <= 5, the range in which J0 is held to full accuracy.
    lam = LAM.real * min(1.0, 60.0 / (3.0 * rho)) + 1j * np.clip(LAM.imag, -5.0 / rho, 5.0 / rho)
    core = probe.core_six(lam, z, zp, kp, km)
    got = probe.j0_core(lam, rho, z, zp, kp, km)
    x = lam * rho
    env = np.exp(np.abs(x.imag)) / np.sqrt(1.0 + np.abs(x))
    err = np.abs(got - core * sc.jv(0, x)[:, None]) / (np.abs(core) * env[:, None])
    assert np.max(err) < 5e-14
