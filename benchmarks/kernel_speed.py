"""Kernel evaluations before and after a change, side by side in one run. Prints, never asserts.

    python benchmarks/kernel_speed.py [--before REF] [--after REF] [--pairs N] [--repeat R]
                                      [--rounds K]

"before" is a build of the commit REF (default e4dccc0, the last commit that evaluated the
kernel one node at a time with scalar libm calls), made once with CMake in a directory under
the system's temporary directory and reused by later runs (CMake and pybind11 needed:
`pip install pybind11`). "after" is the quarnel this interpreter imports, unless --after names
a commit to build the same way. Run it from a regular install: an editable install's import
hook would shadow the "before" build, and the script stops rather than time one build twice.

Every figure comes from a child process on one thread (OMP_NUM_THREADS=1) pinned to one CPU
level (QUARNEL_CPU), in thread CPU time, best of R runs; the before and after children of a
level alternate, K rounds each (default 2), and each time is the best over them. Rows:

- ns per kernel evaluation: the point batch's time per pair over its evaluations per pair;
- evaluations per pair, counted by the test-support build on a sample of the mix;
- us per point-batch pair: the usual mix of benchmarks/point_batch.py at rtol 1e-10;
- us per pair on the real-axis path: the same pairs, each by the head, middle and rays
  (the test-support module's six_point_one), whatever route the batch would choose, so that
  the kernel's speed shows apart from the routes' choice;
- us per column rule: the default error-controlled rule (rtol 1e-10 from one panel per piece),
  built for each column of that mix's layout through the test-support module;
- xsf Hankel calls per real-axis pair, per column rule and per far pair, counted by the
  test-support build behind its Hankel pointers ("-" for a build that cannot count them);
- us per member, columns of 1, 8, 64 and 1024 members (the column batch's defaults);
- us per far pair: the point batch on pairs that take the cut-wrap route (rho k = 1000);
- the floor: that level's libmvec exp, sin and cos, once each per evaluation (the kernel's
  complex exponential), timed in a bare loop together with six complex multiply-adds.

Last, per level and reference table (tests/data), the largest norm-wise difference between
before and after through both batches at their defaults, over the pairs both serve (the
tables of high pairs and deep sources show how far off the build before their routes was).
"""

import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
BEFORE = "e4dccc0"
RTOL = 1e-10
COLUMN_SIZES = (1, 8, 64, 1024)
FAR_RHO_K = 1000.0


def build(ref):
    """A CMake build of commit `ref` under the temporary directory -> a path for PYTHONPATH."""
    import pybind11

    sha = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--verify", f"{ref}^{{commit}}"],
                         check=True, capture_output=True, text=True).stdout.strip()
    home = pathlib.Path(tempfile.gettempdir()) / f"quarnel-bench-{sha[:12]}"
    site = home / "site"
    if (site / "quarnel" / ".complete").exists():
        return site, sha
    shutil.rmtree(home, ignore_errors=True)
    src, out = home / "src", home / "build"
    src.mkdir(parents=True)
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", sha], check=True,
                             capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", str(src)], input=archive, check=True)
    print(f"building {ref} ({sha[:12]}) in {home} ...", file=sys.stderr, flush=True)
    subprocess.run(["cmake", "-S", str(src), "-B", str(out), "-DCMAKE_BUILD_TYPE=Release",
                    f"-Dpybind11_DIR={pybind11.get_cmake_dir()}",
                    f"-DPython_EXECUTABLE={sys.executable}"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(out), "-j", "2"], check=True, capture_output=True)
    shutil.copytree(src / "src" / "quarnel", site / "quarnel")
    for module in out.rglob("_near_interface_*.so"):
        shutil.copy2(module, site / "quarnel")
    (site / "quarnel" / ".complete").touch()
    return site, sha


def best(fn, repeat):
    """Best thread CPU time of `repeat` calls (the machine is shared)."""
    seconds = float("inf")
    for _ in range(repeat):
        t0 = time.thread_time()
        fn()
        seconds = min(seconds, time.thread_time() - t0)
    return seconds


