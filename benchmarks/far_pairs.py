"""Cost per pair against distance, both batches side by side. Prints, never asserts.

    python benchmarks/far_pairs.py [--pairs N] [--repeat R]

For rho k = 10 .. 1e7 (k = max(k_p, |k_m|)), N pairs at that rho with heights spread
over z in [0, 0.2], zp in [-0.2, 0]: kernel evaluations per pair of the point batch
(counted by the test-support build) and microseconds per pair of ``six_point`` and of
``six_pairs`` (the N pairs form one column), on one thread (the script re-runs itself
with OMP_NUM_THREADS=1), best of R runs. The last columns divide by the figure at
rho k = 10. Media: equal (k = 1) and the lossy contrast k_p = 1, k_m = 3 - 0.5j.
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np

RHO_K = [10.0, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7]
MEDIA = [(1.0, 1.0), (1.0, 3 - 0.5j)]


def heights(n, seed=5):
    rng = np.random.default_rng(seed)
    return rng.uniform(0.0, 0.2, n), -rng.uniform(0.0, 0.2, n)


def best_seconds(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def measure(args):
    from quarnel import _near_interface as ni
    from quarnel import _near_interface_probe as probe

    gx, gw = ni.gauss_rule(ni.ORDER)
    z, zp = heights(args.pairs)
    for k_p, k_m in MEDIA:
        kk = max(k_p, abs(k_m))
        print(f"\nk_p = {k_p}, k_m = {k_m}: {args.pairs} pairs per distance, one thread")
        print(f"{'rho k':>8} {'route':>6} {'evals/pair':>11} {'six_point us':>13} "
              f"{'six_pairs us':>13} {'x point':>8} {'x pairs':>8}")
        base = None
        for rho_k in RHO_K:
            rho = np.full(args.pairs, rho_k / kk)
            counts, far = [], []
            for i in range(args.pairs):
                ok, _, calls, _, is_far = probe.six_point_any(
                    k_p, k_m, rho[i], z[i], zp[i], ni.RTOL, ni.LAM_MULT, ni.DEPTH, ni.DETOUR,
                    gx, gw)
                counts.append(calls)
                far.append(is_far)
            point = best_seconds(lambda: ni.six_point(k_p, k_m, rho, z, zp), args.repeat)
            pairs = best_seconds(lambda: ni.six_pairs(k_p, k_m, rho, z, zp), args.repeat)
            point_us, pairs_us = 1e6 * point / args.pairs, 1e6 * pairs / args.pairs
            base = base or (point_us, pairs_us)
            route = "far" if all(far) else ("mixed" if any(far) else "near")
            print(f"{rho_k:8.0e} {route:>6} {np.mean(counts):11.0f} {point_us:13.1f} "
                  f"{pairs_us:13.1f} {point_us / base[0]:8.2f} {pairs_us / base[1]:8.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=64)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        measure(args)
        return
    env = dict(os.environ, OMP_NUM_THREADS="1")
    cmd = [sys.executable, __file__, "--child", "--pairs", str(args.pairs),
           "--repeat", str(args.repeat)]
    subprocess.run(cmd, env=env, check=True)


if __name__ == "__main__":
    main()
