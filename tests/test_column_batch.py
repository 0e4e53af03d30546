"""The compiled column batch: its surface, checks, rule, threads and numbers."""

import itertools
import json
import math
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from scipy import special

from quarnel import _near_interface_accel as accel
from quarnel import _near_interface_probe as probe

from quarnel.closed_form import homogeneous_six, normwise_error
from reference import high_contrast_cases, reference_cases


GX, GW = np.polynomial.legendre.leggauss(16)
# Settings at which a column's fixed rule must reach 1e-12 norm-wise.
TIGHT = dict(lam_mult=1.5, p=2, detour=2.0)


# The error-controlled rule at the package's defaults.
ADAPTIVE = dict(lam_mult=1.5, p=0, detour=2.0, rtol=1e-10)


def columns(k_p, k_m, rho, offsets, z, zp, lam_mult=1.5, p=2, detour=2.0, n_threads=0,
            gx=GX, gw=GW, rtol=0.0, depth=12):
    return accel.near_interface_six_columns(k_p, k_m, rho, offsets, z, zp, lam_mult, p, detour,
                                            n_threads, gx, gw, rtol, depth)


def layout(groups):
    """[(rho, [(z, zp), ...]), ...] -> rho, offsets, z, zp in the batch's CSR layout."""
    rho = np.array([r for r, _ in groups], dtype=float)
    offsets = np.cumsum([0] + [len(m) for _, m in groups]).astype(np.int64)
    members = [pair for _, m in groups for pair in m]
    z = np.array([pair[0] for pair in members], dtype=float)
    zp = np.array([pair[1] for pair in members], dtype=float)
    return rho, offsets, z, zp


def one_by_one(k_p, k_m, rho, offsets, z, zp, **kw):
    """Each column in a call of its own, rows stacked in member order."""
    rows = [columns(k_p, k_m, [rho[c]], [0, offsets[c + 1] - offsets[c]],
                    z[offsets[c]:offsets[c + 1]], zp[offsets[c]:offsets[c + 1]], **kw)
            for c in range(len(rho))]
    return np.concatenate(rows)


# Columns of 1, 12, 0, 4 and 3 members: with two threads the 12 exceed a share
# of ten and are split over members; the rest go whole.
MIXED = layout([
    (0.0, [(0.4, -0.1)]),
    (1.5, [(0.05 * i, -0.02 * i) for i in range(12)]),
    (7.0, []),
    (0.3, [(0.0, 0.0), (0.2, -0.6), (1.0, 0.0), (0.0, -2.0)]),
    (30.0, [(0.1, -0.1), (0.0, -0.5), (2.0, -1.0)]),
])


# ---------------------------------------------------------------- surface

COLUMNS_DOC = (
    "six_columns over CONCATENATED columns -> (n, 6) complex. Column c owns members "
    "offsets[c]..offsets[c+1], all at rho[c]; the answer keeps the members' order. Parallel over "
    "columns, and over the MEMBERS of any column too big to be a unit, so a whole fill's "
    "grouping belongs in ONE call. `n_threads` <= 0 takes OpenMP's own count and is never "
    "raised above it. Extents: the e^{-60} dead range of each column's closest member. `rtol` "
    "<= 0 (the default) builds the fixed rule of 2^`p` panels per piece; `rtol` > 0 starts "
    "there and bisects panels (at most `depth` times) until its closest, farthest, highest and "
    "deepest members pass the point batch's joint test at `rtol`, one rule shared by the whole "
    "column.")


def test_doc_and_marker():
    doc = accel.near_interface_six_columns.__doc__
    assert doc.split("\n", 1)[1].strip() == COLUMNS_DOC
    assert accel.near_interface_columns_899 is True


def test_keywords_in_registered_order():
    rho, offsets, z, zp = layout([(0.5, [(0.1, -0.2)]), (2.0, [(0.3, 0.0), (0.0, -0.4)])])
    args = dict(k_p=1.0, k_m=3 - 0.5j, rho=rho, offsets=offsets, z=z, zp=zp, lam_mult=1.7, p=1,
                detour=2.5, n_threads=1, gx=GX, gw=GW)
    by_kw = accel.near_interface_six_columns(**args)
    by_pos = accel.near_interface_six_columns(*args.values())
    assert np.array_equal(by_kw, by_pos)


def test_float_offsets_are_cast():
    rho, offsets, z, zp = layout([(0.5, [(0.1, -0.2)]), (2.0, [(0.3, 0.0), (0.0, -0.4)])])
    ref = columns(1.0, 2.0, rho, offsets, z, zp)
    assert np.array_equal(columns(1.0, 2.0, rho, offsets.astype(float), z, zp), ref)
    assert np.array_equal(columns(1.0, 2.0, list(rho), [0.0, 1.0, 3.0], list(z), list(zp)), ref)


