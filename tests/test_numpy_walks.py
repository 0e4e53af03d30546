"""The NumPy walks: agreement with the compiled walks and with independent truth."""

import math

import numpy as np
import pytest

from quarnel import _numpy_walks as walks
from quarnel import _numpy_walks_column as column_walk
from quarnel import _numpy_walks_far as far_walk
from quarnel import _numpy_walks_point as point_walk
from quarnel import _numpy_walks_saddle as saddle_walk
from quarnel.closed_form import homogeneous_six, normwise_error
from reference import HOMOGENEOUS_PAIRS, case_values, reference_cases

try:
    from quarnel import _near_interface_accel as accel
except ImportError:  # the walks exist for installs without it
    accel = None
try:
    from quarnel import _near_interface_probe as probe
except ImportError:
    probe = None

needs_accel = pytest.mark.skipif(accel is None, reason="compiled module not built")
needs_probe = pytest.mark.skipif(probe is None, reason="probe module not built")

GX, GW = np.polynomial.legendre.leggauss(16)
POINT = dict(rtol=1e-10, lam_mult=1.5, depth=12, detour=1.0)
COLUMN = dict(lam_mult=1.5, p=2, detour=1.0)
# A column's fixed rule reaches 1e-12 of the truth with the wider arch only
# (at detour 1 the distant columns stop near 1e-10, compiled or not).
COLUMN_TRUTH = dict(COLUMN, detour=2.0)
# The error-controlled rule at the package's defaults.
COLUMN_ADAPTIVE = dict(lam_mult=1.5, p=0, detour=2.0, rtol=1e-10)
TOL = 1e-12


def point_args(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx=GX, gw=GW):
    return (k_p, k_m, np.asarray(rho, float), np.asarray(z, float), np.asarray(zp, float), rtol,
            lam_mult, depth, detour, gx, gw)


def column_args(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour, n_threads=0, gx=GX, gw=GW,
                rtol=0.0, depth=12):
    return (k_p, k_m, np.asarray(rho, float), np.asarray(offsets, np.int64),
            np.asarray(z, float), np.asarray(zp, float), lam_mult, p, detour, n_threads, gx, gw,
            rtol, depth)


def layout(groups):
    """[(rho, [(z, zp), ...]), ...] -> rho, offsets, z, zp in the column layout."""
    rho = [r for r, _ in groups]
    offsets = np.cumsum([0] + [len(m) for _, m in groups])
    members = [pair for _, m in groups for pair in m]
    return rho, offsets, [pair[0] for pair in members], [pair[1] for pair in members]


def media():
    """The table's cases by lower medium: k_m -> [case, ...]."""
    by_medium = {}
    for case in reference_cases():
        by_medium.setdefault(complex(*case["k_m"]), []).append(case)
    return by_medium


MEDIA = media()
K_M = sorted(MEDIA, key=abs)
K_P = 1.0  # the table's upper medium throughout


def table_columns(cases):
    """The cases as columns by rho, with empty columns between them."""
    by_rho = {}
    for case in cases:
        by_rho.setdefault(case["rho"], []).append(case)
    groups, ordered = [], []
    for i, (rho, members) in enumerate(by_rho.items()):
        groups.append((rho, [(c["z"], c["zp"]) for c in members]))
        ordered += members
        if i % 3 == 0:
            groups.append((7.0, []))
    return layout([(0.4, [])] + groups), ordered


# ---------------------------------------------------------------- point walk

def test_table_has_three_contrasting_media():
    assert set(K_M) == {2, 3 - 0.5j, 10 - 5j}
    assert {c["k_p"] for k in K_M for c in MEDIA[k]} == {K_P}


@pytest.mark.parametrize("k_m", K_M)
def test_point_walk_matches_the_table(k_m):
    cases = MEDIA[k_m]
    rho, z, zp = ([c[key] for c in cases] for key in ("rho", "z", "zp"))
    args = point_args(K_P, k_m, rho, z, zp, **POINT)
    got = walks.six_batch(*args)
    err = normwise_error(got, case_values(cases))
    assert err.max() <= TOL, err
    if accel is not None:
        err = normwise_error(got, accel.near_interface_six_batch(*args))
        assert err.max() <= TOL, err




