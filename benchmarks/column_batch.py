"""Column batch throughput, against its vector-math floor and the point batch.
Prints, never asserts.

    python benchmarks/column_batch.py [--rules | --member-sums | --routes]

With --rules only section 0 runs, with --member-sums only section 1, with --routes only
section 5. Sections 0 and 2 to 5 run at the level chosen at import (QUARNEL_CPU pins one);
run section 5 under OMP_NUM_THREADS=1 (the point batch takes OpenMP's thread count).

0. The fixed p = 2 rule against the error-controlled default (rtol 1e-10), side by
   side on the usual mix and on a high-contrast (sea-water-like) mix: nodes per
   column, microseconds per member on one thread, worst error against the point
   batch at rtol 1e-13, and worst error on the reference tables; then the build time
   of the default rules tested on the closest, farthest, highest and deepest members
   against rules tested on the closest alone.
1. Member sums on one thread, members close to the interface (no block skipped),
   in ns per node and member, for every CPU level this machine runs, each next to
   its floor measured in the same run: a bare loop of that level's libmvec exp,
   sin, cos and six complex multiply-adds per node.
2. Members per second and speed per member against the point batch at matched
   accuracy, for columns of 1, 8, 64 and 1024 members.
3. Speed-up from 1 to 2 threads on a fill-like layout.
4. Peak resident size of a fill of 10^6 members in 10^4 columns, through the compiled
   column batch and through six_pairs on the same pairs in shuffled order (one child
   process each): growth of the peak over the result's size.
5. Routes of six_pairs, one thread: small columns where the point batch is cheaper (one
   pair at rho k = 1e3, h/rho 0.3 to 1; one pair far out on the interface; 8 and 64 nearly
   equal pairs at rho k = 1e4, h/rho 0.5 to 0.6) and columns that pay their rule, each
   timed through six_pairs, six_point and the column rule alone (six_columns, what
   six_pairs paid before the cost model weighed the point batch's routes), best of three,
   side by side; the route six_pairs took and whether its rows are six_point's. Then a
   deep source's column whose rule is refused, beside two usual columns in one call: how
   many pairs went to the point batch.
"""

import json
import math
import os
import subprocess
import sys
import time

import numpy as np

K_P, K_M = 1.0, 3 - 0.5j
LAM_MULT, DETOUR = 1.5, 2.0
P, ORDER = 2, 16
POINT_RTOL, POINT_ORDER, POINT_DEPTH = 1e-10, 10, 12
GX, GW = np.polynomial.legendre.leggauss(ORDER)


def columns(n_columns, members, seed):
    """A layout of n_columns columns of `members` members, rho in (0, 50]."""
    rng = np.random.default_rng(seed)
    rho = rng.uniform(0.05, 50.0, n_columns)
    n = n_columns * members
    offsets = np.arange(n_columns + 1, dtype=np.int64) * members
    s = rng.uniform(0.0, 2.0, n)
    share = rng.uniform(0.0, 1.0, n)
    return rho, offsets, s * share, -s * (1.0 - share)


def six_columns(rho, offsets, z, zp, n_threads=0):
    from quarnel import _near_interface_accel as accel

    return accel.near_interface_six_columns(K_P, K_M, rho, offsets, z, zp, LAM_MULT, P, DETOUR,
                                            n_threads, GX, GW)


def six_points(rho, z, zp, rtol=POINT_RTOL, k_m=K_M):
    from quarnel import _near_interface_accel as accel

    gx, gw = np.polynomial.legendre.leggauss(POINT_ORDER)
    return accel.near_interface_six_batch(K_P, k_m, rho, z, zp, rtol, LAM_MULT, POINT_DEPTH,
                                          DETOUR, gx, gw)


def timed(fn, *args, **kw):
    t0 = time.perf_counter()
    out = fn(*args, **kw)
    return out, time.perf_counter() - t0