@pytest.mark.parametrize("bad", [dict(p=2.0), dict(n_threads=1.0)])
def test_float_for_an_int_is_a_type_error_before_any_check(bad):
    # The offsets have the wrong length: the TypeError must win over that check.
    args = dict(k_p=1.0, k_m=2.0, rho=[1.0], offsets=[0], z=[0.1], zp=[-0.1], lam_mult=1.5,
                p=2, detour=2.0, n_threads=1, gx=GX, gw=GW)
    args.update(bad)
    with pytest.raises(TypeError):
        accel.near_interface_six_columns(**args)


# ---------------------------------------------------------------- checks

G1 = np.array([0.0])
W1 = np.array([2.0])


@pytest.mark.parametrize("rho, offsets, z, zp, gx, gw, p, message", [
    # dimensions, before any length
    (np.ones((1, 1)), [0, 1], [0.1], [-0.1], GX, GW, 2, "rho, offsets, z and zp must be 1-D"),
    ([1.0], np.array([[0, 1, 5]]), [0.1], [-0.1], GX, GW, 2,
     "rho, offsets, z and zp must be 1-D"),
    ([1.0], [0, 1], np.ones((1, 1)), [-0.1], GX, GW, 2, "rho, offsets, z and zp must be 1-D"),
    ([1.0], [0, 1], [0.1], -0.1, GX, GW, 2, "rho, offsets, z and zp must be 1-D"),
    # lengths
    ([1.0, 2.0], [0, 1], [0.1], [-0.1], GX, GW, 2, "offsets must have len(rho) + 1 entries"),
    ([], [], [], [], GX, GW, 2, "offsets must have len(rho) + 1 entries"),
    ([1.0], [0, 2], [0.1, 0.2], [-0.1], GX, GW, 2, "z and zp must have the same length"),
    # span, ahead of the order test
    ([1.0, 1.0], [1, 0, 4], [0.1] * 4, [-0.1] * 4, GX, GW, 2, "offsets must span 0 .. len(z)"),
    ([1.0, 1.0], [0, 2, 3], [0.1] * 4, [-0.1] * 4, GX, GW, 2, "offsets must span 0 .. len(z)"),
    ([], [0], [0.1, 0.2], [-0.1, -0.2], GX, GW, 2, "offsets must span 0 .. len(z)"),
    ([1.0] * 3, [0, 3, 2, 4], [0.1] * 4, [-0.1] * 4, GX, GW, 2,
     "offsets must be non-decreasing"),
    # the layout is judged before the rule, the rule before p, p before the members
    ([1.0] * 3, [0, 3, 2, 4], [0.1] * 4, [-0.1] * 4, [], [], 2,
     "offsets must be non-decreasing"),
    ([1.0], [0, 1], [0.1], [-0.1], GX[:5], GW[:4], 2, "bad Gauss rule"),
    ([1.0], [0, 1], [0.1], [-0.1], [], [], 2, "bad Gauss rule"),
    ([1.0], [0, 1], [0.1], [-0.1], GX[None, :], GW, 2, "bad Gauss rule"),
    ([1.0], [0, 1], [-0.1], [-0.1], GX, GW[None, :], -1, "bad Gauss rule"),
    ([1.0], [0, 1], [0.1], [-0.1], GX, GW, -1, "column p out of range"),
    ([1.0], [0, 1], [-0.1], [-0.1], GX, GW, 21, "column p out of range"),
    # members
    ([1.0], [0, 1], [-0.1], [-0.1], GX, GW, 2, "need z >= 0 >= zp"),
    ([1.0], [0, 1], [0.1], [0.1], GX, GW, 2, "need z >= 0 >= zp"),
    ([1.0], [0, 1], [np.nan], [-0.1], GX, GW, 2, "need z >= 0 >= zp"),
    ([1.0], [0, 1], [0.1], [np.nan], GX, GW, 2, "need z >= 0 >= zp"),
    ([0.0], [0, 1], [0.0], [0.0], GX, GW, 2, "need R > 0"),
    ([-1.0], [0, 1], [0.5], [-0.5], GX, GW, 2, "need R > 0"),
    # member 1 (column 1) fails R > 0 before member 3 fails the heights ...
    ([1.0, 0.0, 1.0], [0, 1, 2, 4], [0.1, 0.0, 0.1, -0.1], [-0.1, 0.0, -0.1, -0.1], GX, GW, 2,
     "need R > 0"),
    # ... and within one member the heights come first
    ([-1.0], [0, 1], [-0.1], [-0.1], GX, GW, 2, "need z >= 0 >= zp"),
])
def test_failure_table(rho, offsets, z, zp, gx, gw, p, message):
    with pytest.raises(ValueError) as err:
        columns(1.0, 2.0, rho, offsets, z, zp, p=p, gx=gx, gw=gw)
    assert str(err.value) == message