@pytest.mark.parametrize("k", [1.0, 2.5])
def test_point_walk_matches_the_closed_form(k):
    rho, z, zp = np.array(HOMOGENEOUS_PAIRS).T
    args = point_args(k, k, rho, z, zp, **POINT)
    got = walks.six_batch(*args)
    err = normwise_error(got, homogeneous_six(k, rho, z - zp))
    assert err.max() <= TOL, err
    if accel is not None:
        err = normwise_error(got, accel.near_interface_six_batch(*args))
        assert err.max() <= TOL, err


# Beyond the table: far pairs whose range is cut at 60/s, tiny R whose rays start
# at lam_top, distant pairs at the interface.
EXTRA_PAIRS = [
    (0.5, 30.0, -1.0), (0.0, 20.0, 0.0), (4.0, 6.0, -2.0), (1e-3, 1e-3, -1e-3),
    (0.0, 0.0, -1e-3), (0.02, 0.0, 0.0), (200.0, 0.0, 0.0), (200.0, 0.3, -0.2),
]


@needs_accel
@pytest.mark.parametrize("k_m", K_M + [K_P])
def test_point_walk_matches_the_compiled_walk_beyond_the_table(k_m):
    args = point_args(K_P, k_m, *np.array(EXTRA_PAIRS).T, **POINT)
    err = normwise_error(walks.six_batch(*args), accel.near_interface_six_batch(*args))
    assert err.max() <= TOL, err


@needs_probe
@pytest.mark.parametrize("k_m", K_M)
@pytest.mark.parametrize("settings", [POINT, dict(rtol=1e-6, lam_mult=1.0, depth=3, detour=0.5)])
def test_point_walk_evaluates_the_kernel_where_the_recursion_does(monkeypatch, k_m, settings):
    # Breadth-first bisection must accept exactly the panels of the depth-first one,
    # so both walks make the same number of kernel evaluations.
    # Far pairs take the cut-wrap route in both, pairs many wavelengths apart the saddle
    # route, whose kernels are counted alike.
    calls = [0]
    kernel, far_kernel = point_walk.point_kernel, far_walk.far_kernel
    saddle_kernel = saddle_walk.saddle_kernel

    def counted(lam, *args):
        calls[0] += lam.size
        return kernel(lam, *args)

    def far_counted(f, lam, *args):
        calls[0] += np.size(lam)
        return far_kernel(f, lam, *args)

    def saddle_counted(m, lam, *args):
        calls[0] += np.size(lam)
        return saddle_kernel(m, lam, *args)

    monkeypatch.setattr(point_walk, "point_kernel", counted)
    monkeypatch.setattr(far_walk, "far_kernel", far_counted)
    monkeypatch.setattr(saddle_walk, "saddle_kernel", saddle_counted)
    pairs = [(c["rho"], c["z"], c["zp"]) for c in MEDIA[k_m]] + EXTRA_PAIRS
    for rho, z, zp in pairs:
        calls[0] = 0
        walks.six_batch(*point_args(K_P, k_m, [rho], [z], [zp], **settings))
        ok, _, want, _, _ = probe.six_point_any(K_P, k_m, rho, z, zp, *settings.values(), GX, GW)
        assert ok and calls[0] == want, (rho, z, zp)


@pytest.mark.parametrize("change", [
    dict(rtol=0.0, depth=0),
    dict(lam_mult=math.nan),    # sums that are all NaN have not gone quiet
])
def test_point_walk_raises_when_a_tail_never_goes_quiet(change):
    with pytest.raises(RuntimeError, match="^rotated tail did not go quiet inside the panel "
                                           "budget$"):
        walks.six_batch(*point_args(1.0, 2.0, [1.0, 0.0], [0.1, 0.3], [-0.1, 0.0],
                                    **dict(POINT, **change)))


@pytest.mark.parametrize("k_p, k_m, rho, nan_rows", [
    (1.0, complex(math.nan, 0.0), [0.5, 0.0], {0, 1}),
    (1.0, complex(2.0, math.inf), [0.5, 0.0], {0, 1}),
    (math.inf, 2.0, [0.5, 0.0], {0, 1}),
    (1.0, 3 - 0.5j, [math.nan, 2.0], {0}),
    (1.0, 3 - 0.5j, [0.5, math.inf], {1}),
])
def test_point_walk_gives_nan_rows_for_nonfinite_input(k_p, k_m, rho, nan_rows):
    z, zp = [0.2, 0.3], [-0.1, 0.0]
    got = walks.six_batch(*point_args(k_p, k_m, rho, z, zp, **POINT))
    for i in range(2):
        if i in nan_rows:
            assert np.isnan(got[i].real).all() and np.isnan(got[i].imag).all(), i
        else:
            alone = walks.six_batch(*point_args(k_p, k_m, [rho[i]], [z[i]], [zp[i]], **POINT))
            assert np.array_equal(got[i], alone[0]), i