def measure(args):
    """Runs in a child: one code version at one level, one thread. JSON on stdout."""
    sys.path.insert(0, str(HERE))
    from column_batch import columns
    from far_pairs import heights
    from point_batch import K_M, K_P, mix

    from quarnel import _near_interface as ni
    from quarnel import _near_interface_accel as accel
    from quarnel import _near_interface_probe as probe

    # An editable install's import hook wins over PYTHONPATH: the "before" child would then
    # time the installed build and the table would show two copies of one build.
    if args.site is not None and not pathlib.Path(accel.__file__).resolve().is_relative_to(
            pathlib.Path(args.site).resolve()):
        sys.exit(f"the child imported {accel.__file__}, not the build under {args.site}: "
                 "an editable install shadows it; run from a regular install of quarnel")
    gx, gw = ni.gauss_rule(ni.ORDER)
    settings = (ni.LAM_MULT, ni.DEPTH, ni.DETOUR)
    rho, z, zp = mix(args.pairs)
    r = {"level": accel.cpu_level}

    def point_batch(rho, z, zp):
        return accel.near_interface_six_batch(K_P, K_M, rho, z, zp, RTOL, *settings, gx, gw)

    r["us_pair"] = 1e6 * best(lambda: point_batch(rho, z, zp), args.repeat) / args.pairs
    sample = min(args.pairs, 100)

    def real_axis_path():
        for i in range(sample):
            probe.six_point_one(K_P, K_M, rho[i], z[i], zp[i], RTOL, *settings, gx, gw)

    r["us_pair_axis"] = 1e6 * best(real_axis_path, args.repeat) / sample
    calls = [probe.six_point_any(K_P, K_M, rho[i], z[i], zp[i], RTOL, *settings, gx, gw)[2]
             for i in range(sample)]
    r["evals_pair"] = float(np.mean(calls))
    r["ns_eval"] = 1e3 * r["us_pair"] / r["evals_pair"]

    def column_batch(layout):
        c_rho, offsets, c_z, c_zp = layout
        return accel.near_interface_six_columns(
            K_P, K_M, c_rho, offsets, c_z, c_zp, ni.LAM_MULT, ni.COLUMN_START_P,
            ni.COLUMN_DETOUR, 1, gx, gw, ni.COLUMN_RTOL, ni.DEPTH)

    c_rho, _, c_z, c_zp = columns(max(8, args.pairs // 8), 1, seed=3)

    def rules():
        for i in range(len(c_rho)):
            probe.adaptive_column_rule(c_rho[i], K_P, K_M, c_z[i], c_zp[i], ni.LAM_MULT,
                                       ni.COLUMN_START_P, ni.COLUMN_RTOL, ni.DEPTH,
                                       ni.COLUMN_DETOUR, gx, gw)

    r["us_rule"] = 1e6 * best(rules, args.repeat) / len(c_rho)
    # xsf's Hankel calls, where the build can count them (builds before the count: NaN).
    counting = getattr(probe, "count_xsf_hankel", None)
    for key, work, n in (("xsf_pair_axis", real_axis_path, sample), ("xsf_rule", rules, len(c_rho))):
        r[key] = float("nan")
        if counting:
            counting(True)
            work()
            r[key] = counting(False) / n
    for members in COLUMN_SIZES:
        layout = columns(max(4, 4 * args.pairs // members // 8), members, seed=3)
        seconds = best(lambda: column_batch(layout), args.repeat)
        r[f"us_member_{members}"] = 1e6 * seconds / len(layout[2])

    f_z, f_zp = heights(max(8, args.pairs // 8))
    f_rho = np.full(len(f_z), FAR_RHO_K / max(K_P, abs(K_M)))
    r["us_far_pair"] = 1e6 * best(lambda: point_batch(f_rho, f_z, f_zp), args.repeat) / len(f_z)
    r["xsf_far_pair"] = float("nan")
    if counting:
        counting(True)
        for i in range(len(f_z)):
            probe.six_point_far(K_P, K_M, f_rho[i], f_z[i], f_zp[i], RTOL, ni.DEPTH, gx, gw)
        r["xsf_far_pair"] = counting(False) / len(f_z)
    seconds, _ = probe.time_limit_loop(64 * 64, 50, accel.cpu_level)
    r["ns_floor"] = 1e9 * seconds / (64 * 64 * 50)
    r["tables"] = {name: [[v.real, v.imag] for v in out.ravel()]
                   for name, out in reference_results(ni, accel).items()}
    print(json.dumps(r))


def reference_results(ni, accel):
    """Both batches at their defaults over the pairs of each reference table; a row of
    NaN where a build refuses the pair (pairs that builds before the far and saddle routes
    could not serve, columns whose rule would pass the memory budget)."""
    gx, gw = ni.gauss_rule(ni.ORDER)
    out = {}
    for table in sorted((ROOT / "tests" / "data").glob("reference_*.json")):
        for c in json.loads(table.read_text())["cases"]:
            k_m = complex(*c["k_m"])
            rho, z, zp = (np.array([c[key]]) for key in ("rho", "z", "zp"))
            batches = {
                "point": lambda: accel.near_interface_six_batch(
                    c["k_p"], k_m, rho, z, zp, ni.RTOL, ni.LAM_MULT, ni.DEPTH, ni.DETOUR, gx,
                    gw),
                "column": lambda: accel.near_interface_six_columns(
                    c["k_p"], k_m, rho, np.array([0, 1]), z, zp, ni.LAM_MULT,
                    ni.COLUMN_START_P, ni.COLUMN_DETOUR, 1, gx, gw, ni.COLUMN_RTOL, ni.DEPTH)}
            for name, batch in batches.items():
                try:
                    row = batch()
                except (RuntimeError, MemoryError):
                    row = np.full((1, 6), complex(np.nan, np.nan))
                out.setdefault(f"{name} batch, {table.stem}", []).append(row)
    return {k: np.concatenate(v) for k, v in out.items()}


ROWS = [
    ("ns per kernel evaluation", "ns_eval", "{:.0f}"),
    ("evaluations per pair", "evals_pair", "{:.0f}"),
    ("us per point-batch pair", "us_pair", "{:.1f}"),
    ("us per pair, real-axis path", "us_pair_axis", "{:.1f}"),
    ("us per column rule", "us_rule", "{:.1f}"),
    ("xsf Hankel calls per real-axis pair", "xsf_pair_axis", "{:.0f}"),
    ("xsf Hankel calls per column rule", "xsf_rule", "{:.0f}"),
] + [(f"us per member, {m}-member columns", f"us_member_{m}", "{:.2f}") for m in COLUMN_SIZES] + [
    ("us per far pair", "us_far_pair", "{:.1f}"),
    ("xsf Hankel calls per far pair", "xsf_far_pair", "{:.0f}"),
]


# Figures that are times (the best of the rounds counts); the rest are the same every round.
timed = {"ns_eval", "us_pair", "us_pair_axis", "us_rule", "us_far_pair", "ns_floor"} | {
    f"us_member_{m}" for m in COLUMN_SIZES}


def child(site, level, args):
    env = dict(os.environ, OMP_NUM_THREADS="1", QUARNEL_CPU=level)
    if site is not None:
        env["PYTHONPATH"] = os.pathsep.join([str(site), env.get("PYTHONPATH", "")])
    cmd = [sys.executable, __file__, "--child", "--pairs", str(args.pairs),
           "--repeat", str(args.repeat)] + (["--site", str(site)] if site is not None else [])
    done = subprocess.run(cmd, env=env, capture_output=True, text=True,
                          cwd=tempfile.gettempdir())
    if done.returncode != 0:
        sys.exit(done.stderr.strip().splitlines()[-1] if done.stderr.strip() else
                 f"a child failed with exit status {done.returncode}")
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", default=BEFORE)
    parser.add_argument("--after", default=None, help="a commit; default: the installed quarnel")
    parser.add_argument("--pairs", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=2,
                        help="before/after children per level, alternating")
    parser.add_argument("--levels", default=None, help="comma-separated; default: all this CPU runs")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--site", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        measure(args)
        return

    from quarnel import _near_interface_accel as accel

    before_site, before_sha = build(args.before)
    after_site, after_sha = build(args.after) if args.after else (None, "installed")
    levels = args.levels.split(",") if args.levels else list(accel.cpu_levels)
    print(f"before: {args.before} ({before_sha[:12]}); after: {args.after or 'installed'} "
          f"({after_sha[:12] if args.after else accel.__file__})")
    print(f"one thread, thread CPU time, best of {args.repeat}; point mix of {args.pairs} pairs "
          f"(k_p = 1, k_m = 3 - 0.5j, rtol {RTOL:g}); column batch at its defaults")
    for level in levels:
        # Rounds alternate the two builds, and each figure is the best over its rounds, so
        # that a change of load on the shared machine does not fall on one side only.
        runs = {"before": [], "after": []}
        for _ in range(args.rounds):
            runs["before"].append(child(before_site, level, args))
            runs["after"].append(child(after_site, level, args))
        before, after = ({key: (min(r[key] for r in rs) if key in timed else rs[0][key])
                          for key in rs[0]} for rs in (runs["before"], runs["after"]))
        print(f"\nlevel {level}")
        print(f"{'':36} {'before':>10} {'after':>10} {'gain':>7}")
        for label, key, fmt in ROWS:
            gain = before[key] / after[key]
            figures = [fmt.format(v) if np.isfinite(v) else "-" for v in (before[key], after[key])]
            print(f"{label:36} {figures[0]:>10} {figures[1]:>10} "
                  + (f"{gain:6.2f}x" if np.isfinite(gain) else f"{'-':>7}"))
        floor = after["ns_floor"]
        print(f"{'floor: exp, sin, cos per evaluation':36} {floor:>10.1f} ns   "
              f"(after: {after['ns_eval'] / floor:.1f}x the floor)")
        for name in before["tables"]:
            b = np.array(before["tables"][name]) @ [1, 1j]
            a = np.array(after["tables"][name]) @ [1, 1j]
            b, a = b.reshape(-1, 6), a.reshape(-1, 6)
            both = np.isfinite(a).all(axis=1) & np.isfinite(b).all(axis=1)
            # rows that underflow to 0 in both builds are the same
            size = np.maximum(np.abs(a), np.abs(b))[both].max(axis=1)
            change = np.abs(a - b)[both].max(axis=1)
            diff = np.divide(change, size, out=np.zeros_like(change), where=size > 0)
            print(f"{name:42} largest norm-wise change {diff.max(initial=0.0):.1e} over the "
                  f"{both.sum()} of {len(b)} pairs both serve")


if __name__ == "__main__":
    main()