@pytest.mark.parametrize("rho, z, zp", [
    ([0.5], [0.0], [0.0]),    # the member that fails at rho 0
    ([0.0], [0.0], [-1.0]),
    ([1.0], [-0.0], [0.0]),   # -0.0 >= 0 and +0.0 <= 0
])
def test_domain_boundary_members_pass(rho, z, zp):
    out = columns(1.0, 2.0, rho, [0, 1], z, zp)
    assert out.shape == (1, 6) and np.isfinite(out).all()


def test_p_bounds_pass():
    # 2^20 panels per interval: only an empty layout keeps this cheap.
    assert columns(1.0, 2.0, [], [0], [], [], p=20).shape == (0, 6)
    assert np.isfinite(columns(1.0, 2.0, [1.0], [0, 1], [0.1], [-0.1], p=0)).all()


def test_empty_layout():
    out = columns(1.0, 2.0, [], [0], [], [])
    assert out.shape == (0, 6) and out.dtype == np.complex128
    out = columns(1.0, 2.0, [1.0, 2.0], [0, 0, 0], [], [])
    assert out.shape == (0, 6)


def test_empty_columns_give_no_rows():
    rho, offsets, z, zp = layout([(3.0, []), (1.0, [(0.1, -0.2), (0.0, -0.3)]), (5.0, []),
                                  (0.5, [(0.2, 0.0)]), (9.0, [])])
    out = columns(1.0, 3 - 0.5j, rho, offsets, z, zp)
    assert out.shape == (3, 6)
    assert np.array_equal(out[:2], columns(1.0, 3 - 0.5j, [1.0], [0, 2], z[:2], zp[:2]))
    assert np.array_equal(out[2:], columns(1.0, 3 - 0.5j, [0.5], [0, 1], z[2:], zp[2:]))


def test_result_layout_and_member_order():
    rho, offsets, z, zp = MIXED
    out = columns(1.0, 3 - 0.5j, rho, offsets, z, zp)
    assert out.dtype == np.complex128 and out.flags.c_contiguous and out.shape == (len(z), 6)
    # Reversing the members of each column reverses its rows: the rule is the column's.
    perm = np.concatenate([np.arange(offsets[c], offsets[c + 1])[::-1]
                           for c in range(len(rho))])
    assert np.array_equal(columns(1.0, 3 - 0.5j, rho, offsets, z[perm], zp[perm]), out[perm])


# ---------------------------------------------------------------- non-finite input

NONFINITE_SCRIPT = """
import json, sys, numpy as np
from quarnel import _near_interface_accel as a
args = json.loads(sys.argv[1])
args["k_m"] = complex(*args["k_m"])
gx, gw = np.polynomial.legendre.leggauss(16)
out = a.near_interface_six_columns(gx=gx, gw=gw, n_threads=0, p=2, **args)
sys.stdout.write(out.tobytes().hex())
"""

# A single member, then four that two threads split.
NF_RHO, NF_OFFSETS, NF_Z, NF_ZP = layout([
    (0.5, [(0.1, -0.2)]),
    (2.0, [(0.0, 0.0), (0.3, -0.1), (1.0, -1.0), (0.0, -0.5)]),
])
INF, NAN = math.inf, math.nan