def test_point_walk_of_no_points():
    got = walks.six_batch(*point_args(1.0, 2.0, [], [], [], **POINT))
    assert got.shape == (0, 6) and got.dtype == np.complex128


# ---------------------------------------------------------------- column walk

EXTRA_COLUMNS = [
    (0.5, [(30.0, -1.0), (31.0, 0.0)]),
    (0.0, [(20.0, 0.0), (0.0, -1e-3), (2.0, -1.0)]),
    (8.0, [(0.7, -0.5), (30.0, -1.0)]),   # the far member's exponentials underflow in most blocks
    (200.0, [(0.0, 0.0), (0.3, -0.2)]),
    (0.02, [(0.0, 0.0)]),
]


@needs_accel
@pytest.mark.parametrize("k_m", K_M + [K_P])
@pytest.mark.parametrize("settings", [COLUMN, COLUMN_TRUTH, dict(COLUMN, p=0), COLUMN_ADAPTIVE])
def test_column_walk_matches_the_compiled_walk(k_m, settings):
    # equal media borrow the first medium's positions
    (rho, offsets, z, zp), _ = table_columns(MEDIA.get(k_m, MEDIA[K_M[0]]))
    more = layout(EXTRA_COLUMNS)
    rho, z, zp = rho + more[0], z + more[2], zp + more[3]
    offsets = np.concatenate([offsets, offsets[-1] + more[1][1:]])
    args = column_args(K_P, k_m, rho, offsets, z, zp, **settings)
    got = walks.six_columns(*args)
    err = normwise_error(got, accel.near_interface_six_columns(*args))
    assert err.max() <= TOL, err


@needs_probe
@pytest.mark.parametrize("rho, k_m, s_min", [
    (1.0, 2.0, 0.3), (20.0, 3 - 0.5j, 0.1), (0.5, 2.0, 31.0), (0.0, 10 - 5j, 20.0),
    (0.0, 2.0, 1e-3), (200.0, 3 - 0.5j, 0.0), (0.02, 1.0, 0.0),
])
@pytest.mark.parametrize("p, detour", [(1, 1.0), (2, 2.0)])
def test_column_rule_is_the_compiled_rule(rho, k_m, s_min, p, detour):
    want = probe.column_rule(rho, 1.0, k_m, s_min, 1.5, p, detour, GX, GW)
    lam, w = column_walk.column_rule(rho, 1.0, k_m, s_min, 1.5, p, detour, GX, GW)
    assert lam.shape == w.shape == want["lam"].shape
    # node positions to rounding (the compiled rule fuses multiply-adds); weights to the
    # accuracy of the two J0 implementations
    assert np.abs(lam - want["lam"]).max() <= 1e-15 * np.abs(want["lam"]).max()
    assert np.abs(w - want["w"]).max() <= 1e-13 * np.abs(want["w"]).max()


@needs_probe
@pytest.mark.parametrize("rho, k_m, z, zp", [
    (1.0, 2.0, 0.2, -0.1), (20.0, 3 - 0.5j, 0.1, 0.0), (0.0, 10 - 5j, 0.5, -0.2),
    (200.0, 3 - 0.5j, 0.0, 0.0), (3.0, 300 - 300j, 0.0, 0.0), (2.0, 100 - 1j, 0.0, 0.0),
    (0.02, 1.0, 0.0, 0.0),
    # tested members: the closest, then the farthest, highest and deepest
    (20.0, 3 - 0.5j, [0.1, 0.5, 2.0, 0.0], [0.0, -3.0, -0.5, -4.0]),
    (3.0, 300 - 300j, [0.0, 0.05], [0.0, -0.05]),
])
def test_adaptive_column_rule_is_the_compiled_rule(rho, k_m, z, zp):
    want = probe.adaptive_column_rule(rho, 1.0, k_m, z, zp, 1.5, 0, 1e-10, 12, 2.0, GX, GW)
    lam, w, met = column_walk.adaptive_column_rule(rho, 1.0, k_m, z, zp, 1.5, 0, 1e-10, 12, 2.0,
                                                   GX, GW)
    assert lam.shape == w.shape == want["lam"].shape
    assert met == want["met"]
    assert np.abs(lam - want["lam"]).max() <= 1e-15 * np.abs(want["lam"]).max()
    assert np.abs(w - want["w"]).max() <= 1e-13 * np.abs(want["w"]).max()


