"""Where the saddle route starts to pay: its cost against the real-axis path's on the
same pairs, side by side in one run. Prints, never asserts.

    python benchmarks/saddle_crossover.py [--pairs N] [--repeat R] [--rtol RTOL] [--mix N]
                                          [--close N]

For k R = 30 .. 1e4 (k = max(k_p, |k_m|), R = sqrt(rho^2 + (z - zp)^2)) and height/rho
0 .. 30, N pairs per cell (the height split at random between z and -zp) that are not
far pairs and that the saddle path serves; each pair timed by both routes in turn
(test-support module, calling thread), best of R. The table gives the saddle route's
cost over the real-axis path's; below 1 the saddle route is cheaper. "-" marks a cell
with no such pair, "!" one where a route left rtol unmet.

--mix N times instead N pairs of benchmarks/point_batch.py's usual mix three ways, each
pair in turn: as the point batch chooses its route, with the saddle route taken wherever
its path serves from k R = 30 on (the choice before it was made by cost), and by the
real-axis path alone.

--close N times instead N nearly equal pairs low far out (k_m = 1.0001 and 1 - 1e-6j,
rho k 3e6 .. 1e7, height/rho 5e-4 .. 3e-3, random splits) three ways, each pair in turn:
as the point batch chooses (the saddle route first, then the window route), by the saddle
route alone and by the window route alone.
"""

import argparse

import numpy as np
from far_pairs import best_seconds

K_R = [30.0, 100.0, 300.0, 1e3, 2e3, 3e3, 5e3, 1e4]
HEIGHTS = [0.0, 0.1, 0.3, 1.0, 3.0, 30.0]
MEDIA = [1.0, 3 - 0.5j, 2.0, 0.5, 300 - 300j]
SETTINGS = dict(lam_mult=1.5, depth=12, detour=1.0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=3)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--rtol", type=float, default=1e-10)
    parser.add_argument("--mix", type=int, default=0)
    parser.add_argument("--close", type=int, default=0)
    args = parser.parse_args()
    if args.mix:
        usual_mix(args)
        return
    if args.close:
        close_far_out(args)
        return

    from quarnel import _near_interface_probe as probe
    from quarnel import _numpy_walks_far as far

    gx, gw = np.polynomial.legendre.leggauss(16)
    rng = np.random.default_rng(3)
    share = rng.uniform(0.0, 1.0, args.pairs)
    k_p = 1.0
    print(f"saddle route cost / real-axis path cost, rtol {args.rtol:g}, {args.pairs} pairs "
          "per cell, one thread (in brackets: real-axis path us per pair)")
    for k_m in MEDIA:
        kk = max(k_p, abs(k_m))
        print(f"\nk_m = {k_m}")
        print(f"{'k R':>8} " + " ".join(f"{'h/rho=' + format(h, 'g'):>17}" for h in HEIGHTS))
        for k_r in K_R:
            cells = []
            for h in HEIGHTS:
                rho = k_r / kk / np.hypot(1.0, h)
                t_saddle = t_real = 0.0
                used, mark = 0, ""
                for f in share:
                    z, zp = h * rho * f, -h * rho * (1.0 - f)
                    if far.far_pair(far.far_path(k_p, k_m, rho), z, zp):
                        continue
                    usable, _, _, left = probe.six_point_saddle(k_p, k_m, rho, z, zp, args.rtol,
                                                                SETTINGS["depth"], gx, gw)
                    if not usable:
                        continue
                    ok, row, _ = probe.six_point_one(k_p, k_m, rho, z, zp, args.rtol, gx=gx,
                                                     gw=gw, **SETTINGS)
                    size = np.abs(row).max()
                    if not ok or left > args.rtol * size:
                        mark = "!"
                    t_saddle += best_seconds(lambda: probe.six_point_saddle(
                        k_p, k_m, rho, z, zp, args.rtol, SETTINGS["depth"], gx, gw), args.repeat)
                    t_real += best_seconds(lambda: probe.six_point_one(
                        k_p, k_m, rho, z, zp, args.rtol, gx=gx, gw=gw, **SETTINGS), args.repeat)
                    used += 1
                if used:
                    cells.append(f"{t_saddle / t_real:6.2f}{mark:1} ({1e6 * t_real / used:7.0f})")
                else:
                    cells.append("-")
            print(f"{k_r:8.0f} " + " ".join(f"{c:>17}" for c in cells), flush=True)