def fixed_against_default():
    from quarnel import _near_interface_probe as probe
    from quarnel._near_interface import COLUMN_RTOL, COLUMN_START_P, DEPTH
    from quarnel._numpy_walks_column import tested_members

    print(f"0. fixed p = {P} against the default (rtol {COLUMN_RTOL:g}, starting p "
          f"{COLUMN_START_P}); columns of 64 members, one thread")
    rules = {"fixed p=2": dict(p=P, rtol=0.0), "default": dict(p=COLUMN_START_P, rtol=COLUMN_RTOL)}
    mixes = {
        f"usual (k_m = {K_M})": (K_M, columns(24, 64, seed=6)),
        "high contrast (k_m = 300-300j)": (300 - 300j, sea_columns(12, 64, seed=7)),
    }
    print(f"{'mix':>32} {'rule':>10} {'nodes/column':>13} {'us/member':>10} {'worst err':>10}")
    for name, (k_m, (rho, offsets, z, zp)) in mixes.items():
        rr = np.repeat(rho, np.diff(offsets))
        truth = six_points(rr, z, zp, rtol=1e-13, k_m=k_m)
        for label, rule in rules.items():
            args = (K_P, k_m, rho, offsets, z, zp, LAM_MULT, rule["p"], DETOUR, 1, GX, GW,
                    rule["rtol"], DEPTH)
            out, seconds = timed(accel_columns, *args)
            err = np.max(np.abs(out - truth).max(axis=1) / np.abs(truth).max(axis=1))
            nodes = []
            for c in range(len(rho)):
                lo, hi = offsets[c], offsets[c + 1]
                i = lo + int(np.argmin(z[lo:hi] - zp[lo:hi]))
                far = probe.six_point_any(K_P, k_m, rho[c], z[lo:hi].max(), zp[lo:hi].min(),
                                          1e-6, LAM_MULT, 1, DETOUR, GX[:2], GW[:2])[4]
                if far:  # the cut-wrap rule: two sides of 7 panels on each of two cuts
                    p_far = max(rule["p"], 2) if rule["rtol"] > 0.0 else rule["p"]
                    nodes.append(2 * 2 * 7 * (1 << p_far) * len(GX))
                elif rule["rtol"] > 0.0:
                    t = lo + np.array(tested_members(z[lo:hi], zp[lo:hi]))
                    r = probe.adaptive_column_rule(rho[c], K_P, k_m, z[t], zp[t], LAM_MULT,
                                                   rule["p"], rule["rtol"], DEPTH, DETOUR, GX, GW)
                else:
                    r = probe.column_rule(rho[c], K_P, k_m, z[i] - zp[i], LAM_MULT, rule["p"],
                                          DETOUR, GX, GW)
                if not far:
                    nodes.append(len(r["lam"]))
            print(f"{name:>32} {label:>10} {np.mean(nodes):13.0f} "
                  f"{seconds / len(z) * 1e6:10.1f} {err:10.1e}")
        ratio, same = tested_rule_cost(k_m, rho, offsets, z, zp)
        print(f"{'':>32} default rules tested on the extreme members: {ratio:.2f}x the build "
              f"time of rules tested on the closest alone; same nodes in {same}")
    print("   worst error on the reference tables, one column per pair:")
    for label, rule in rules.items():
        print(f"{label:>43} {reference_tables_error(rule):10.1e}")


def tested_rule_cost(k_m, rho, offsets, z, zp, rounds=3):
    """Build time of the default rules of the near-path columns, tested on the closest,
    farthest, highest and deepest members against the closest alone (interleaved, best
    of `rounds`) -> (ratio, "n of m" columns whose nodes agree)."""
    from quarnel import _near_interface_probe as probe
    from quarnel._near_interface import COLUMN_RTOL, COLUMN_START_P, DEPTH
    from quarnel._numpy_walks_column import tested_members

    near = []
    for c in range(len(rho)):
        lo, hi = offsets[c], offsets[c + 1]
        if not probe.six_point_any(K_P, k_m, rho[c], z[lo:hi].max(), zp[lo:hi].min(), 1e-6,
                                   LAM_MULT, 1, DETOUR, GX[:2], GW[:2])[4]:
            near.append((rho[c], lo + np.array(tested_members(z[lo:hi], zp[lo:hi]))))

    def build(members):
        return [probe.adaptive_column_rule(r, K_P, k_m, z[t[:members]], zp[t[:members]],
                                           LAM_MULT, COLUMN_START_P, COLUMN_RTOL, DEPTH, DETOUR,
                                           GX, GW)["lam"].size for r, t in near]

    best = {1: np.inf, 4: np.inf}
    for _ in range(rounds):
        for members in best:
            (sizes, seconds) = timed(build, members)
            best[members] = min(best[members], seconds)
            if members == 1:
                alone = sizes
    same = sum(a == b for a, b in zip(alone, sizes))
    return best[4] / best[1], f"{same} of {len(near)}"