@needs_probe
@pytest.mark.parametrize("ng, rho, k_m, z, zp", [
    (ng, 20.0, 3 - 0.5j, [0.1, 0.5], [0.0, -3.0]) for ng in (4, 8, 24, 64, 65)] + [
    (ng, 3.0, 300 - 300j, 0.0, 0.0) for ng in (8, 24, 64)])
def test_adaptive_column_rule_is_the_compiled_rule_at_other_orders(ng, rho, k_m, z, zp):
    # the Kronrod panels of orders the table holds, and the halves past it (lower orders
    # spend the budget, where the twin's breadth-first bisection keeps other panels)
    gx, gw = np.polynomial.legendre.leggauss(ng)
    want = probe.adaptive_column_rule(rho, 1.0, k_m, z, zp, 1.5, 0, 1e-10, 12, 2.0, gx, gw)
    lam, w, met = column_walk.adaptive_column_rule(rho, 1.0, k_m, z, zp, 1.5, 0, 1e-10, 12, 2.0,
                                                   gx, gw)
    assert lam.shape == w.shape == want["lam"].shape
    assert met == want["met"]
    assert np.abs(lam - want["lam"]).max() <= 1e-15 * np.abs(want["lam"]).max()
    assert np.abs(w - want["w"]).max() <= 1e-13 * np.abs(want["w"]).max()


@pytest.mark.parametrize("settings", [COLUMN_TRUTH, COLUMN_ADAPTIVE])
@pytest.mark.parametrize("k_m", K_M)
def test_column_walk_matches_the_table(k_m, settings):
    (rho, offsets, z, zp), ordered = table_columns(MEDIA[k_m])
    assert np.diff(offsets).max() > 1 and (np.diff(offsets) == 0).sum() >= 2
    got = walks.six_columns(*column_args(K_P, k_m, rho, offsets, z, zp, **settings))
    err = normwise_error(got, case_values(ordered))
    assert err.max() <= TOL, err


HOMOGENEOUS_COLUMNS = [
    (0.0, [(0.5, -0.25), (0.0, -1e-3), (2.0, 0.0)]),
    (1e-3, [(1e-3, -1e-3), (0.0, -0.5)]),
    (0.05, [(0.1, -0.05), (0.0, 0.0)]),
    (0.7, [(0.0, 0.0), (0.1, -0.05), (1.0, -1.0)]),
    (3.0, []),
    (1.0, [(0.2, -0.3), (0.0, 0.0), (3.0, -2.0)]),
    (5.0, [(0.0, 0.0), (0.3, -0.2), (2.0, -1.5)]),
    (12.0, [(0.3, -0.2), (0.0, 0.0)]),
    (25.0, [(2.0, -1.5), (0.0, -0.1)]),
    (50.0, [(0.1, -0.1), (0.0, 0.0), (0.0, -2.0)]),
]


@pytest.mark.parametrize("k", [1.0, 2.5])
def test_column_walk_matches_the_closed_form(k):
    rho, offsets, z, zp = layout(HOMOGENEOUS_COLUMNS)
    got = walks.six_columns(*column_args(k, k, rho, offsets, z, zp, **COLUMN_TRUTH))
    want = homogeneous_six(k, np.repeat(rho, np.diff(offsets)), np.subtract(z, zp))
    err = normwise_error(got, want)
    assert err.max() <= TOL, err


@needs_accel
def test_member_chunks_do_not_change_the_sums(monkeypatch):
    # Twelve members at one rho, summed three at a time.
    members = [(0.05 * i, -0.02 * i - 0.01) for i in range(12)]
    args = column_args(1.0, 3 - 0.5j, *layout([(1.5, members)]), **COLUMN)
    lam, _ = column_walk.column_rule(1.5, 1.0, 3 - 0.5j, 0.01, 1.5, 2, 1.0, GX, GW)
    monkeypatch.setattr(column_walk, "MEMBER_CHUNK", 3 * lam.size)
    got = walks.six_columns(*args)
    err = normwise_error(got, accel.near_interface_six_columns(*args))
    assert err.max() <= TOL, err