@pytest.mark.parametrize("change, nan_columns", [
    (dict(k_p=NAN), {0, 1}),
    (dict(k_p=INF), {0, 1}),
    (dict(k_m=[NAN, 0.0]), {0, 1}),
    (dict(k_m=[2.0, -INF]), {0, 1}),
    (dict(lam_mult=NAN), {0, 1}),
    (dict(lam_mult=INF), {0, 1}),
    (dict(lam_mult=0.0), {0, 1}),
    (dict(lam_mult=-1.0), {0, 1}),
    (dict(detour=NAN), {0, 1}),
    (dict(detour=INF), {0, 1}),
    (dict(rho=[INF, 2.0]), {0}),
    (dict(rho=[0.5, INF]), {1}),
    (dict(rho=[0.5, NAN]), {1}),
])
def test_nonfinite_input_gives_nan_rows_promptly(change, nan_columns):
    args = dict(k_p=1.0, k_m=[3.0, -0.5], rho=list(NF_RHO), offsets=NF_OFFSETS.tolist(),
                z=NF_Z.tolist(), zp=NF_ZP.tolist(), lam_mult=1.5, detour=2.0)
    args.update(change)
    # A loop that cannot end must fail the test, not hang it.
    run = subprocess.run([sys.executable, "-c", NONFINITE_SCRIPT, json.dumps(args)],
                         env=dict(os.environ, OMP_NUM_THREADS="2"), check=True,
                         capture_output=True, text=True, timeout=60)
    out = np.frombuffer(bytes.fromhex(run.stdout), dtype=np.complex128).reshape(-1, 6)
    assert out.shape == (len(NF_Z), 6)
    for c in range(len(NF_RHO)):
        lo, hi = NF_OFFSETS[c], NF_OFFSETS[c + 1]
        if c in nan_columns:
            assert np.isnan(out[lo:hi]).all(), c
        else:
            alone = columns(1.0, 3 - 0.5j, [args["rho"][c]], [0, hi - lo], NF_Z[lo:hi],
                            NF_ZP[lo:hi])
            assert np.array_equal(out[lo:hi], alone), c


# ---------------------------------------------------------------- threads

def test_results_do_not_depend_on_n_threads_or_grouping():
    rho, offsets, z, zp = MIXED
    ref = columns(1.0, 10 - 5j, rho, offsets, z, zp, n_threads=1)
    for n_threads in (2, 0, -3, 99):
        assert np.array_equal(columns(1.0, 10 - 5j, rho, offsets, z, zp, n_threads=n_threads),
                              ref), n_threads
    assert np.array_equal(one_by_one(1.0, 10 - 5j, rho, offsets, z, zp, n_threads=1), ref)


SPLIT_SCRIPT = """
import json, sys, numpy as np
sys.path.insert(0, sys.argv[1])
from quarnel import _near_interface_probe as probe
from test_column_batch import columns, layout, one_by_one
# 10 members on 4 threads: a share of 3, so the 6-member column is split.
rho, offsets, z, zp = layout([
    (0.8, [(0.2, -0.1)]),
    (4.0, [(0.0, 0.0), (0.1, -0.3), (0.5, -0.05), (2.0, 0.0), (0.0, -1.2), (0.7, -0.7)]),
    (0.0, [(0.3, -0.2), (1.0, 0.0), (0.0, -0.6)]),
])
runs = {nt: columns(1.0, 3 - 0.5j, rho, offsets, z, zp, n_threads=nt) for nt in (4, 1)}
runs["alone"] = one_by_one(1.0, 3 - 0.5j, rho, offsets, z, zp, n_threads=1)
print(json.dumps({"threads": probe.max_threads(),
                  "runs": {str(k): v.tobytes().hex() for k, v in runs.items()}}))
"""


def test_split_column_matches_serial_and_alone_bit_for_bit():
    run = subprocess.run([sys.executable, "-c", SPLIT_SCRIPT, str(pathlib.Path(__file__).parent)],
                         env=dict(os.environ, OMP_NUM_THREADS="4"), check=True,
                         capture_output=True, text=True, timeout=120)
    result = json.loads(run.stdout)
    assert result["threads"] == 4
    runs = result["runs"]
    assert len(runs["4"]) == 2 * 16 * 6 * 10
    assert runs["4"] == runs["1"] == runs["alone"]


# ---------------------------------------------------------------- rule internals

LAT = 6.283185307179586 / 0.5
SEED_CASES = [
    ([0.0, 10.0], 1.0, [0.0, 6.283185307179586, 10.0]),
    ([1.0, 10.0], 0.0, [1.0, 2.0, 4.0, 8.0, 10.0]),
    # doubling, then whole periods of 4 pi, then the remainder
    ([0.0, 2.0, 100.0], 0.5,
     [0.0, 2.0, 4.0, 8.0] + list(itertools.accumulate([16.0] + [LAT] * 6)) + [100.0]),
    ([2.0, 1.0], 1.0, [2.0, 1.0]),
    # pieces too small to move the start end the interval
    ([1e20, 1e20 + 1e5], 1.0, [1e20, 1e20 + 1e5]),
]


@pytest.mark.parametrize("edges, rho, want", SEED_CASES)
def test_sub_seed(edges, rho, want):
    assert probe.sub_seed(edges, rho) == want


