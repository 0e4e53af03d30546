"""Accuracy and cost of the point and column batches over their settings.
Prints, never asserts.

    python benchmarks/settings.py [--columns]

(--columns: the column batch's rows only.)

Accuracy: the worst norm-wise relative error over the reference set (equal media
against the closed form, contrasting media against tests/data/reference_six.json).
Cost, on one thread, on the realistic mix of benchmarks/point_batch.py: kernel
evaluations and microseconds per pair for the point batch; nodes per column and
microseconds per member (columns of 64 members; nodes of rules tested on each
column's closest member) for the column batch, whose rows also give the worst error
on tests/data/reference_high_contrast.json and the pairs whose error-controlled rule
is refused (not shown within rtol; the point batch serves them).
"""

import json
import os
import sys
import pathlib
import time

os.environ["OMP_NUM_THREADS"] = "1"  # before the OpenMP runtime starts

import numpy as np  # noqa: E402

from quarnel import _near_interface_accel as accel  # noqa: E402
from quarnel import _near_interface_probe as probe  # noqa: E402
from quarnel.closed_form import homogeneous_six, normwise_error  # noqa: E402

from point_batch import K_M, K_P, mix  # noqa: E402  (the throughput benchmark's mix)

ROOT = pathlib.Path(__file__).resolve().parent.parent
EQUAL_MEDIA_PAIRS = [
    (0.0, 0.5, -0.25), (0.0, 0.0, -1e-3), (0.7, 0.0, 0.0), (5.0, 0.0, 0.0),
    (0.05, 0.1, -0.05), (1.0, 0.2, -0.3), (3.0, 1.0, -0.5), (12.0, 0.3, -0.2),
    (25.0, 2.0, -1.5), (50.0, 0.1, -0.1),
]


def reference_set():
    """(k_p, k_m, rho, z, zp, values) groups, one per medium pair."""
    groups = []
    rho, z, zp = np.array(EQUAL_MEDIA_PAIRS).T
    for k in (1.0, 2.5):
        groups.append((k, k, rho, z, zp, homogeneous_six(k, rho, z - zp)))
    cases = json.loads((ROOT / "tests" / "data" / "reference_six.json").read_text())["cases"]
    by_medium = {}
    for c in cases:
        by_medium.setdefault((c["k_p"], complex(*c["k_m"])), []).append(c)
    for (k_p, k_m), cs in by_medium.items():
        values = np.array([[complex(*v) for v in c["values"]] for c in cs])
        groups.append((k_p, k_m, np.array([c["rho"] for c in cs]), np.array([c["z"] for c in cs]),
                       np.array([c["zp"] for c in cs]), values))
    return groups


def measure(groups, rtol, lam_mult, depth, detour, order, n_mix=600, n_count=120):
    gx, gw = np.polynomial.legendre.leggauss(order)
    worst = 0.0
    for k_p, k_m, rho, z, zp, want in groups:
        got = accel.near_interface_six_batch(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour,
                                             gx, gw)
        worst = max(worst, normwise_error(got, want).max())
    rho, z, zp = mix(n_mix)
    t0 = time.perf_counter()
    accel.near_interface_six_batch(K_P, K_M, rho, z, zp, rtol, lam_mult, depth, detour, gx, gw)
    us = (time.perf_counter() - t0) / n_mix * 1e6
    calls = sum(probe.six_point_one(K_P, K_M, rho[i], z[i], zp[i], rtol, lam_mult, depth, detour,
                                    gx, gw)[2] for i in range(n_count))
    return worst, calls / n_count, us


def high_contrast_set():
    """(k_p, k_m, rho, z, zp, values) groups of tests/data/reference_high_contrast.json."""
    path = ROOT / "tests" / "data" / "reference_high_contrast.json"
    if not path.exists():
        return []
    cases = json.loads(path.read_text())["cases"]
    return [(c["k_p"], complex(*c["k_m"]), np.array([c["rho"]]), np.array([c["z"]]),
             np.array([c["zp"]]), np.array([[complex(*v) for v in c["values"]]])) for c in cases]


def worst_column_error(groups, p, detour, gx, gw, rtol):
    """-> (worst error, pairs refused): a column whose error-controlled rule is not shown
    within rtol makes the batch raise; its pair is then left out and counted."""
    worst, refused = 0.0, 0
    for k_p, k_m, rho, z, zp, want in groups:
        # one column per pair: the rule then depends on that pair alone
        try:
            got = accel.near_interface_six_columns(k_p, k_m, rho, np.arange(len(rho) + 1), z, zp,
                                                   1.5, p, detour, 0, gx, gw, rtol, 12)
        except RuntimeError:
            for i in range(len(rho)):
                try:
                    row = accel.near_interface_six_columns(
                        k_p, k_m, rho[i:i + 1], np.arange(2), z[i:i + 1], zp[i:i + 1], 1.5, p,
                        detour, 0, gx, gw, rtol, 12)
                except RuntimeError:
                    refused += 1
                    continue
                worst = max(worst, normwise_error(row, want[i:i + 1]).max())
            continue
        worst = max(worst, normwise_error(got, want).max())
    return worst, refused


