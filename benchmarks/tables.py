"""Interpolation tables against the exact batches, side by side in one run.

For each case (media, rtol) over a box of 10 x 1 x 1 wavelengths of the upper medium:
the table's build time and size, its pairs per second on 1 and 2 threads, and its worst
norm-wise error over random pairs against the point batch at rtol 1e-12; beside it the
pairs per second of six_point (this build, and the build given by --before, e.g. the
commit before the tables) and of six_pairs on the same pairs.

    python benchmarks/tables.py [--before /tmp/base/.venv/bin/python] [--pairs 100000]
        [--rate-pairs 1000000] [--exact-pairs 200] [--case contrast-1e-8 ...]
        [--wavelengths 10]   (a box of W x W/10 x W/10 wavelengths)
        [--tables DIR]       (keep each case's table in DIR/<case>.npz and reuse it:
                              build s is then the build time recorded in the file)
        [--against DIR]      (tables of an earlier build kept by its --tables DIR:
                              each measured on the same pairs in a row of its own)

build s is the build's wall time, cpu s the CPU seconds it took (all threads; on a
shared machine the fairer of the two); terms: the Chebyshev terms a cell keeps on average
(of n^3).
"""

from __future__ import annotations

import argparse
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import quarnel
from quarnel.closed_form import normwise_error

K_P = 1.0
WAVELENGTH = 2 * math.pi / K_P
BOX = {"rho_max": 10 * WAVELENGTH, "z_max": WAVELENGTH, "zp_min": -WAVELENGTH}
MEDIA = {"contrast": 3 - 0.5j, "wet-ground": quarnel.k_medium(K_P, 20 - 2j)}
CASES = {f"{m}-{r}": (m, float(r)) for m in MEDIA for r in ("1e-8", "1e-10")}

BEFORE_SNIPPET = """
import sys, time, numpy as np, quarnel
k_m = complex(sys.argv[2]); x = np.load(sys.argv[1])
quarnel.six_point(1.0, k_m, *x[:, :4])
t = time.perf_counter(); quarnel.six_point(1.0, k_m, *x); dt = time.perf_counter() - t
print(x.shape[1] / dt)
"""


def random_pairs(n: int, seed: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    return (rng.uniform(0, BOX["rho_max"], n), rng.uniform(0, BOX["z_max"], n),
            rng.uniform(BOX["zp_min"], 0, n))


def best_rate(fn, n: int, rounds: int = 2) -> float:
    best = math.inf
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return n / best


def before_rate(python: str, k_m: complex, x: np.ndarray) -> float:
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "pairs.npy")
        np.save(path, np.asarray(x))
        done = subprocess.run([python, "-c", BEFORE_SNIPPET, path, repr(k_m)],
                              capture_output=True, text=True, timeout=3600, cwd=folder)
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return float(done.stdout.split()[-1])


_TRUTH: dict[str, np.ndarray] = {}


def truth(media: str, box: str, rho, z, zp, folder: str | None) -> np.ndarray:
    """The point batch at rtol 1e-12 on the accuracy pairs: the same pairs for both
    tolerances of a medium, so computed once (and kept in --tables DIR)."""
    key = f"truth-{media}-{box}-{len(rho)}"
    path = os.path.join(folder, key + ".npy") if folder else None
    if key not in _TRUTH:
        if path and os.path.exists(path):
            _TRUTH[key] = np.load(path)
        else:
            _TRUTH[key] = quarnel.six_point(K_P, MEDIA[media], rho, z, zp, rtol=1e-12)
            if path:
                np.save(path, _TRUTH[key])
    return _TRUTH[key]


def run_case(name: str, args) -> list[dict]:
    media, rtol = CASES[name]
    k_m = MEDIA[media]
    box = "x".join(f"{v:.6g}" for v in BOX.values())
    saved = os.path.join(args.tables, f"{name}-{box}.npz") if args.tables else None
    build_cpu = math.nan  # CPU seconds of this process's build (a loaded table: unknown)
    if saved and os.path.exists(saved):
        table = quarnel.Table.load(saved)
    else:
        started = time.process_time()
        table = quarnel.Table(K_P, k_m, rtol=rtol, **BOX, progress=args.progress)
        build_cpu = time.process_time() - started
        if saved:
            table.save(saved)
    rows = [dict(name=name, build_cpu=build_cpu, **table_figures(table, media, box, args))]
    earlier = os.path.join(args.against, f"{name}-{box}.npz") if args.against else None
    if earlier and os.path.exists(earlier):
        rows.append(dict(name=f"{name} (against)", build_cpu=math.nan,
                         **table_figures(quarnel.Table.load(earlier), media, box, args)))
    # The exact batches on the same pairs (a few: each costs about a millisecond).
    rho, z, zp = random_pairs(args.rate_pairs, seed=1)
    m = args.exact_pairs
    x = np.stack([rho[:m], z[:m], zp[:m]])
    exact = {"point_now": best_rate(lambda: quarnel.six_point(K_P, k_m, *x), m, rounds=1),
             "pairs_now": best_rate(lambda: quarnel.six_pairs(K_P, k_m, *x), m, rounds=1),
             "point_before": before_rate(args.before, k_m, x) if args.before else math.nan}
    return [dict(row, **exact) for row in rows]