@pytest.mark.parametrize("edges, p, gx, gw, t, wt", [
    ([0.0, 1.0, 3.0], 0, [0.0], [2.0], [0.5, 2.0], [1.0, 2.0]),
    ([0.0, 1.0, 3.0], 1, [0.0], [2.0], [0.25, 0.75, 1.5, 2.5], [0.5, 0.5, 1.0, 1.0]),
    # an off-centre node shows the panel map's direction
    ([0.0, 2.0], 1, [0.5], [2.0], [0.75, 1.75], [1.0, 1.0]),
    ([4.0], 3, [0.0], [2.0], [], []),
])
def test_fixed_gauss(edges, p, gx, gw, t, wt):
    got_t, got_wt = probe.fixed_gauss(edges, p, gx, gw)
    assert got_t == t and got_wt == wt


@pytest.mark.parametrize("k_p, k_m, s, lam_mult, want", [
    (1.0, 4.0, 1.0, 20.0, (1.1 * 4, 60.0)),
    (1.0, 4j, 20.0, 20.0, (3.0, 4.5)),
    # a cut at 3.3 would send the down ray under k_m = 4 and across its cut: no cut
    (1.0, 4.0, 100.0, 20.0, (1.1 * 4, 80.0)),
    (1.0, 10 - 1j, 20.0, 1.5, (1.1 * abs(10 - 1j), 1.5 * abs(10 - 1j))),
    # the ray from 4.5 passes far above 5 - 5j (and sea water): cut as before
    (1.0, 5 - 5j, 20.0, 1.5, (3.0, 4.5)),
    (1.0, 300 - 300j, 0.58, 1.5, (60 / 0.58, 1.5 * 60 / 0.58)),
    # sea water's branch point lies far below the axis: the rays start where they clear it
    (1.0, 300 - 300j, 1.117, 1.5, (60 / 1.117, 0.25 * abs(300 - 300j))),
    (1.0, 4.0, 1.0, 10.0, (1.1 * 4, 40.0)),
    (1.0, 4.0, 0.0, 20.0, (1.1 * 4, 80.0)),    # no cut at s = 0
    (2.0, 1.0, 100.0, 10.0, (2.2 * 2, 1.5 * (2.2 * 2))),
])
def test_spectral_extents(k_p, k_m, s, lam_mult, want):
    got = probe.spectral_extents(k_p, k_m, s, lam_mult)
    assert got == pytest.approx(want, rel=2.3e-16, abs=0)


def rule(rho, k_p=1.0, k_m=2.0, s_min=0.3, lam_mult=1.5, p=2, detour=2.0, gx=GX, gw=GW):
    return probe.column_rule(rho, k_p, k_m, s_min, lam_mult, p, detour, gx, gw)


def split_rule(r, rho, p, ng):
    """The rule's nodes cut into head, middle and rays by the edge lists it reports."""
    per = 2**p * ng
    n_mid = per * (len(r["middle_edges"]) - 1)
    n_ray = per * (len(r["ray_edges"]) - 1)
    rays = 2 if rho != 0 else 1
    n_head = len(r["lam"]) - n_mid - rays * n_ray
    assert n_head > 0 and n_head % per == 0
    cuts = np.cumsum([0, n_head, n_mid] + [n_ray] * rays)
    return [slice(a, b) for a, b in zip(cuts[:-1], cuts[1:])]


@pytest.mark.parametrize("rho, s_min, k_m, regime", [
    (1.0, 0.3, 2.0, "quarter scale"),
    (20.0, 0.1, 3 - 0.5j, "quarter scale"),
    (0.0, 0.01, 2.0, "lam_top"),       # scale 141: the first step is lam_top
])
def test_column_rule_layout(rho, s_min, k_m, regime):
    p = 1
    r = rule(rho, k_m=k_m, s_min=s_min, p=p)
    a_head, lam_top = probe.spectral_extents(1.0, k_m, s_min, 1.5)
    scale = 1.4142135623730951 / (s_min + rho)
    edges = np.array(r["ray_edges"])
    if regime == "quarter scale":
        assert len(edges) == 9
        np.testing.assert_allclose(edges, (2.0 ** np.arange(9) - 1) / 4 * scale, rtol=1e-15)
    else:
        assert lam_top < 0.25 * scale
        np.testing.assert_allclose(edges, (2.0 ** np.arange(len(edges)) - 1) * lam_top,
                                   rtol=1e-15)
    # the first edge at or beyond 60 scale closes the ray
    assert edges[-1] >= 60 * scale > edges[-2]
    middle = r["middle_edges"]
    assert middle[0] == a_head and middle[-1] == lam_top

    lam = r["lam"]
    parts = split_rule(r, rho, p, len(GX))
    head, mid, rays = lam[parts[0]], lam[parts[1]], [lam[s] for s in parts[2:]]
    assert (head.imag > 0).all() and ((head.real > 0) & (head.real < a_head)).all()
    assert (mid.imag == 0).all() and ((mid.real > a_head) & (mid.real < lam_top)).all()
    # up the ray first, then down, both from lam_top over the ray edges
    t, _ = probe.fixed_gauss(r["ray_edges"], p, GX, GW)
    for ray, sign in zip(rays, (1, -1)):
        np.testing.assert_allclose(ray, lam_top + np.array(t) * np.exp(sign * 1j * np.pi / 4),
                                   rtol=1e-15)