def measure_columns(groups, hard, p, detour, order, rtol=0.0, members=64, n_columns=40):
    gx, gw = np.polynomial.legendre.leggauss(order)
    worst, refused = worst_column_error(groups, p, detour, gx, gw, rtol)
    worst_hard, refused_hard = worst_column_error(hard, p, detour, gx, gw, rtol)
    rho, z, zp = mix(n_columns * members)
    offsets = np.arange(n_columns + 1) * members
    col_rho = rho[:n_columns]
    t0 = time.perf_counter()
    accel.near_interface_six_columns(K_P, K_M, col_rho, offsets, z, zp, 1.5, p, detour, 0, gx, gw,
                                     rtol, 12)
    us = (time.perf_counter() - t0) / len(z) * 1e6
    nodes = []
    for c, r in enumerate(col_rho):
        lo, hi = offsets[c], offsets[c + 1]
        i = lo + int(np.argmin(z[lo:hi] - zp[lo:hi]))
        if rtol > 0.0:
            rule = probe.adaptive_column_rule(r, K_P, K_M, z[i], zp[i], 1.5, p, rtol, 12, detour,
                                              gx, gw)
        else:
            rule = probe.column_rule(r, K_P, K_M, z[i] - zp[i], 1.5, p, detour, gx, gw)
        nodes.append(len(rule["lam"]))
    return worst, worst_hard, refused + refused_hard, np.mean(nodes), us


def main():
    groups = reference_set()
    if "--columns" not in sys.argv:
        point_rows(groups)
    column_rows(groups)


def point_rows(groups):
    base = dict(rtol=1e-10, lam_mult=1.5, depth=12, detour=2.0, order=10)
    rows = [dict(base, rtol=r) for r in (1e-4, 1e-6, 1e-8, 1e-10, 1e-12)]
    rows += [dict(base, lam_mult=v) for v in (1.2, 3.0, 10.0)]
    rows += [dict(base, detour=v) for v in (0.5, 1.0, 4.0, 8.0)]
    rows += [dict(base, order=v) for v in (6, 8, 16, 24)]
    rows += [dict(base, depth=v) for v in (6, 9, 16)]
    rows += [dict(base, rtol=r, order=16, detour=1.0) for r in (1e-6, 1e-8, 1e-10)]
    rows += [dict(base, rtol=r, order=12, detour=1.0) for r in (1e-8, 1e-10)]
    print(f"reference set: {sum(len(g[2]) for g in groups)} pairs; cost on the mix "
          f"(rho 0..50, z - zp 0..2, k_p={K_P}, k_m={K_M}), one thread")
    print(f"{'rtol':>7} {'lam_mult':>8} {'depth':>5} {'detour':>6} {'order':>5} "
          f"{'worst err':>10} {'evals/pair':>10} {'us/pair':>8}")
    for r in rows:
        err, evals, us = measure(groups, **r)
        print(f"{r['rtol']:7.0e} {r['lam_mult']:8.1f} {r['depth']:5d} {r['detour']:6.1f} "
              f"{r['order']:5d} {err:10.1e} {evals:10.0f} {us:8.0f}")


def column_rows(groups):
    hard = high_contrast_set()
    print("\ncolumn batch, lam_mult 1.5; worst error on the reference set and on the "
          "high-contrast table; cost on the mix for columns of 64 members")
    print(f"{'rtol':>7} {'p':>3} {'detour':>6} {'order':>5} {'worst err':>10} {'high contr.':>11} "
          f"{'refused':>7} {'nodes':>7} {'us/member':>10}")
    rows = [dict(p=p, detour=d, order=o) for p in (1, 2, 3) for d in (1.0, 2.0) for o in (10, 16)]
    rows += [dict(p=0, detour=d, order=o, rtol=r) for r in (1e-8, 1e-10, 1e-12)
             for d in (1.0, 2.0) for o in (10, 16)]
    for r in rows:
        err, err_hard, refused, nodes, us = measure_columns(groups, hard, **r)
        rtol = f"{r['rtol']:7.0e}" if r.get("rtol") else f"{'fixed':>7}"
        print(f"{rtol} {r['p']:3d} {r['detour']:6.1f} {r['order']:5d} {err:10.1e} "
              f"{err_hard:11.1e} {refused:7d} {nodes:7.0f} {us:10.1f}")


if __name__ == "__main__":
    main()
