"""Point batch throughput on a realistic mix of pairs. Prints, never asserts.

    python benchmarks/point_batch.py [--pairs N]

Mix: rho uniform in [0, 50], z - zp uniform in [0, 2] split across the interface,
k_p = 1 over a lossy lower medium k_m = 3 - 0.5j, Gauss order 16, lam_mult 1.5,
depth 12, detour 1. Each figure comes from a child process pinned to a thread count
with OMP_NUM_THREADS, so the 1- and 2-thread rates are measured side by side.

The last lines give the peak resident size: the compiled batch on 10^5 distinct pairs,
and six_point on 10^6 pairs that repeat 10^4 distinct ones (its repeats are spread in
place), each as growth over the result's size.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

K_P, K_M = 1.0, 3 - 0.5j
SETTINGS = dict(lam_mult=1.5, depth=12, detour=1.0)
ORDER = 16


def mix(n, seed=11):
    rng = np.random.default_rng(seed)
    rho = rng.uniform(0.0, 50.0, n)
    s = rng.uniform(0.0, 2.0, n)
    share = rng.uniform(0.0, 1.0, n)
    return rho, s * share, -s * (1.0 - share)


def child(args):
    """Runs inside a child process: time the batch, report JSON on stdout."""
    import resource

    from quarnel import _near_interface_accel as accel

    import quarnel

    gx, gw = np.polynomial.legendre.leggauss(ORDER)
    if args.distinct:
        pick = np.random.default_rng(12).integers(0, args.distinct, args.pairs)
        rho, z, zp = (x[pick] for x in mix(args.distinct))
    else:
        rho, z, zp = mix(args.pairs)
    rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    t0 = time.perf_counter()
    if args.distinct:
        out = quarnel.six_point(K_P, K_M, rho, z, zp, rtol=args.rtol, order=ORDER, **SETTINGS)
    else:
        out = accel.near_interface_six_batch(K_P, K_M, rho, z, zp, args.rtol,
                                             SETTINGS["lam_mult"], SETTINGS["depth"],
                                             SETTINGS["detour"], gx, gw)
    seconds = time.perf_counter() - t0
    rss_after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps(dict(seconds=seconds, rss_before=rss_before, rss_after=rss_after,
                          result_bytes=out.nbytes)))


def run_child(pairs, rtol, threads, distinct=0):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    cmd = [sys.executable, __file__, "--child", "--pairs", str(pairs), "--rtol", repr(rtol),
           "--distinct", str(distinct)]
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def evaluations_per_pair(rtol, sample=200):
    """Kernel evaluations per pair, counted by the test-support build of the evaluator."""
    from quarnel import _near_interface_probe as probe

    gx, gw = np.polynomial.legendre.leggauss(ORDER)
    rho, z, zp = mix(sample)
    total = 0
    for i in range(sample):
        ok, _, calls = probe.six_point_one(K_P, K_M, rho[i], z[i], zp[i], rtol,
                                           SETTINGS["lam_mult"], SETTINGS["depth"],
                                           SETTINGS["detour"], gx, gw)
        total += calls
    return total / sample


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=4000)
    parser.add_argument("--rtol", type=float, default=1e-8)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--distinct", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return

    print(f"point batch: k_p={K_P}, k_m={K_M}, Gauss order {ORDER}, {SETTINGS}")
    print(f"{'rtol':>7} {'pairs/s 1 thr':>14} {'pairs/s 2 thr':>14} {'speed-up':>9} "
          f"{'evals/pair':>11} {'ns/eval':>8}")
    for rtol in (1e-6, 1e-8, 1e-10):
        one = run_child(args.pairs, rtol, 1)
        two = run_child(args.pairs, rtol, 2)
        rate1 = args.pairs / one["seconds"]
        rate2 = args.pairs / two["seconds"]
        evals = evaluations_per_pair(rtol)
        ns = one["seconds"] / args.pairs / evals * 1e9
        print(f"{rtol:7.0e} {rate1:14.0f} {rate2:14.0f} {rate2 / rate1:8.2f}x {evals:11.0f} "
              f"{ns:8.0f}")

    for label, pairs, distinct in (("10^5 distinct pairs, compiled batch", 100_000, 0),
                                   ("10^6 pairs of 10^4 distinct, six_point", 10**6, 10**4)):
        big = run_child(pairs, 1e-6, 2, distinct)
        growth = big["rss_after"] - big["rss_before"]
        print(f"{label}, rtol 1e-6, 2 threads: peak RSS {big['rss_after'] / 2**20:.1f} MiB "
              f"(before the call {big['rss_before'] / 2**20:.1f} MiB, growth "
              f"{growth / 2**20:.1f} MiB) for a result of {big['result_bytes'] / 2**20:.1f} MiB: "
              f"{growth / big['result_bytes']:.2f}x the result")


if __name__ == "__main__":
    main()
