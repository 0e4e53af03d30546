"""Command line: ``quarnel sweep`` writes the six integrals of a sweep of pairs to CSV.

    quarnel sweep --k-p 1 --k-m 3-0.5j --rho 0.1:10:50 --z 0.2 --zp -0.3 \\
        [--method point|column] [--rtol R] [--p P] --out sweep.csv [--plot sweep.png]
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import tempfile

import numpy as np

from quarnel import _near_interface as api


def _number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return value


def _complex(text: str) -> complex:
    try:
        value = complex(text.replace(" ", ""))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a complex number: {text!r}") from None
    if not (math.isfinite(value.real) and math.isfinite(value.imag)):
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return value


def _sweep(text: str) -> np.ndarray:
    """One value, or A:B:N for N points from A to B inclusive."""
    parts = text.split(":")
    if len(parts) == 1:
        return np.array([_number(text)])
    if len(parts) != 3:
        raise argparse.ArgumentTypeError(f"expected a value or A:B:N, got {text!r}")
    a, b = _number(parts[0]), _number(parts[1])
    try:
        n = int(parts[2])
    except ValueError:
        raise argparse.ArgumentTypeError(f"N must be an integer, got {parts[2]!r}") from None
    if n < 1:
        raise argparse.ArgumentTypeError(f"N must be >= 1, got {n}")
    return np.linspace(a, b, n)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="quarnel", description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    sweep = commands.add_parser(
        "sweep", help="evaluate a sweep of pairs and write a CSV (and a plot)",
        description="Evaluate the six integrals over a sweep of pairs. Each of --rho, --z and "
                    "--zp is one value or A:B:N (N points from A to B inclusive); sweeps are "
                    "paired element by element and must have equal N.")
    sweep.add_argument("--k-p", type=_number, required=True,
                       help="upper-medium wavenumber (real, > 0)")
    sweep.add_argument("--k-m", type=_complex, required=True,
                       help="lower-medium wavenumber, e.g. 3-0.5j (lossy: Im <= 0)")
    sweep.add_argument("--rho", type=_sweep, required=True, help="horizontal distance(s) >= 0")
    sweep.add_argument("--z", type=_sweep, required=True, help="observation height(s) >= 0")
    sweep.add_argument("--zp", type=_sweep, required=True, help="source height(s) <= 0")
    sweep.add_argument("--method", choices=("point", "column"), default="point",
                       help="adaptive per pair (point) or fixed rule per column (column)")
    sweep.add_argument("--rtol", type=_number, default=api.RTOL,
                       help=f"point method tolerance (default {api.RTOL:g})")
    sweep.add_argument("--p", type=int, default=api.P,
                       help=f"column method resolution 0..20 (default {api.P})")
    sweep.add_argument("--out", required=True, help="CSV file to write")
    sweep.add_argument("--plot", help="PNG file for |I_c| against rho (needs matplotlib)")
    sweep.set_defaults(run=run_sweep, subparser=sweep)
    return parser


def _pairs(parser, args) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    sizes = {name: len(getattr(args, name)) for name in ("rho", "z", "zp")}
    n = max(sizes.values())
    for name, size in sizes.items():
        if size not in (1, n):
            parser.error(f"argument --{name}: {size} points, but another sweep has {n}")
    rho, z, zp = (np.broadcast_to(getattr(args, name), n).copy() for name in ("rho", "z", "zp"))
    if np.any(rho < 0):
        parser.error("argument --rho: must be >= 0")
    if np.any(z < 0):
        parser.error("argument --z: must be >= 0")
    if np.any(zp > 0):
        parser.error("argument --zp: must be <= 0")
    if np.any(rho + (z - zp) <= 0):
        parser.error("arguments --rho, --z, --zp: need R > 0 (rho = z = zp = 0 is a singular pair)")
    return rho, z, zp


def _write_atomically(path: str, write) -> None:
    """Writes through a temporary file beside `path`, renamed into place on success."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".quarnel-", suffix=os.path.splitext(path)[1], dir=folder)
    umask = os.umask(0)
    os.umask(umask)
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
        os.chmod(tmp, 0o666 & ~umask)  # mkstemp's 0600 is not what a plain open() gives
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def _csv(rho, z, zp, six) -> bytes:
    header = ["rho", "z", "zp"] + [f"{part}{c}" for c in range(6) for part in ("re", "im")]
    lines = [",".join(header)]
    for i in range(len(rho)):
        values = [rho[i], z[i], zp[i]]
        for v in six[i]:
            values += [v.real, v.imag]
        lines.append(",".join(repr(float(v)) for v in values))
    return ("\n".join(lines) + "\n").encode()


def _png(rho, six, title) -> bytes:
    import io

    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4.5), dpi=120)
    for c in range(6):
        ax.semilogy(rho, np.abs(six[:, c]), marker=".", label=f"|I{c}|")
    ax.set_xlabel("horizontal distance rho")
    ax.set_ylabel("magnitude |I_c|")
    ax.set_title(title)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(ncols=3)
    fig.tight_layout()
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png")
    plt.close(fig)
    return buffer.getvalue()


def _check_output(parser, flag: str, path: str) -> None:
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        parser.error(f"argument {flag}: {path!r} is a directory")
    if not os.path.isdir(folder) or not os.access(folder, os.W_OK):
        parser.error(f"argument {flag}: cannot write into {folder!r}")


def run_sweep(parser, args) -> int:
    rho, z, zp = _pairs(parser, args)
    _check_output(parser, "--out", args.out)
    if args.plot is not None:
        _check_output(parser, "--plot", args.plot)
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            parser.error("argument --plot: needs matplotlib; install it with "
                         "pip install 'quarnel[plot]'")
    try:
        if args.method == "point":
            six = api.six_point(args.k_p, args.k_m, rho, z, zp, rtol=args.rtol)
        else:
            six = api.six_pairs(args.k_p, args.k_m, rho, z, zp, p=args.p)
    except (ValueError, TypeError) as err:
        parser.error(str(err))
    # Everything is rendered before the first file is written.
    outputs = [(args.out, _csv(rho, z, zp, six))]
    if args.plot is not None:
        title = f"k_p = {args.k_p:g}, k_m = {args.k_m:g}, {args.method} method"
        outputs.append((args.plot, _png(rho, six, title)))
    written = []
    try:
        for path, data in outputs:
            _write_atomically(path, lambda f, data=data: f.write(data))
            written.append(path)
    except OSError as err:
        for path in written:
            os.unlink(path)
        parser.error(f"cannot write {err.filename or path!r}: {err.strerror or err}")
    print(f"{len(rho)} pairs ({args.method} method, "
          f"{'compiled' if api.accelerated else 'NumPy'} path) -> {', '.join(written)}")
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    return args.run(args.subparser, args)


if __name__ == "__main__":
    sys.exit(main())
