"""Accuracy and cost of the point and column batches over their settings.
Prints, never asserts.

    python benchmarks/settings.py

Accuracy: the worst norm-wise relative error over the reference set (equal media
against the closed form, contrasting media against tests/data/reference_six.json).
Cost, on one thread, on the realistic mix of benchmarks/point_batch.py: kernel
evaluations and microseconds per pair for the point batch; nodes per column and
microseconds per member (columns of 64 members) for the column batch.
"""

import json
import os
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


def measure_columns(groups, p, detour, order, members=64, n_columns=40):
    gx, gw = np.polynomial.legendre.leggauss(order)
    worst = 0.0
    for k_p, k_m, rho, z, zp, want in groups:
        # one column per pair: the rule then depends on that pair alone
        got = accel.near_interface_six_columns(k_p, k_m, rho, np.arange(len(rho) + 1), z, zp,
                                               1.5, p, detour, 0, gx, gw)
        worst = max(worst, normwise_error(got, want).max())
    rho, z, zp = mix(n_columns * members)
    offsets = np.arange(n_columns + 1) * members
    col_rho = rho[:n_columns]
    t0 = time.perf_counter()
    accel.near_interface_six_columns(K_P, K_M, col_rho, offsets, z, zp, 1.5, p, detour, 0, gx, gw)
    us = (time.perf_counter() - t0) / len(z) * 1e6
    nodes = np.mean([len(probe.column_rule(r, K_P, K_M, 0.5, 1.5, p, detour, gx, gw)["lam"])
                     for r in col_rho[:10]])
    return worst, nodes, us


def main():
    groups = reference_set()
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

    print("\ncolumn batch, lam_mult 1.5; cost for columns of 64 members")
    print(f"{'p':>3} {'detour':>6} {'order':>5} {'worst err':>10} {'nodes':>7} {'us/member':>10}")
    for p in (1, 2, 3):
        for detour in (1.0, 2.0, 3.0):
            for order in (10, 16):
                err, nodes, us = measure_columns(groups, p, detour, order)
                print(f"{p:3d} {detour:6.1f} {order:5d} {err:10.1e} {nodes:7.0f} {us:10.1f}")


if __name__ == "__main__":
    main()
