"""Column batch throughput, against its vector-math floor and the point batch.
Prints, never asserts.

    python benchmarks/column_batch.py [--rules | --member-sums | --routes]
    python benchmarks/column_batch.py --fit N [--seed S] [--save FILE] | --refit FILE,...

With --rules only section 0 runs, with --member-sums only section 1, with --routes only
section 5, with --fit or --refit only section 6. Sections 0 and 2 to 6 run at the level
chosen at import (QUARNEL_CPU pins one); run sections 5 and 6 under OMP_NUM_THREADS=1 (the
point batch takes OpenMP's thread count).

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
6. The cost model's constants (--fit N): N random columns (1, 2, 8, 64 or 512 members, rho k
   0.1 to 1e7, heights 0 to 30 rho, eight media from lossy to plasmonic), each timed both
   ways on one thread, best of two: its rule as a fill runs it and on its witnesses alone
   (the same rule), and the point batch; the constants fitted to them beside those in
   _column_plan, and for both the worst and the total cost of the pick against the cheaper
   way. --save keeps the timings; --refit fits again from saved ones without timing.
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
                    t = lo + np.array(tested_members(z[lo:hi], zp[lo:hi], k_m))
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
            near.append((rho[c], lo + np.array(tested_members(z[lo:hi], zp[lo:hi], k_m))))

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


# The media of the sample of section 6: lossy, lossless denser and rarer, nearly equal
# (lossless and lossy), sea-water-like and plasmonic.
FIT_MEDIA = (3 - 0.5j, 2.0, 0.5, 1.0001, 1 - 1e-6j, 300 - 300j, complex(np.sqrt(-10 - 1j)), 1.0)
FIT_MEMBERS = (1, 2, 8, 64, 512)


def fit_sample(n_columns, seed):
    """Random columns for section 6: (k_m, rho, z, zp) with rho k log-uniform in 0.1 to 1e7,
    heights 0 (a fifth of them) or log-uniform 1e-3 to 30 rho, each member within 0.8 to 1.2
    of its column's height (on the interface: the others up to 0.01 rho from it, so that no
    two pairs are equal) and split at random between observer and source."""
    rng = np.random.default_rng(seed)
    for _ in range(n_columns):
        k_m = FIT_MEDIA[rng.integers(len(FIT_MEDIA))]
        members = int(rng.choice(FIT_MEMBERS))
        rho = 10.0 ** rng.uniform(-1.0, 7.0) / max(1.0, abs(k_m))
        if rng.uniform() < 0.2:  # on the interface, the others up to 0.01 rho from it
            h = rho * np.r_[0.0, rng.uniform(0.0, 0.01, members - 1)]
        else:
            h = rho * 10.0 ** rng.uniform(-3.0, np.log10(30.0)) * rng.uniform(0.8, 1.2, members)
        share = rng.uniform(0.0, 1.0, members)
        yield k_m, np.full(members, rho), h * share, -h * (1.0 - share)


def fit_features(s, rho, z, zp):
    """What the cost model sees of one column -> dict."""
    from quarnel import _column_plan as plan
    from quarnel import _engine as engine

    offsets = np.array([0, len(z)], dtype=np.int64)
    bound = engine.column_rule_size(s.k_p, s.k_m, rho[:1], offsets, z, zp, s.lam_mult, s.p,
                                    s.detour, s.order, s.rtol)[0]
    size = engine.column_rule_size(s.k_p, s.k_m, rho[:1], offsets, z, zp, s.lam_mult, s.p,
                                   s.detour, s.order)[0]
    far, route = engine.planned_routes(s.k_p, s.k_m, rho[:1], offsets, z, zp)
    old = plan.column_routes(s, plan.group_columns(rho), z, zp)
    return dict(bound=float(bound), size=float(plan.rule_nodes(far, size, bound)[0]),
                far=bool(far[0]),
                routes=np.bincount(route, minlength=3).tolist(),
                rho_k=float(rho[0] * max(s.k_p, abs(s.k_m))), members=len(z),
                old_rule=float(old.column_ns[0]), old_point=float(old.point_ns[0]))


def measure_column(k_m, rho, z, zp, rounds=2):
    """One column both ways, one thread, best of `rounds` -> features with the rule's time
    (`rule`, as a fill runs it: a column not shown goes by point), the time of its rule on
    its witnesses alone (`build`, the same rule: it follows them), its kept nodes and the
    point batch's time (`point`), in ns; None where the rule would pass its budget."""
    from quarnel import _column_plan as plan
    from quarnel import _engine as engine
    from quarnel import _near_interface as ni

    s = plan.column_settings(K_P, k_m, None, ni.LAM_MULT, ni.COLUMN_DETOUR, ni.ORDER, 1)
    f = fit_features(s, rho, z, zp)
    if f["bound"] > engine.COLUMN_RULE_MAX_NODES:
        return None
    w = plan.column_witnesses(z, zp)
    offsets = np.array([0, len(z)], dtype=np.int64)
    _, f["rule"] = best_of(rounds, plan.run_task, s, rho[:1], offsets, z, zp, 0)
    _, f["build"] = best_of(rounds, plan.run_task, s, rho[:1],
                            np.array([0, len(w)], dtype=np.int64), z[w], zp[w], 0)
    _, f["point"] = best_of(rounds, plan.pairs_by_point, s, rho, z, zp)
    f["witnesses"] = len(w)
    for key in ("rule", "build", "point"):
        f[key] *= 1e9
    return f