def table_figures(table: quarnel.Table, media: str, box: str, args) -> dict:
    """Size, rates on 1 and 2 threads, and the worst error over the accuracy pairs."""
    rho, z, zp = random_pairs(args.rate_pairs, seed=1)
    table(rho[:1000], z[:1000], zp[:1000])
    rates = {nt: best_rate(lambda nt=nt: table(rho, z, zp, n_threads=nt), len(rho))
             for nt in (1, 2)}
    exact_share = table.exact_rows / len(rho)
    # Accuracy on other random pairs against the point batch at rtol 1e-12.
    rho, z, zp = random_pairs(args.pairs, seed=2)
    want = truth(media, box, rho, z, zp, args.tables)
    worst = float(normwise_error(table(rho, z, zp), want).max())
    # Terms per cell: all order^3 in tables that kept node values.
    kept = getattr(table, "terms", None)
    terms = len(kept) / max(1, table.cells) if kept is not None else table.order ** 3
    return {"build_s": table.build_seconds, "MiB": table.nbytes / 2**20, "cells": table.cells,
            "order": table.order, "terms": terms, "rate1": rates[1], "rate2": rates[2],
            "exact_share": exact_share, "verified": table.verified_error, "worst": worst}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", help="python of the build to compare six_point with")
    parser.add_argument("--pairs", type=int, default=100_000,
                        help="random pairs for the worst error (default %(default)s)")
    parser.add_argument("--rate-pairs", type=int, default=1_000_000,
                        help="random pairs for the table's rate (default %(default)s)")
    parser.add_argument("--exact-pairs", type=int, default=200,
                        help="pairs for the exact batches' rates (default %(default)s)")
    parser.add_argument("--case", action="append", choices=sorted(CASES),
                        help="run only these cases (default: all)")
    parser.add_argument("--progress", action="store_true")
    parser.add_argument("--tables", help="folder to keep the built tables in and reuse them from")
    parser.add_argument("--against", help="--tables folder of an earlier build to measure beside")
    parser.add_argument("--wavelengths", type=float, default=10.0,
                        help="box of W x W/10 x W/10 wavelengths (default %(default)g)")
    args = parser.parse_args()
    w = args.wavelengths * WAVELENGTH
    BOX.update(rho_max=w, z_max=w / 10, zp_min=-w / 10)
    print(f"quarnel {quarnel.__version__}, cpu level {quarnel.cpu_level}, box "
          f"{BOX['rho_max']:.4g} x {BOX['z_max']:.4g} x {-BOX['zp_min']:.4g} "
          f"({args.wavelengths:g} x {args.wavelengths / 10:g} x {args.wavelengths / 10:g} "
          f"wavelengths at k_p = {K_P}), {os.cpu_count()} cores", flush=True)
    head = (f"{'case':<28}{'build s':>8}{'cpu s':>8}{'MiB':>8}{'cells':>7}{'n':>3}{'terms':>6}{'pairs/s 1t':>12}"
            f"{'pairs/s 2t':>12}{'exact':>8}{'verified':>10}{'worst':>10}{'point/s':>9}"
            f"{'before/s':>9}{'pairs/s':>9}{'x before':>10}")
    print(head, flush=True)
    for r in (r for name in args.case or CASES for r in run_case(name, args)):
        print(f"{r['name']:<28}{r['build_s']:>8.1f}{r['build_cpu']:>8.1f}{r['MiB']:>8.1f}{r['cells']:>7}"
              f"{r['order']:>3}{r['terms']:>6.0f}{r['rate1']:>12.3g}{r['rate2']:>12.3g}{r['exact_share']:>8.1e}"
              f"{r['verified']:>10.2e}{r['worst']:>10.2e}{r['point_now']:>9.3g}"
              f"{r['point_before']:>9.3g}{r['pairs_now']:>9.3g}"
              f"{r['rate2'] / r['point_before']:>10.0f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