@pytest.mark.parametrize("node, bad, poisoned", [
    (5, "factor", False), (column_walk.BLOCK + 5, "factor", True),
    (5, "exponent", False), (column_walk.BLOCK + 5, "exponent", True),
])
def test_non_finite_terms_count_only_in_live_blocks(node, bad, poisoned):
    # Two blocks of nodes: the first far below exp(-746) for the member, the second not.
    n = 2 * column_walk.BLOCK
    g_p = np.where(np.arange(n) < column_walk.BLOCK, 800.0, 1.0).astype(complex)
    g_m = np.ones(n, dtype=complex)
    factors = np.full((n, 6), 0.5 + 0.25j)
    if bad == "factor":
        factors[node] = math.inf
    else:
        g_p[node] = math.nan
    with np.errstate(invalid="ignore"):
        got = column_walk.member_sums(g_p, g_m, factors, np.array([1.0]), np.array([-0.5]))[0]
    if poisoned:
        assert not np.isfinite(got).any()
    else:
        tail = column_walk.BLOCK * (0.5 + 0.25j) * np.exp(-1.5)
        np.testing.assert_allclose(got, np.full(6, tail), rtol=1e-14)


NF_GROUPS = [(0.5, [(0.1, -0.2), (0.0, 0.0)]), (2.0, [(0.3, -0.1)])]


@pytest.mark.parametrize("change, nan_columns", [
    (dict(k_m=complex(math.nan, 0.0)), {0, 1}),
    (dict(k_m=complex(2.0, -math.inf)), {0, 1}),
    (dict(k_p=math.nan), {0, 1}),
    (dict(lam_mult=0.0), {0, 1}),
    (dict(detour=math.inf), {0, 1}),
    (dict(k_p=0.0, k_m=0.0), {0, 1}),
    (dict(rho=[math.inf, 2.0]), {0}),
    (dict(rho=[0.5, math.nan]), {1}),
])
def test_column_walk_gives_nan_rows_for_uncomputable_columns(change, nan_columns):
    rho, offsets, z, zp = layout(NF_GROUPS)
    settings = dict(k_p=1.0, k_m=3 - 0.5j, rho=rho, offsets=offsets, z=z, zp=zp, **COLUMN)
    got = walks.six_columns(*column_args(**dict(settings, **change)))
    want = walks.six_columns(*column_args(**settings))
    for c in range(len(NF_GROUPS)):
        rows = got[offsets[c]:offsets[c + 1]]
        if c in nan_columns:
            assert np.isnan(rows.real).all() and np.isnan(rows.imag).all(), c
        else:
            assert np.array_equal(rows, want[offsets[c]:offsets[c + 1]]), c


@pytest.mark.parametrize("rho, offsets", [([], [0]), ([0.5, 3.0], [0, 0, 0])])
def test_column_walk_of_no_members(rho, offsets):
    got = walks.six_columns(*column_args(1.0, 2.0, rho, offsets, [], [], **COLUMN))
    assert got.shape == (0, 6) and got.dtype == np.complex128


@pytest.mark.parametrize("size", [1e-300, 1e-319, 0.0])
def test_a_ray_below_the_smallest_normal_double_goes_quiet(size):
    # Rays that start where the height factor is subnormal (lossless sources about one rho
    # down at rho k a few hundred) sum to 1e-319: rtol of that rounds to zero, and their
    # panels, decayed to exactly zero, never added less; the pair was refused.
    scale = 0.0036

    def decaying(t):
        return np.repeat((size * np.exp(-t / scale))[..., None], 6, axis=-1) + 0j

    with np.errstate(all="ignore"):
        got = point_walk.ray_integral(decaying, 3.3, scale, 1e-10, 12, GX, GW)
    assert got is not None
    assert np.abs(got - size * scale).max() <= 1e-10 * max(size * scale, np.finfo(float).tiny)


def test_a_ray_of_nan_does_not_go_quiet_below_the_smallest_normal_double():
    def nan(t):
        return np.full(np.shape(t) + (6,), complex(math.nan, math.nan))

    with np.errstate(all="ignore"):
        assert point_walk.ray_integral(nan, 3.3, 0.0036, 1e-10, 12, GX, GW) is None