def sea_columns(n_columns, members, seed):
    """Sea-water-like columns on the near path: rho in (0.05, 3], observers up to 2 above
    the interface, sources within 0.05 below it (columns that reach that high do not take
    the cut-wrap route)."""
    rng = np.random.default_rng(seed)
    rho = rng.uniform(0.05, 3.0, n_columns)
    n = n_columns * members
    offsets = np.arange(n_columns + 1, dtype=np.int64) * members
    z = rng.uniform(0.0, 2.0, n)
    z[offsets[:-1]] = 0.0  # every column has a member on the interface
    return rho, offsets, z, -rng.uniform(0.0, 0.05, n)


def reference_tables_error(rule):
    """Worst norm-wise error over the closed-form pairs and both reference tables."""
    import pathlib

    from quarnel.closed_form import homogeneous_six, normwise_error
    from quarnel._near_interface import DEPTH

    root = pathlib.Path(__file__).resolve().parent.parent / "tests"
    sys.path.insert(0, str(root))
    from reference import HOMOGENEOUS_PAIRS

    groups = []
    rho, z, zp = np.array(HOMOGENEOUS_PAIRS).T
    for k in (1.0, 2.5):
        groups.append((k, k, rho, z, zp, homogeneous_six(k, rho, z - zp)))
    for table in ("reference_six.json", "reference_high_contrast.json"):
        path = root / "data" / table
        if not path.exists():
            continue
        for c in json.loads(path.read_text())["cases"]:
            groups.append((c["k_p"], complex(*c["k_m"]), np.array([c["rho"]]),
                           np.array([c["z"]]), np.array([c["zp"]]),
                           np.array([[complex(*v) for v in c["values"]]])))
    worst = 0.0
    for k_p, k_m, rho, z, zp, want in groups:
        got = accel_columns(k_p, k_m, rho, np.arange(len(rho) + 1), z, zp, LAM_MULT, rule["p"],
                            DETOUR, 0, GX, GW, rule["rtol"], DEPTH)
        worst = max(worst, normwise_error(got, want).max())
    return worst


def accel_columns(*args):
    from quarnel import _near_interface_accel as accel

    return accel.near_interface_six_columns(*args)


def member_sums_against_floor(rounds=60):
    from quarnel import _near_interface_probe as probe

    levels = probe.choose_cpu_level("", **probe.detect_cpu())[1]
    members = 20
    z = np.linspace(0.0, 0.02, members)
    zp = -z[::-1]
    print("1. member sums, one thread, members within 0.04 of the interface (no block skipped),")
    print(f"   at each level this CPU runs ({', '.join(levels)}; in use: {probe.cpu_level}), "
          "against a floor of that level's exp, sin, cos")
    print(f"   and six complex multiply-adds; thread CPU time, best of {rounds} rounds of "
          f"{members} members, levels interleaved")
    print(f"{'rho':>6} {'K':>6} {'level':>9} {'ns/node/member':>15} {'floor':>7} {'ratio':>6} "
          f"{'x ' + levels[-1]:>11}")
    for rho in (0.5, 5.0, 40.0):
        best = {level: [np.inf, np.inf] for level in levels}
        for _ in range(rounds):
            for level in levels:
                K, seconds, _ = probe.time_member_sums(rho, K_P, K_M, 0.0, LAM_MULT, P, DETOUR,
                                                        GX, GW, z, zp, level=level)
                floor, _ = probe.time_limit_loop(K, members, level=level)
                ns = seconds / (members * K) * 1e9
                ns_floor = floor / (members * (K - K % 64)) * 1e9
                best[level] = [min(best[level][0], ns), min(best[level][1], ns_floor)]
        for level in levels:
            ns, ns_floor = best[level]
            print(f"{rho:6.1f} {K:6d} {level:>9} {ns:15.2f} {ns_floor:7.2f} {ns / ns_floor:5.2f}x "
                  f"{best[levels[-1]][0] / ns:10.2f}x")
        if "avx512" in best and "avx2" in best:
            print(f"{'':>13} avx512 over avx2: {best['avx2'][0] / best['avx512'][0]:.2f}x")


