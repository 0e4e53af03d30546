"""Cost per pair over distance and height, side by side in one run. Prints, never asserts.

    python benchmarks/height_map.py [--pairs N] [--repeat R] [--cells]
                                    [--accuracy [--media K,...] [--rho-k X,...]
                                                [--split-step S]]

Cost map: for rho k = 10 .. 1e7 (k = max(k_p, |k_m|)) and (z - zp)/rho = 0 .. 30, N pairs
at that rho and height (the height split evenly at random between z and -zp), microseconds
per pair of ``six_point`` on one thread (the script re-runs itself with OMP_NUM_THREADS=1),
best of R runs, and the route the pairs took; the last block divides each column by its
figure at rho k = 10. Media: equal (k = 1) and the lossy contrast k_p = 1, k_m = 3 - 0.5j.

--cells times only the cells the cost aim compares, h/rho = 30 at rho k = 1e7 against
rho k = 10, for both media: the cells alternate within each of R rounds, so that a change
of load falls on both alike, and each figure is the best of its R runs.

--accuracy checks the whole map instead: the eight media of the package's map, rho k 1e-3
to 1e7, height/rho 0 to 30, each split of the height. Equal media are held against the
closed form in 40-digit arithmetic; the others against themselves at rtol 1e-12 (both
within max(1e-10, 10 R k eps) is the aim); an answer that is not finite or misses the aim
counts as wrong. Pairs refused at the default rtol are counted with their error; pairs
whose rtol 1e-12 self-reference is refused (at large R k that tolerance lies below the
rounding of the Hankel functions, about R k eps) are held instead against a
self-reference at a hundredth of their aim; pairs refused at that too are counted as
unchecked. --media restricts the accuracy map to those lower media (Python
complex numbers, e.g. --media 2,0.5,1.0001), --rho-k to those distances; --split-step
takes the split of the height z/(z - zp) from 0 to 1 in that step instead of 0, 1/2, 1
(the denser sweep of the validity guide: --rho-k 1e5,1e6,1e7 --split-step 0.05).
"""

import argparse
import cmath
import os
import subprocess
import sys
import time

import numpy as np

RHO_K = [10.0, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7]
HEIGHTS = [0.0, 0.01, 0.1, 0.3, 1.0, 3.0, 30.0]
MEDIA = [(1.0, 1.0), (1.0, 3 - 0.5j)]
MAP_MEDIA = [1.0, 3 - 0.5j, 2.0, 0.5, 1.0001, 1 - 1e-6j, 300 - 300j, cmath.sqrt(-10 - 1j)]
MAP_RHO_K = [1e-3, 1.0, 10.0, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7]
MAP_SPLITS = [0.0, 0.5, 1.0]