def usual_mix(args):
    import sys
    from pathlib import Path

    from quarnel import _near_interface_probe as probe
    from quarnel import _numpy_walks_far as far

    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from point_batch import K_M, K_P, mix

    gx, gw = np.polynomial.legendre.leggauss(16)
    rho, z, zp = mix(args.pairs if args.mix <= 0 else args.mix)
    settings = (SETTINGS["lam_mult"], SETTINGS["depth"], SETTINGS["detour"], gx, gw)
    kk = max(K_P, abs(K_M))
    far_pairs = [far.far_pair(far.far_path(K_P, K_M, rho[i]), z[i], zp[i])
                 for i in range(len(rho))]

    def by_choice(i):
        return probe.six_point_any(K_P, K_M, rho[i], z[i], zp[i], args.rtol, *settings)

    def by_real_axis(i):
        return probe.six_point_one(K_P, K_M, rho[i], z[i], zp[i], args.rtol, *settings)

    def from_k_r_30(i):
        # The earlier choice: far route, else the saddle route from k R = 30 where its path
        # serves and meets rtol, else the real-axis path.
        if far_pairs[i]:
            return by_choice(i)
        if kk * np.hypot(rho[i], z[i] - zp[i]) >= 30.0:
            found = probe.six_point_saddle(K_P, K_M, rho[i], z[i], zp[i], args.rtol,
                                           SETTINGS["depth"], gx, gw)
            if found[0] and found[3] <= args.rtol * np.abs(found[1]).max():
                return found
        return by_real_axis(i)

    ways = {"as chosen now": by_choice, "saddle from k R = 30": from_k_r_30,
            "real-axis path only": by_real_axis}
    seconds = dict.fromkeys(ways, 0.0)
    for i in range(len(rho)):
        for name, way in ways.items():
            seconds[name] += best_seconds(lambda: way(i), args.repeat)
    print(f"usual point mix (k_m = {K_M}), {len(rho)} pairs, rtol {args.rtol:g}, one thread:")
    for name in ways:
        print(f"{name:>22}: {1e6 * seconds[name] / len(rho):8.0f} us per pair "
              f"({seconds['saddle from k R = 30'] / seconds[name]:.2f}x the k R = 30 choice)")


def close_far_out(args):
    from quarnel import _near_interface_probe as probe

    gx, gw = np.polynomial.legendre.leggauss(16)
    rng = np.random.default_rng(7)
    k_p, depth = 1.0, SETTINGS["depth"]
    settings = (SETTINGS["lam_mult"], depth, SETTINGS["detour"], gx, gw)
    pairs = []
    for i in range(args.close):
        k_m = (1.0001, 1 - 1e-6j)[i % 2]
        rho = 10 ** rng.uniform(np.log10(3e6), 7.0) / abs(k_m)
        h, f = rho * 10 ** rng.uniform(np.log10(5e-4), np.log10(3e-3)), rng.uniform()
        pairs.append((k_m, rho, h * f, -h * (1.0 - f)))
    ways = {
        "as chosen": lambda k_m, *p: probe.six_point_any(k_p, k_m, *p, args.rtol, *settings),
        "saddle route alone": lambda k_m, *p: probe.six_point_saddle(k_p, k_m, *p, args.rtol,
                                                                     depth, gx, gw),
        "window route alone": lambda k_m, *p: probe.six_point_window(k_p, k_m, *p, args.rtol,
                                                                     depth, gx, gw),
    }
    seconds = {name: [] for name in ways}
    for pair in pairs:
        for name, way in ways.items():
            seconds[name].append(best_seconds(lambda: way(*pair), args.repeat))
    window = sum(seconds["window route alone"])
    print(f"nearly equal pairs low far out, {len(pairs)} pairs, rtol {args.rtol:g}, one thread:")
    for name, t in seconds.items():
        print(f"{name:>19}: {1e3 * np.median(t):6.2f} ms median, {1e3 * max(t):6.1f} ms worst, "
              f"{sum(t) / window:5.2f}x the window route's total")


if __name__ == "__main__":
    main()