def against_point_batch():
    print(f"\n2. column batch (p={P}, Gauss {ORDER}) against the point batch (rtol={POINT_RTOL}, "
          f"Gauss {POINT_ORDER}), one call each, all threads")
    rho, offsets, z, zp = columns(40, 8, seed=1)
    rr = np.repeat(rho, np.diff(offsets))
    reference = six_points(rr, z, zp, rtol=1e-13)
    err_col = np.max(np.abs(six_columns(rho, offsets, z, zp) - reference)) / np.abs(reference).max()
    err_pt = np.max(np.abs(six_points(rr, z, zp) - reference)) / np.abs(reference).max()
    print(f"   accuracy against a tight point-batch reference (rtol 1e-13): column {err_col:.1e}, "
          f"point {err_pt:.1e}")
    rho, offsets, z, zp = columns(64, 4, seed=2)
    rr = np.repeat(rho, np.diff(offsets))
    _, t_point = timed(six_points, rr, z, zp)
    point_per_pair = t_point / len(z)
    print(f"   point batch: {1 / point_per_pair:10.0f} pairs/s")
    print(f"{'members/column':>15} {'columns':>8} {'members/s':>12} {'x point batch':>14}")
    for members in (1, 8, 64, 1024):
        n_columns = max(4, 4096 // members)
        rho, offsets, z, zp = columns(n_columns, members, seed=3)
        _, seconds = timed(six_columns, rho, offsets, z, zp)
        per_member = seconds / len(z)
        print(f"{members:15d} {n_columns:8d} {1 / per_member:12.0f} "
              f"{point_per_pair / per_member:13.1f}x")


def thread_speedup():
    print("\n3. fill-like layout: 2000 columns of 1 to 8 members plus 4 columns of 2000")
    rng = np.random.default_rng(4)
    sizes = np.concatenate([rng.integers(1, 9, 2000), np.full(4, 2000)])
    rng.shuffle(sizes)
    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    n = int(offsets[-1])
    rho = rng.uniform(0.05, 50.0, len(sizes))
    s = rng.uniform(0.0, 2.0, n)
    share = rng.uniform(0.0, 1.0, n)
    z, zp = s * share, -s * (1.0 - share)
    out1, t1 = timed(six_columns, rho, offsets, z, zp, n_threads=1)
    out2, t2 = timed(six_columns, rho, offsets, z, zp, n_threads=2)
    print(f"   {n} members: 1 thread {t1:.2f} s, 2 threads {t2:.2f} s, speed-up {t1 / t2:.2f}x, "
          f"identical results: {np.array_equal(out1, out2)}")


def child_fill(entry):
    import resource

    import quarnel

    rho, offsets, z, zp = columns(10_000, 100, seed=5)
    if entry == "six_pairs":
        shuffle = np.random.default_rng(6).permutation(len(z))
        rho = np.repeat(rho, np.diff(offsets))[shuffle]
        z, zp = z[shuffle], zp[shuffle]
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    if entry == "six_pairs":
        out, seconds = timed(quarnel.six_pairs, K_P, K_M, rho, z, zp, p=P, lam_mult=LAM_MULT,
                             detour=DETOUR, order=ORDER)
    else:
        out, seconds = timed(six_columns, rho, offsets, z, zp)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps(dict(before=before, after=after, result=out.nbytes, seconds=seconds,
                          members=len(z))))


def peak_memory():
    mib = 2.0**20
    print("\n4. fill of 10^6 members in 10^4 columns: peak resident size (inputs included "
          "before the call)")
    for entry in ("compiled column batch", "six_pairs"):
        run = subprocess.run([sys.executable, __file__, "--child-fill", entry.split()[-1]],
                             check=True, capture_output=True, text=True, env=dict(os.environ))
        r = json.loads(run.stdout)
        growth = r["after"] - r["before"]
        print(f"   {entry}: {r['seconds']:.1f} s, peak {r['after'] / mib:.0f} MiB (before "
              f"{r['before'] / mib:.0f} MiB), growth {growth / mib:.0f} MiB for a result of "
              f"{r['result'] / mib:.0f} MiB: {growth / r['result']:.2f}x the result")


def best_of(rounds, fn, *args, **kw):
    best = math.inf
    for _ in range(rounds):
        out, seconds = timed(fn, *args, **kw)
        best = min(best, seconds)
    return out, best