def fit_cost_model():
    """Section 6: columns of a random sample timed both ways, the cost model fitted to them
    and the pick of each model's constants against the cheaper way."""
    if "--refit" in sys.argv:
        files = sys.argv[sys.argv.index("--refit") + 1].split(",")
        rows = [r for name in files for r in json.loads(open(name).read())]
        print(f"6. {len(rows)} columns timed both ways, from {', '.join(files)}")
        report_fit(rows)
        return
    n = int(sys.argv[sys.argv.index("--fit") + 1])
    seed = int(sys.argv[sys.argv.index("--seed") + 1]) if "--seed" in sys.argv else 0
    out = sys.argv[sys.argv.index("--save") + 1] if "--save" in sys.argv else None
    rows, forced = [], 0
    for i, (k_m, rho, z, zp) in enumerate(fit_sample(n, seed)):
        f = measure_column(k_m, rho, z, zp)
        if f is None:
            forced += 1
            continue
        f["k_m"] = [k_m.real, k_m.imag] if isinstance(k_m, complex) else [k_m, 0.0]
        rows.append(f)
        print(f"   {i:4d} k_m {complex(k_m):.4g} rho k {f['rho_k']:8.2e} n {f['members']:3d} "
              f"far {int(f['far'])} routes {f['routes']} size {f['size']:8.0f} rule "
              f"{f['rule'] / 1e6:9.3f} ms build {f['build'] / 1e6:9.3f} point "
              f"{f['point'] / 1e6:9.3f} ms", flush=True)
    if out:
        with open(out, "w") as fh:
            json.dump(rows, fh)
    print(f"\n6. {len(rows)} random columns timed both ways (seed {seed}), {forced} past the "
          "rule's budget (by point whatever the cost)")
    report_fit(rows)


def fitted_constants(rows):
    """The cost model's constants from timed columns: a rule's ns per node it is weighed
    by (a real-axis rule's size at p = 0, a far rule's own) to build and per node and member
    (medians of build / nodes and of the rest over the members beyond the witnesses,
    columns of 8 and more), real-axis and far rules apart; a point's ns by its route (medians over columns that take one route only), on
    the real axis its fixed part from the columns below rho k = 100 and its part per
    coarse node from those above."""
    c = {}
    for far in (False, True):
        rs = [r for r in rows if r["far"] == far]
        c["far_rule" if far else "rule"] = np.median([r["build"] / r["size"] for r in rs])
        c["far_member" if far else "member"] = np.median(
            [(r["rule"] - r["build"]) / (r["members"] - r["witnesses"]) / r["size"]
             for r in rs if r["members"] >= 8])

    def per_pair(route, keep=lambda r: True):
        return [r["point"] / r["members"] for r in rows
                if r["routes"][route] == r["members"] and keep(r)]

    c["point_far"], c["point_path"] = np.median(per_pair(0)), np.median(per_pair(1))
    c["point"] = np.median(per_pair(2, lambda r: r["rho_k"] < 100.0))
    c["point_per_coarse_node"] = np.median(
        [(r["point"] / r["members"] - c["point"]) / r["size"] for r in rows
         if r["routes"][2] == r["members"] and r["rho_k"] >= 100.0])
    return c


def modelled_picks(rows, c):
    """Whether each column takes its rule under constants `c` (as column_routes weighs)."""
    picks = []
    for r in rows:
        far = "far_" if r["far"] else ""
        rule = r["size"] * (c[far + "rule"] + c[far + "member"] * r["members"])
        n_far, n_path, n_real = r["routes"]
        point = (c["point_far"] * n_far + c["point_path"] * n_path
                 + n_real * (c["point"] + c["point_per_coarse_node"] * r["size"]))
        picks.append(rule <= point)
    return np.array(picks)


def report_fit(rows):
    """Each model's pick against the cheaper way: worst and total cost ratio."""
    from quarnel import _column_plan as plan

    rule = np.array([r["rule"] for r in rows])
    point = np.array([r["point"] for r in rows])
    cheaper = np.minimum(rule, point)
    fitted = fitted_constants(rows)
    installed = dict(rule=plan.TESTED_RULE_NS_PER_NODE, member=plan.TESTED_MEMBER_NS_PER_NODE,
                     far_rule=plan.FAR_RULE_NS_PER_NODE, far_member=plan.FAR_MEMBER_NS_PER_NODE,
                     point_far=plan.POINT_FAR_NS, point_path=plan.POINT_PATH_NS,
                     point=plan.POINT_NS, point_per_coarse_node=plan.POINT_NS_PER_COARSE_NODE)
    print("   constants (ns)   " + " ".join(f"{k:>12}" for k in fitted))
    print("   fitted here      " + " ".join(f"{v:12.4g}" for v in fitted.values()))
    print("   in _column_plan  " + " ".join(f"{installed[k]:12.4g}" for k in fitted))
    lone = np.array([r["members"] == 1 for r in rows])
    picks = {"as six_pairs picks": np.array([r["old_rule"] <= r["old_point"] for r in rows]),
             "fitted here": modelled_picks(rows, fitted)}
    for name, pick in picks.items():
        cost = np.where(pick, rule, point)
        ratio = cost / cheaper
        worst = int(np.argmax(ratio))
        w = rows[worst]
        print(f"   {name:>18}: worst {ratio.max():.2f}x the cheaper way (k_m "
              f"{complex(*w['k_m']):.4g}, rho k {w['rho_k']:.2g}, {w['members']} members, "
              f"routes {w['routes']}), {int((ratio > 1.5).sum())} columns above 1.5x, "
              f"lone pairs worst {ratio[lone].max():.2f}x; all columns {cost.sum() / cheaper.sum():.3f}x")


def main():
    if "--child-fill" in sys.argv:
        child_fill(sys.argv[sys.argv.index("--child-fill") + 1])
        return
    if "--routes" in sys.argv:
        routes_of_six_pairs()
        return
    if "--fit" in sys.argv or "--refit" in sys.argv:
        fit_cost_model()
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