def best_seconds(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def route_of(k_p, k_m, rho, z, zp):
    """far, saddle or near, as the point batch chooses (asked of the NumPy twins)."""
    from quarnel import _numpy_walks_far as far
    from quarnel import _numpy_walks_saddle as saddle

    if far.far_pair(far.far_path(k_p, k_m, rho), z, zp):
        return "far"
    if saddle.saddle_worth(k_p, k_m, rho, z, zp) and saddle.saddle_path(k_p, k_m, rho, z, zp):
        return "saddle"
    return "near"


def cost_map(args):
    from quarnel import _near_interface as ni

    rng = np.random.default_rng(5)
    share = rng.uniform(0.0, 1.0, args.pairs)
    for k_p, k_m in MEDIA:
        kk = max(k_p, abs(k_m))
        print(f"\nk_p = {k_p}, k_m = {k_m}: us per pair of six_point, {args.pairs} pairs "
              "per cell, one thread (route: f far, s saddle, n near; ! refused)")
        print(f"{'rho k':>8} " + " ".join(f"{'h/rho=' + format(h, 'g'):>14}" for h in HEIGHTS))
        table = {}
        for rho_k in RHO_K:
            rho = np.full(args.pairs, rho_k / kk)
            cells = []
            for h in HEIGHTS:
                z, zp = h * rho * share, -h * rho * (1.0 - share)
                routes = {route_of(k_p, k_m, rho[i], z[i], zp[i])[0]
                          for i in range(args.pairs)}
                try:
                    us = 1e6 * best_seconds(lambda: ni.six_point(k_p, k_m, rho, z, zp),
                                            args.repeat) / args.pairs
                    mark = ""
                except RuntimeError:
                    us, mark = float("nan"), "!"
                table[(rho_k, h)] = us
                cells.append(f"{us:10.0f} {''.join(sorted(routes)):>2}{mark:1}")
            print(f"{rho_k:8.0e} " + " ".join(f"{c:>14}" for c in cells), flush=True)
        print("ratio to rho k = 10 in the same column:")
        for rho_k in RHO_K:
            print(f"{rho_k:8.0e} " + " ".join(
                f"{table[(rho_k, h)] / table[(10.0, h)]:14.2f}" for h in HEIGHTS))


def cost_cells(args):
    from quarnel import _near_interface as ni

    rng = np.random.default_rng(5)
    share = rng.uniform(0.0, 1.0, args.pairs)
    h = 30.0
    print(f"us per pair of six_point at h/rho = {h:g}, {args.pairs} pairs per cell (height "
          f"split at random), one thread, best of {args.repeat} alternating rounds")
    print(f"{'k_m':>10} {'rho k = 10':>12} {'rho k = 1e7':>12} {'ratio':>8}")
    for k_p, k_m in MEDIA:
        kk = max(k_p, abs(k_m))
        cells = {}
        for rho_k in (10.0, 1e7):
            rho = np.full(args.pairs, rho_k / kk)
            cells[rho_k] = (rho, h * rho * share, -h * rho * (1.0 - share))
        best = {rho_k: float("inf") for rho_k in cells}
        for _ in range(args.repeat):
            for rho_k, (rho, z, zp) in cells.items():
                best[rho_k] = min(best[rho_k], best_seconds(
                    lambda: ni.six_point(k_p, k_m, rho, z, zp), 1))
        near, far = (1e6 * best[rk] / args.pairs for rk in (10.0, 1e7))
        print(f"{str(k_m):>10} {near:12.0f} {far:12.0f} {far / near:8.2f}", flush=True)


def accuracy_map(args):
    import mpmath as mp

    from quarnel import _near_interface as ni

    def closed_form(k, rho, s):
        mp.mp.dps = 40
        rho, s = mp.mpf(rho), mp.mpf(s)
        R = mp.sqrt(rho * rho + s * s)
        ex = mp.exp(-1j * k * R)
        f1 = ex * (-1j * k / R - 1 / R ** 2)
        f2 = ex * (-k * k / R + 2j * k / R ** 2 + 2 / R ** 3)
        d2 = f2 * s * s / R ** 2 + f1 * (1 / R - s * s / R ** 3)
        i0 = ex / R
        return np.array([complex(v) for v in (i0, i0 / k ** 2, 0, 0, -d2 / k ** 2, 0)])

    def self_reference(k_m, rho, z, zp, aim):
        try:
            return ni.six_point(1.0, k_m, [rho], [z], [zp], rtol=1e-12)[0]
        except RuntimeError:
            # Far out, 1e-12 lies below the Hankel functions' own rounding; a hundredth
            # of the aim still tells a miss of the aim from rounding.
            if aim / 100.0 <= 1e-12:
                raise
            return ni.six_point(1.0, k_m, [rho], [z], [zp], rtol=aim / 100.0)[0]

    eps = np.finfo(float).eps
    worst, refused, unchecked, wrong, total = {}, [], [], [], 0
    media = MAP_MEDIA if args.media is None else [complex(v) for v in args.media.split(",")]
    rho_ks = MAP_RHO_K if args.rho_k is None else [float(v) for v in args.rho_k.split(",")]
    splits = (MAP_SPLITS if args.split_step is None else
              [round(i * args.split_step, 12) for i in range(int(round(1 / args.split_step)) + 1)])
    for k_m in media:
        kk = max(1.0, abs(k_m))
        for rho_k in rho_ks:
            rho = rho_k / kk
            for h in HEIGHTS:
                for split in splits:
                    s = h * rho
                    if s == 0.0 and split != splits[0]:
                        continue
                    z, zp = s * split, -s * (1.0 - split)
                    total += 1
                    aim = max(1e-10, 10 * np.hypot(rho, s) * kk * eps)
                    try:
                        got = ni.six_point(1.0, k_m, [rho], [z], [zp])[0]
                    except RuntimeError as exc:
                        refused.append((k_m, rho_k, h, split, str(exc)))
                        continue
                    try:
                        if k_m == 1.0:
                            want = closed_form(1.0, rho, s)
                        else:
                            want = self_reference(k_m, rho, z, zp, aim)
                    except RuntimeError:
                        unchecked.append((k_m, rho_k, h, split))
                        continue
                    if not (np.isfinite(got).all() and np.isfinite(want).all()):
                        wrong.append((k_m, rho_k, h, split, "not finite"))
                        continue
                    if not np.abs(want).max() > 0.0:
                        continue  # below the smallest double: nothing to compare
                    err = np.abs(got - want).max() / np.abs(want).max()
                    if err > aim:
                        wrong.append((k_m, rho_k, h, split, f"error {err:.2g}"))
                    key = str(k_m)
                    if err / aim > worst.get(key, (0.0,))[0]:
                        worst[key] = (err / aim, err, rho_k, h, split)
        print(f"k_m = {k_m}: worst error/aim {worst.get(str(k_m), (0,))[0]:.2g} "
              f"{worst.get(str(k_m))}", flush=True)
    print(f"\n{total} pairs, {len(wrong)} wrong (not finite or beyond the aim), "
          f"{len(refused)} refused, {len(unchecked)} unchecked")
    for r in wrong:
        print("  wrong:", r)
    for r in refused:
        print("  refused:", r)
    for r in unchecked:
        print("  unchecked (self-reference refused):", r)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=16)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--accuracy", action="store_true")
    parser.add_argument("--cells", action="store_true")
    parser.add_argument("--media", default=None)
    parser.add_argument("--rho-k", default=None)
    parser.add_argument("--split-step", type=float, default=None)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.accuracy:
        accuracy_map(args)
        return
    if args.child:
        (cost_cells if args.cells else cost_map)(args)
        return
    env = dict(os.environ, OMP_NUM_THREADS="1")
    cmd = [sys.executable, __file__, "--child", "--pairs", str(args.pairs),
           "--repeat", str(args.repeat)] + (["--cells"] if args.cells else [])
    subprocess.run(cmd, env=env, check=True)


if __name__ == "__main__":
    main()