def test_rule_at_rho_zero_has_one_plain_ray():
    p, gx, gw = 1, *np.polynomial.legendre.leggauss(5)
    r = rule(0.0, s_min=0.4, p=p, gx=gx, gw=gw)
    _, lam_top = probe.spectral_extents(1.0, 2.0, 0.4, 1.5)
    _, mid, ray = split_rule(r, 0.0, p, len(gx))
    t, wt = map(np.array, probe.fixed_gauss(r["ray_edges"], p, gx, gw))
    turn = np.exp(1j * np.pi / 4)
    np.testing.assert_allclose(r["lam"][ray], lam_top + t * turn, rtol=1e-15)
    np.testing.assert_allclose(r["w"][ray], wt * turn, rtol=1e-15)
    # J0(0) = 1 on the real axis: the middle weights are the Gauss weights
    _, wt_mid = probe.fixed_gauss(r["middle_edges"], p, gx, gw)
    np.testing.assert_allclose(r["w"][mid], wt_mid, rtol=1e-15)


@pytest.mark.parametrize("rho, s, k_p, k_m", [
    (0.0, 0.5, 1.0, 2.0),
    (1.0, 0.3, 1.0, 3 - 0.5j),
    (20.0, 0.1, 2.5, 2.5),
    (0.5, 2.0, 1.0, 10 - 5j),
    (50.0, 0.0, 1.0, 2.0),
])
def test_column_rule_integrates_the_laplace_transform_of_j0(rho, s, k_p, k_m):
    # Integral over lam of J0(lam rho) exp(-s lam) is 1 / hypot(rho, s). A rule built
    # for s_min = 0 must still hold any faster decay, here 0.02.
    decay = s if s > 0 else 0.02
    r = rule(rho, k_p=k_p, k_m=k_m, s_min=s)
    got = np.sum(r["w"] * np.exp(-decay * r["lam"]))
    want = 1 / math.hypot(rho, decay)
    assert abs(got - want) <= 1e-13 * want


@pytest.mark.parametrize("rho", [0.0, 0.7, 6.0])
def test_head_and_middle_follow_the_real_axis_integral(rho):
    r = rule(rho, k_m=3 - 0.5j, s_min=0.2)
    _, lam_top = probe.spectral_extents(1.0, 3 - 0.5j, 0.2, 1.5)
    head, mid = split_rule(r, rho, 2, len(GX))[:2]
    lam = r["lam"][:mid.stop]
    w = r["w"][:mid.stop]
    if rho == 0.0:
        beta = 1.7
        got = np.sum(w * np.exp(1j * beta * lam))
        want = (np.exp(1j * beta * lam_top) - 1) / (1j * beta)
    else:
        got = np.sum(w * lam)   # integral of lam J0(lam rho) from 0 to lam_top
        want = lam_top * special.j1(rho * lam_top) / rho
    assert abs(got - want) <= 1e-13 * max(abs(want), 1.0)


# Thirteen Gauss points and p = 0: the rule's length is no multiple of the 64-node
# block, so the last block is partial, down to a remainder below the vector width.
GX13, GW13 = np.polynomial.legendre.leggauss(13)


@pytest.mark.parametrize("rho, k_p, k_m", [(1.0, 1.0, 2.0), (0.0, 1.0, 10 - 5j),
                                           (8.0, 2.5, 3 - 0.5j)])
def test_column_members_are_the_node_sums(rho, k_p, k_m):
    s_min = 0.2
    r = rule(rho, k_p=k_p, k_m=k_m, s_min=s_min, p=0, gx=GX13, gw=GW13)
    lam, w = r["lam"], r["w"]
    assert len(lam) % 64 != 0
    # the last member is so far that most blocks underflow and are skipped
    z = np.array([0.0, 0.1, 0.0, 0.7, 30.0])
    zp = np.array([0.0, -0.1, -0.2, -0.5, -1.0])
    if rho == 0.0:
        z[0] = s_min   # R > 0
    got = probe.column_members(rho, k_p, k_m, s_min, 1.5, 0, 2.0, GX13, GW13, z, zp)
    for i in range(len(z)):
        want = (probe.core_six(lam, z[i], zp[i], k_p, k_m) * w[:, None]).sum(axis=0)
        tol = 1e-13 if z[i] == zp[i] == 0 else 1e-12
        assert np.abs(got[i] - want).max() <= tol * np.abs(want).max(), i


