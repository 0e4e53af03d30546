"""The kernel evaluated a panel at a time, at every CPU level this machine runs, against the
node-by-node kernel: the same values to rounding, and the same NaN and infinities where the
scalar code gives them."""

import numpy as np
import pytest
from scipy import special

from quarnel import _near_interface_probe as probe

LEVELS = probe.choose_cpu_level("", **probe.detect_cpu())[1]
MEDIA = [(1.0, 3 - 0.5j), (1.0, 300 - 300j), (2.0, 1.0), (1.0, 1.0)]


def worst(got, want, spread=None):
    """Largest norm-wise error over the rows where `want` is finite, each divided by its
    conditioning `spread` (default 1); the others must be non-finite in `got` in the same
    places. Rows below the normal range (only rounding is left of them) are held to an
    absolute bound."""
    finite = np.isfinite(want)
    assert np.array_equal(np.isfinite(got), finite)
    rows = finite.all(axis=-1)
    spread = np.ones(len(want)) if spread is None else spread
    got, want, spread = got[rows], want[rows], spread[rows]
    size = np.abs(want).max(axis=-1)
    tiny = size < 1e-290
    assert (np.abs(got[tiny] - want[tiny]) <= 1e-290).all()
    err = np.abs(got - want).max(axis=-1)[~tiny] / size[~tiny] / spread[~tiny]
    return err.max(initial=0.0)


def nodes(k_p, k_m):
    """Head arch, real axis (below, at and beyond both branch points), rays, and a spread."""
    rng = np.random.default_rng(3)
    kk = max(k_p, abs(k_m))
    t = np.linspace(0.0, 1.1 * kk, 40)
    arch = t + 0.3j * np.sin(np.pi * t / (1.1 * kk))
    axis = np.concatenate([np.linspace(0.0, 3 * kk, 37), [k_p, abs(k_m.real), 0.0]])
    ray = 1.5 * kk + np.linspace(0.0, 80.0, 30) * np.exp(0.25j * np.pi)
    down = 1.5 * kk + np.linspace(0.0, 80.0, 30) * np.exp(-0.25j * np.pi)
    spread = rng.uniform(0, 5 * kk, 50) + 1j * rng.uniform(-kk, kk, 50)
    return np.concatenate([arch, axis, ray, down, spread]).astype(complex)


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("k_p, k_m", MEDIA)
@pytest.mark.parametrize("z, zp", [(0.0, 0.0), (0.3, -0.2), (2.0, 0.0)])
def test_panel_matches_the_scalar_kernel(level, k_p, k_m, z, zp):
    lam = nodes(k_p, k_m)
    fac = np.exp(1j * np.linspace(0, 7, len(lam))) * np.linspace(0.5, 2, len(lam))
    kv, f, gp, gm = probe.core_six_panel(lam, fac, z, zp, k_p, k_m, level=level)
    want = probe.core_six(lam, z, zp, k_p, k_m) * fac[:, None]
    # exp(zp g_m - z g_p) carries the rounding of g times the heights
    spread = np.maximum(1.0, np.abs(gm) * -zp + np.abs(gp) * z)
    assert worst(kv, want, spread) <= 1e-14
    flat = probe.core_six(lam, 0.0, 0.0, k_p, k_m) * fac[:, None]
    assert worst(f, flat) <= 1e-14
    # the wavenumbers' squares are lam^2 - k^2, on gamma_cut's sheet
    assert np.allclose(gp**2, lam**2 - k_p**2, rtol=1e-13, atol=1e-13 * max(1, abs(k_p))**2)
    assert np.allclose(gm**2, lam**2 - k_m**2, rtol=1e-13, atol=1e-13 * abs(k_m)**2)


def assert_like_scalar(got, want, same_nan=True):
    """Finite where the scalar kernel is finite, and equal there to rounding; non-finite
    (NaN or infinite) where it is not."""
    assert worst(got, want) <= 1e-14
    if same_nan:
        assert np.array_equal(np.isnan(got.real) | np.isnan(got.imag),
                              np.isnan(want.real) | np.isnan(want.imag))


@pytest.mark.parametrize("level", LEVELS)
def test_extreme_and_non_finite_nodes_come_out_as_node_by_node(level):
    inf, nan = np.inf, np.nan
    odd = np.array([nan, complex(inf, 0), complex(0, -inf), complex(1, nan), 1e200, 1e-200j,
                    1e-300, 1.0, 3 - 0.5j, 0.0, complex(800, 0)], dtype=complex)
    # healthy nodes around the odd ones, so each sits in a panel with vector lanes
    lam = np.concatenate([[0.5 + 0.1j], odd, [2.0 + 0.2j]])
    fac = np.ones(len(lam), dtype=complex)
    for z, zp in ((0.0, 0.0), (1.0, -0.5), (0.0, -2.0)):
        kv, _, _, _ = probe.core_six_panel(lam, fac, z, zp, 1.0, 3 - 0.5j, level=level)
        assert_like_scalar(kv, probe.core_six(lam, z, zp, 1.0, 3 - 0.5j))
    # a factor that overflows the products
    fac[1:] = 1e300
    kv, _, _, _ = probe.core_six_panel(lam, fac, 0.0, 0.0, 1.0, 3 - 0.5j, level=level)
    want = probe.core_six(lam, 0.0, 0.0, 1.0, 3 - 0.5j)
    assert_like_scalar(kv, want * fac[:, None], same_nan=False)