def routes_of_six_pairs():
    import quarnel
    from quarnel import _column_plan as plan
    from quarnel import _engine as engine
    from quarnel import _near_interface as ni

    print("\n5. six_pairs against six_point and the column rule alone, one thread, ms per call "
          "(best of 3)")
    cases = [  # k_m, rho k, h/rho, members
        (3 - 0.5j, 1e3, 0.3, 1), (3 - 0.5j, 1e3, 0.5, 1), (3 - 0.5j, 1e3, 1.0, 1),
        (1.0, 1e3, 0.5, 1), (3 - 0.5j, 1e4, 0.0, 1), (1.0001, 1e4, 0.5, 8),
        (1 - 1e-6j, 1e4, 0.5, 8), (1.0001, 1e4, 0.5, 64), (3 - 0.5j, 1e4, 0.0, 64),
        (3 - 0.5j, 30.0, 0.5, 64),
    ]
    print(f"{'k_m':>10} {'rho k':>6} {'h/rho':>5} {'pairs':>5} {'six_point':>10} {'six_pairs':>10} "
          f"{'rule alone':>11} {'pairs/point':>11} {'rule/point':>10} {'route':>6} "
          f"{'rows':>10}")
    for k_m, rho_k, height, members in cases:
        rho = np.full(members, rho_k / max(1.0, abs(k_m)))
        # On the interface the members spread to 0.01 rho, so that no two pairs are equal.
        h = np.linspace(1.0, 1.2, members) * height if height else np.linspace(0, 0.01, members)
        h = h * rho[0]
        share = np.linspace(0.3, 0.7, members)
        z, zp = h * share, -h * (1.0 - share)
        point, t_point = best_of(3, quarnel.six_point, K_P, k_m, rho, z, zp)
        pairs, t_pairs = best_of(3, quarnel.six_pairs, K_P, k_m, rho, z, zp, n_threads=1)
        s = plan.column_settings(K_P, k_m, None, ni.LAM_MULT, ni.COLUMN_DETOUR, ni.ORDER, 1)
        layout = plan.group_columns(rho)
        by_point = bool(plan.column_routes(s, layout, z, zp).by_point[0])
        t_rule = math.nan
        if not engine.column_rule_size(K_P, k_m, layout.rho, layout.offsets, z, zp, s.lam_mult,
                                       s.p, s.detour, s.order, s.rtol)[0] > 2e6:
            _, t_rule = best_of(3, quarnel.six_columns, K_P, k_m, layout.rho, layout.offsets, z,
                                zp, n_threads=1)
        same = "six_point" if np.array_equal(pairs, point) else "own"
        print(f"{str(k_m):>10} {rho_k:6.0e} {height:5.1f} {members:5d} {t_point * 1e3:10.2f} "
              f"{t_pairs * 1e3:10.2f} {t_rule * 1e3:11.2f} {t_pairs / t_point:10.2f}x "
              f"{t_rule / t_point:9.1f}x {'point' if by_point else 'rule':>6} {same:>10}")

    # The deep table's second source (result 1e-79) under 15 higher observers: its rule is
    # refused; the two usual columns beside it keep theirs.
    rho_deep, z_deep, zp_deep, k_m = 328.9473684210526, 0.0, -328.9473684210526, 3 - 0.5j
    rng = np.random.default_rng(1)
    usual = np.repeat([0.5 * rho_deep, 2.0 * rho_deep], 20)
    rho = np.r_[usual[:20], [rho_deep] * 16, usual[20:]]
    z = np.r_[rng.uniform(0.0, 0.1, 20) * usual[:20], z_deep, np.linspace(0.05, 1.0, 15),
              rng.uniform(0.0, 0.1, 20) * usual[20:]]
    zp = np.r_[-rng.uniform(0.0, 0.1, 20) * usual[:20], [zp_deep] * 16,
               -rng.uniform(0.0, 0.1, 20) * usual[20:]]
    seen = []
    point_batch = engine.six_batch
    engine.six_batch = lambda *a: seen.append(len(a[2])) or point_batch(*a)
    try:
        _, t_pairs = timed(quarnel.six_pairs, K_P, k_m, rho, z, zp, n_threads=1)
    finally:
        engine.six_batch = point_batch
    _, t_point = timed(quarnel.six_point, K_P, k_m, rho, z, zp)
    print(f"   a refused deep column of 16 beside two usual columns of 20: {sum(seen)} of "
          f"{len(rho)} pairs went to the point batch; six_pairs {t_pairs * 1e3:.1f} ms, "
          f"six_point on all {t_point * 1e3:.1f} ms")


def main():
    if "--child-fill" in sys.argv:
        child_fill(sys.argv[sys.argv.index("--child-fill") + 1])
        return
    if "--routes" in sys.argv:
        routes_of_six_pairs()
        return
    if "--member-sums" not in sys.argv:
        fixed_against_default()
        if "--rules" in sys.argv:
            return
    member_sums_against_floor()
    if "--member-sums" in sys.argv:
        return
    against_point_batch()
    thread_speedup()
    peak_memory()
    routes_of_six_pairs()


if __name__ == "__main__":
    main()