# ---------------------------------------------------------------- truth

HOMOGENEOUS_COLUMNS = [
    (0.0, [(0.5, -0.25), (0.0, -1e-3), (2.0, 0.0)]),
    (1e-3, [(1e-3, -1e-3), (0.0, -0.5)]),
    (0.05, [(0.1, -0.05), (0.0, 0.0)]),
    (0.7, [(0.0, 0.0), (0.1, -0.05), (1.0, -1.0)]),
    (1.0, [(0.2, -0.3), (0.0, 0.0), (3.0, -2.0)]),
    (5.0, [(0.0, 0.0), (0.3, -0.2), (2.0, -1.5)]),
    (12.0, [(0.3, -0.2), (0.0, 0.0)]),
    (25.0, [(2.0, -1.5), (0.0, -0.1)]),
    (50.0, [(0.1, -0.1), (0.0, 0.0), (0.0, -2.0)]),
]


def homogeneous_errors(k, p, settings=TIGHT):
    rho, offsets, z, zp = layout(HOMOGENEOUS_COLUMNS)
    got = columns(k, k, rho, offsets, z, zp, **dict(settings, p=p))
    return normwise_error(got, homogeneous_six(k, np.repeat(rho, np.diff(offsets)), z - zp))


def reference_errors(p, settings=TIGHT, cases=None):
    """Norm-wise errors over the table, one call per medium, one column per rho."""
    cases = reference_cases() if cases is None else cases
    media = {}
    for case in cases:
        medium = media.setdefault((case["k_p"], complex(*case["k_m"])), {})
        medium.setdefault(case["rho"], []).append(case)
    errors = []
    for (k_p, k_m), by_rho in media.items():
        groups = [(rho, [(c["z"], c["zp"]) for c in members]) for rho, members in by_rho.items()]
        rho, offsets, z, zp = layout(groups)
        got = columns(k_p, k_m, rho, offsets, z, zp, **dict(settings, p=p))
        want = [[complex(*v) for v in c["values"]] for members in by_rho.values()
                for c in members]
        errors.append(normwise_error(got, np.array(want)))
    return np.concatenate(errors)


@pytest.fixture(scope="module")
def errors_by_p():
    return {p: {"homogeneous": np.concatenate([homogeneous_errors(k, p) for k in (1.0, 2.5)]),
                "reference": reference_errors(p)}
            for p in range(4)}


def test_reference_table_has_the_contrasts():
    cases = reference_cases()
    assert {complex(*c["k_m"]) for c in cases} >= {2, 3 - 0.5j, 10 - 5j}
    assert any(c["z"] == c["zp"] == 0 for c in cases)


@pytest.mark.parametrize("which", ["homogeneous", "reference"])
def test_matches_truth_at_p_2(errors_by_p, which):
    err = errors_by_p[2][which]
    print(f"{which}: worst norm-wise error at p = 2 over {len(err)} members: {err.max():.2e}")
    assert err.max() <= 1e-12, err


@pytest.mark.parametrize("which", ["homogeneous", "reference"])
def test_error_falls_with_p(errors_by_p, which):
    worst = [errors_by_p[p][which].max() for p in range(4)]
    print(f"{which}: worst error for p = 0..3: " + ", ".join(f"{e:.1e}" for e in worst))
    for p in range(3):
        assert worst[p + 1] < worst[p] or worst[p] < 1e-13, worst


def test_adaptive_rule_matches_truth():
    # columns of several members: the rule is chosen on the closest and serves them all
    err = np.concatenate([homogeneous_errors(k, 0, ADAPTIVE) for k in (1.0, 2.5)] +
                         [reference_errors(0, ADAPTIVE)])
    print(f"adaptive rule: worst norm-wise error over {len(err)} members: {err.max():.2e}")
    assert err.max() <= 1e-12, err


def test_adaptive_rule_matches_the_high_contrast_table():
    # sea-water-like and other strong contrasts at |k_m| rho up to 1e4, far-ish pairs, and
    # high contrast on the near path; 30-digit references on another path
    err = reference_errors(0, ADAPTIVE, high_contrast_cases())
    print("high contrast, adaptive: " + ", ".join(f"{e:.1e}" for e in err))
    assert err.max() <= 1e-10, err