@pytest.mark.parametrize("n", [1, 7, 32, 33, 70])
def test_levels_agree_on_panels_of_any_length(n):
    lam = nodes(1.0, 3 - 0.5j)[:n]
    fac = np.ones(n, dtype=complex)
    got = [probe.core_six_panel(lam, fac, 0.1, -0.1, 1.0, 3 - 0.5j, level=lv)[0] for lv in LEVELS]
    for g in got[1:]:
        assert worst(g, got[0]) <= 1e-14


@pytest.mark.parametrize("level", LEVELS)
def test_j0_lanes_match_the_scalar_bessel_in_every_regime(level):
    rng = np.random.default_rng(8)
    mod = np.concatenate([rng.uniform(1e-5, 8, 200), rng.uniform(8, 25, 200),
                          rng.uniform(25, 2000, 200), [8.0, 25.0, 8 - 1e-12, 25 + 1e-12]])
    x = mod * np.exp(1j * rng.uniform(-0.3, 0.3, len(mod)))
    x[::5] = x[::5].real  # the real axis
    got, back = probe.j0_lanes(x, level)
    want = probe.bessel_j0_j1x(x)[0]
    # absolute error against the size of what J0 is made of: the terms of the
    # ascending series (their moduli add up to I0(abs(x))), or the Hankel waves
    size = np.exp(np.abs(x.imag)) / np.sqrt(np.maximum(1.0, np.abs(x)))
    size = np.where(np.abs(x) < 8, np.maximum(size, 0.1 * special.i0(np.abs(x))), size)
    assert not back.any()
    assert (np.abs(got - want) <= 1e-14 * size).all()


@pytest.mark.parametrize("level", LEVELS)
def test_j0_lanes_need_no_rescaling_where_miller_grows_most(level):
    # Miller's recurrence grows most for |x| near 25 up to the imaginary axis; the lanes
    # never rescale it (the scalar code does where it must), so there it must stay finite.
    rng = np.random.default_rng(13)
    mod = np.concatenate([rng.uniform(20, 25, 60), [25 - 1e-9] * 4])
    angle = np.concatenate([rng.uniform(-np.pi / 2, np.pi / 2, 60),
                            [0.0, 0.3, np.pi / 2, -np.pi / 2]])
    x = mod * np.exp(1j * angle)
    x = np.where(x.real < 0, 0.0 + 1j * x.imag, x)
    got, back = probe.j0_lanes(x, level)
    assert not back.any()
    assert np.isfinite(got).all()
    # near the imaginary axis the recurrence's normalisation cancels to about
    # e^(-2 |Im x|) of its terms, in the lanes as in the scalar code
    size = np.exp(np.abs(x.imag)) / np.sqrt(np.abs(x))
    loose = 1e-14 * np.exp(np.abs(x.imag))
    assert (np.abs(got - special.jv(0, x)) <= loose * size).all()


@pytest.mark.parametrize("level", LEVELS)
def test_j0_lanes_of_shuffled_regimes_and_odd_lanes_land_in_their_own_places(level):
    # each regime runs on its own lanes, gathered from the panel and put back: a panel of
    # the three regimes in random order, with lanes handed back among them
    rng = np.random.default_rng(21)
    mod = np.concatenate([rng.uniform(0.5, 8, 30), rng.uniform(8, 25, 30),
                          rng.uniform(25, 300, 30)])
    x = mod * np.exp(1j * rng.uniform(-0.05, 0.05, len(mod)))
    odd = np.array([np.nan, -3.0 + 1j, 0.0, np.inf, 5 + 800j, 1e16], dtype=complex)
    x = np.concatenate([x, odd])
    order = rng.permutation(len(x))
    got, back = probe.j0_lanes(x[order], level)
    assert back.tolist() == (order >= len(mod)).tolist()
    kept = x[order][~back]
    want = probe.bessel_j0_j1x(kept)[0]
    # as above: the size of what J0 is made of
    size = np.exp(np.abs(kept.imag)) / np.sqrt(np.maximum(1.0, np.abs(kept)))
    size = np.where(np.abs(kept) < 8, np.maximum(size, 0.1 * special.i0(np.abs(kept))), size)
    assert (np.abs(got[~back] - want) <= 1e-14 * size).all()


def test_j0_lanes_hand_back_what_the_scalar_code_keeps():
    x = np.array([0.0, 1e-7, -3.0 + 1j, np.nan, np.inf, 5 + 800j, 1e16, 2.0], dtype=complex)
    _, back = probe.j0_lanes(x, LEVELS[-1])
    assert back.tolist() == [True, True, True, True, True, True, True, False]