def test_adaptive_rule_resolves_high_contrast_where_the_fixed_rule_does_not():
    # 300-300j at rho = 3 with members up to z = 2 stays on the arch path; its closest
    # member needs the head resolved near the branch points
    rho, offsets, z, zp = layout([(3.0, [(0.0, 0.0), (0.5, -0.01), (2.0, 0.0)])])
    want = accel.near_interface_six_batch(1.0, 300 - 300j, np.repeat(rho, 3), np.array(z),
                                          np.array(zp), 1e-12, 1.5, 12, 1.0, GX, GW)
    adaptive = normwise_error(columns(1.0, 300 - 300j, rho, offsets, z, zp, **ADAPTIVE), want)
    fixed = normwise_error(columns(1.0, 300 - 300j, rho, offsets, z, zp, **TIGHT), want)
    assert adaptive.max() <= 1e-11 < 1e-9 <= fixed.max(), (adaptive, fixed)


def test_adaptive_rule_depends_on_its_extreme_members_only():
    # rho |k_m| = 42: the near path, where the rule is chosen on the closest member and
    # tested on the farthest, highest and deepest too
    extremes = [(0.1, -0.1), (0.5, -0.2), (1.0, 0.0), (0.3, -0.7)]
    rho, offsets, z, zp = layout([(1.0, extremes)])
    base = columns(1.0, 30 - 30j, rho, offsets, z, zp, **ADAPTIVE)
    inside = columns(1.0, 30 - 30j, *layout([(1.0, extremes + [(0.4, -0.3)])]), **ADAPTIVE)
    assert np.array_equal(base, inside[:4])
    closer = columns(1.0, 30 - 30j, *layout([(1.0, extremes + [(0.0, 0.0)])]), **ADAPTIVE)
    assert not np.array_equal(base, closer[:4])


@pytest.mark.parametrize("depth", [-1, 31])
def test_adaptive_depth_is_checked(depth):
    with pytest.raises(ValueError, match="column depth out of range"):
        columns(1.0, 2.0, [1.0], [0, 1], [0.1], [-0.1], rtol=1e-10, depth=depth)
    # the fixed rule does not read it
    assert np.isfinite(columns(1.0, 2.0, [1.0], [0, 1], [0.1], [-0.1], depth=depth)).all()


def test_adaptive_rule_size_stays_within_its_bound():
    # rtol 1e-300 can never pass: every panel bisects until the budget is spent
    fixed = probe.column_rule(5.0, 1.0, 3 - 0.5j, 0.2, 1.5, 0, 2.0, GX, GW)["lam"].size
    got = probe.adaptive_column_rule(5.0, 1.0, 3 - 0.5j, 0.1, -0.1, 1.5, 0, 1e-300, 30, 2.0,
                                     GX, GW)["lam"].size
    assert fixed < got <= (4 + 2 / len(GX)) * fixed + (2 * len(GX) + 1) * 4096


MEMORY_SCRIPT = """
import resource, sys
import numpy as np
from quarnel import _near_interface_accel as accel
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
gx, gw = np.polynomial.legendre.leggauss(16)
# A column at rho = 1e8 whose member stands 1e4 above the interface is too high for the
# cut-wrap route; its oscillating path needs ~10^9 nodes: it cannot be built in 2 GiB.
if sys.argv[1] == "unit":
    rho, offsets, n_threads = [1e8], [0, 1], 1
else:  # the distant column is split, so the calling thread builds its rule
    rho, offsets, n_threads = [1.0, 1e8], [0, 1, 4], 2
n = offsets[-1]
try:
    accel.near_interface_six_columns(1.0, 2.0, rho, offsets, [1e4] * n, [-0.1] * n, 1.5, 0, 2.0,
                                     n_threads, gx, gw)
except MemoryError:
    print("MemoryError")
out = accel.near_interface_six_columns(1.0, 2.0, [1.0], [0, 1], [0.1], [-0.1], 1.5, 0, 2.0,
                                       n_threads, gx, gw)
print(out.shape)
"""


@pytest.mark.no_sanitizer("caps the address space at 2 GiB; ASan's shadow memory needs more")
@pytest.mark.parametrize("where", ["unit", "split"])
def test_exhausted_memory_is_a_memory_error_not_a_crash(where):
    # A worker's bad_alloc must not escape its parallel region, and the calling
    # thread's must come back through the lock; the module stays usable after.
    env = dict(os.environ, OMP_NUM_THREADS="2")
    run = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, where], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["MemoryError", "(1,", "6)"]
