"""The ``quarnel`` command line.

``quarnel sweep`` writes the six integrals of a sweep of pairs to CSV (and a plot),
``quarnel fill`` those of a file of pairs to a resumable Zarr array, ``quarnel
verify`` checks such an array chunk by chunk, and ``quarnel tabulate`` builds an
interpolation table that ``fill --table`` reads. Each command is added to the parser by its
own ``add_<command>`` function listed in ``COMMANDS``, and runs through the ``run``
default it sets; :func:`build_parser` assembles them.
"""

from __future__ import annotations

import argparse
import contextlib
import inspect
import logging
import math
import os
import re
import sys
import tempfile
import warnings
from importlib import metadata
from typing import Any

import numpy as np

from quarnel import _fill_store
from quarnel import _near_interface as api
from quarnel._arguments import GainWarning, check_pairs, gain_message, k_max, media
from quarnel._pairs_file import PairsChanged, PairsError, PairsFile

DESCRIPTION = ("Six Sommerfeld-type spectral integrals for observation/source pairs on "
               "opposite sides of a planar interface between two media.")
NEGATIVE_VALUES = ("A value that starts with a minus sign may follow its option directly, "
                   "as in --zp -0.3:-1:10 (or --zp=-0.3:-1:10).")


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


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be >= 1, got {value}")
    return value


def _seconds(text: str) -> float:
    value = _number(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be >= 0, got {text!r}")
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


def _add_media(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--k-p", type=_number, required=True,
                        help="upper-medium wavenumber (real, > 0)")
    parser.add_argument("--k-m", type=_complex, required=True,
                        help="lower-medium wavenumber, e.g. 3-0.5j (lossy: Im <= 0; Im > 0 is a "
                             "medium with gain, accepted with a warning)")


def _add_cluster(parser: argparse.ArgumentParser) -> None:
    """Where a command's work runs (this process, a local cluster or a running one), and
    how it reports."""
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="address of a running Dask scheduler, e.g. tcp://host:8786 "
                            "(TLS settings from Dask's configuration)")
    where.add_argument("--workers", type=_count, metavar="N",
                       help="start a local cluster of N single-threaded worker processes")
    parser.add_argument("--wait-workers", type=_seconds, default=60.0, metavar="SECONDS",
                        help="how long to wait when the cluster has no worker (at the start, "
                             "or after all were lost) before giving up (default %(default)g)")
    parser.add_argument("--progress", action="store_true", help="show progress on stderr")
    parser.add_argument("--traceback", action="store_true",
                        help="on a failure while running, show Python's traceback instead of "
                             "one line")


def add_sweep(commands) -> None:
    sweep = commands.add_parser(
        "sweep", help="evaluate a sweep of pairs and write a CSV (and a plot)",
        description="Evaluate the six integrals over a sweep of pairs. Each of --rho, --z and "
                    "--zp is one value or A:B:N (N points from A to B inclusive); sweeps are "
                    "paired element by element and must have equal N. " + NEGATIVE_VALUES)
    _add_media(sweep)
    sweep.add_argument("--rho", type=_sweep, required=True, help="horizontal distance(s) >= 0")
    sweep.add_argument("--z", type=_sweep, required=True,
                       help="observation height(s) >= 0, above the interface")
    sweep.add_argument("--zp", type=_sweep, required=True,
                       help="source height(s) <= 0, below the interface, e.g. -0.3 or -0.3:-1:10")
    sweep.add_argument("--method", choices=("point", "column"), default="point",
                       help="adaptive per pair (point) or one rule per column (column)")
    sweep.add_argument("--rtol", type=_number, default=api.RTOL,
                       help=f"tolerance of either method (default {api.RTOL:g})")
    sweep.add_argument("--p", type=int, default=None,
                       help="column method: a fixed rule of resolution 0..20 instead of the "
                            "error-controlled one")
    sweep.add_argument("--out", required=True, help="CSV file to write")
    sweep.add_argument("--plot", help="PNG file plotting the magnitude of each I_c against rho (needs matplotlib)")
    sweep.set_defaults(run=run_sweep, subparser=sweep)


def add_fill(commands) -> None:
    fill = commands.add_parser(
        "fill", help="evaluate a file of pairs into a Zarr array, resumable, on a Dask cluster",
        description="Evaluate the six integrals of every pair in PAIRS through the column "
                    "batch and write them into the Zarr array OUT, shape (n, 6) complex128, "
                    "chunk by chunk as they finish, each with a checksum and the digest of "
                    "the rows it was computed from. Rerunning the same command after an "
                    "interruption keeps the chunks already written that pass those checks and "
                    "computes the rest. Without --scheduler or --workers the fill runs in this process.")
    fill.add_argument("pairs", metavar="PAIRS",
                      help="a .npy array of shape (n, 3) or a .csv with header rho,z,zp")
    _add_media(fill)
    fill.add_argument("--out", required=True, help="Zarr array to write (a directory)")
    fill.add_argument("--p", type=int, help="a fixed column rule of resolution 0..20 instead of "
                                            "the error-controlled one")
    fill.add_argument("--rtol", type=_number,
                      help="tolerance of the error-controlled column rule "
                           f"(default {api.COLUMN_RTOL:g})")
    _add_cluster(fill)
    fill.add_argument("--chunk-rows", type=_count, default=_fill_store.CHUNK_ROWS, metavar="N",
                      help="pairs per chunk and task (default %(default)s)")
    fill.add_argument("--table", metavar="T",
                      help="a table written by quarnel tabulate for the same media: pairs in "
                           "its box are interpolated from it, the rest computed as without it")
    fill.set_defaults(run=run_fill, subparser=fill)


def add_verify(commands) -> None:
    verify = commands.add_parser(
        "verify", help="check every chunk of a fill's Zarr array",
        description="Check every chunk of the Zarr array STORE written by quarnel fill: that "
                    "it is written, that it decodes (each chunk carries a CRC-32C checksum) "
                    "and that its results match the digest stored with it; given PAIRS, also "
                    "that each chunk was computed from the rows PAIRS holds. Lists every "
                    "missing or damaged chunk; exits 0 only when the fill is complete and "
                    "sound, 1 otherwise.")
    verify.add_argument("store", metavar="STORE", help="the fill's Zarr array (a directory)")
    verify.add_argument("pairs", metavar="PAIRS", nargs="?",
                        help="the .npy or .csv file of pairs the fill was made from")
    verify.set_defaults(run=run_verify, subparser=verify)


def build_parser() -> argparse.ArgumentParser:
    """The parser of every command: ``quarnel COMMAND --help`` describes each."""
    parser = argparse.ArgumentParser(prog="quarnel", description=DESCRIPTION,
                                     epilog=NEGATIVE_VALUES)
    parser.add_argument("--version", action="version",
                        version=f"%(prog)s {metadata.version('quarnel')}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for add in COMMANDS:
        add(commands)
    return parser


def add_tabulate(commands) -> None:
    tab = commands.add_parser(
        "tabulate", help="build an interpolation table over a box of pairs for fill --table",
        description="Build an interpolation table of the six integrals over the box rho in "
                    "[0, RHO_MAX], z in [0, Z_MAX], zp in [ZP_MIN, 0] and write it to OUT "
                    "(one file, checksummed). Its node values are computed through the column "
                    "batch, in this process or on a Dask cluster.")
    _add_media(tab)
    tab.add_argument("--rho-max", type=_number, required=True, help="largest rho (> 0)")
    tab.add_argument("--z-max", type=_number, required=True, help="largest z (> 0)")
    tab.add_argument("--zp-min", type=_number, required=True,
                     help="deepest zp (< 0)")
    tab.add_argument("--out", required=True, help="table file to write")
    tab.add_argument("--rtol", type=_number, default=1e-8,
                     help="norm-wise tolerance of every interpolated row (default %(default)g)")
    _add_cluster(tab)
    tab.set_defaults(run=run_tabulate, subparser=tab)


def _pairs(parser, args) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    sizes = {name: len(getattr(args, name)) for name in ("rho", "z", "zp")}
    n = max(sizes.values())
    for name, size in sizes.items():
        if size not in (1, n):
            parser.error(f"argument --{name}: {size} points, but another sweep has {n}")
    rho, z, zp = (np.broadcast_to(getattr(args, name), n).copy() for name in ("rho", "z", "zp"))
    if np.any(rho < 0):
        parser.error("argument --rho: must be >= 0")
    if np.any(z < 0) and np.any(zp > 0):
        parser.error("arguments --z, --zp: need z >= 0 >= zp (z is the observation height "
                     "above the interface, zp the source height below it): swapped?")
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
            rtol = args.rtol if args.p is None else None
            six = api.six_pairs(args.k_p, args.k_m, rho, z, zp, rtol=rtol, p=args.p)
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


# ---------------------------------------------------------------- fill

_CHECK_ROWS = 1 << 20
_INSTALL_HINT = "install it with pip install 'quarnel[distributed]'"


def _require(parser: argparse.ArgumentParser, command: str, *modules: str) -> None:
    """Refuses to start, naming the extra to install, when a module the command needs is
    missing."""
    for module in modules:
        try:
            __import__(module)
        except ImportError:
            parser.error(f"{command} needs {module}; {_INSTALL_HINT}")


def _cluster_modules(args) -> list[str]:
    return ["distributed"] if args.scheduler or args.workers else []


def _read_pairs(parser: argparse.ArgumentParser, path: str) -> PairsFile:
    try:
        return PairsFile(path)
    except PairsError as err:
        parser.error(f"argument PAIRS: {err}")


def _pair_error(block: np.ndarray, k_max: float) -> tuple[int, str] | None:
    """The first pair of ``block`` the column batch refuses, with the reason."""
    finite = np.isfinite(block).all(axis=1)
    if not finite.all():
        return int(np.argmin(finite)), "rho, z and zp must be finite"
    try:
        check_pairs(block[:, 0], block[:, 1], block[:, 2], k_max)
    except ValueError as err:
        lo, hi = 0, len(block)  # the shortest failing prefix ends at the first bad pair
        while hi - lo > 1:
            mid = (lo + hi) // 2
            try:
                check_pairs(block[:mid, 0], block[:mid, 1], block[:mid, 2], k_max)
                lo = mid
            except ValueError:
                hi = mid
        return hi - 1, str(err)
    return None


def _scan_pairs(parser: argparse.ArgumentParser, pairs: PairsFile, k_max: float,
                chunk_rows: int) -> tuple[str, list[bytes]]:
    """Checks every pair and takes the digests of the file and of each chunk's rows."""
    def check(lo: int, block: np.ndarray) -> None:
        found = _pair_error(block, k_max)
        if found is not None:
            parser.error(f"argument PAIRS: pair {lo + found[0]} (counting from 0): {found[1]}")

    try:
        return pairs.scan(chunk_rows, check)
    except PairsError as err:
        parser.error(f"argument PAIRS: {err}")


def _fill_settings(parser, args) -> dict:
    """Every column setting the fill runs with, explicit, as six_pairs takes them."""
    params = inspect.signature(api.six_pairs).parameters
    not_settings = {"n_threads", "progress", "client"}  # they do not change a result
    settings = {name: param.default for name, param in params.items()
                if param.kind is param.KEYWORD_ONLY and name not in not_settings}
    if args.p is not None:
        settings["p"] = args.p
    if args.rtol is not None:
        if "rtol" not in params:
            parser.error("argument --rtol: this column batch has no tolerance; "
                         "set its resolution with --p")
        settings["rtol"] = args.rtol
    try:
        api.six_pairs(args.k_p, args.k_m, [], [], [], **settings)
    except (ValueError, TypeError) as err:
        parser.error(str(err))
    return settings


def _check_store_path(parser, path: str, wanted: dict, n: int) -> None:
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder) or not os.access(folder, os.W_OK):
        parser.error(f"argument --out: cannot write into {folder!r}")
    try:
        _fill_store.check_store(path, wanted, n)
    except _fill_store.StoreRefused as err:
        parser.error(f"argument --out: {err}")


def _fail(command: str, message: str, status: int) -> int:
    """A failure found while running: one line on stderr, no usage."""
    print(f"quarnel {command}: error: {message}", file=sys.stderr)
    return status


@contextlib.contextmanager
def _cluster(parser, args):
    """No client (in-process), a local cluster on 127.0.0.1, or the given scheduler's,
    with at least one worker."""
    if args.scheduler is None and args.workers is None:
        yield None
        return
    from distributed import Client

    from quarnel.distributed import local_cluster, wait_for_a_worker

    if not args.traceback:
        # Dask logs a lost connection with its tracebacks (through asyncio, too, for the
        # fetch of a result lost with its worker); the fill names what was lost.
        for name in ["asyncio", *logging.root.manager.loggerDict]:
            if name in ("asyncio", "distributed") or name.startswith("distributed."):
                logging.getLogger(name).setLevel(logging.CRITICAL)

    if args.workers is not None:
        with local_cluster(args.workers) as cluster, Client(cluster) as client:
            yield client
        return
    try:
        client = Client(args.scheduler)  # connect timeout from Dask's configuration
    except (OSError, TimeoutError, ValueError, TypeError) as err:
        parser.error(f"argument --scheduler: cannot connect to {args.scheduler!r}: {err}")
    with client:
        wait_for_a_worker(client, args.wait_workers)
        yield client


def run_fill(parser, args) -> int:
    settings = _fill_settings(parser, args)
    _require(parser, "quarnel fill", "zarr", *_cluster_modules(args))
    table = _fill_table(parser, args) if args.table is not None else None
    pairs = _read_pairs(parser, args.pairs)
    whole, chunk_digests = _scan_pairs(parser, pairs, k_max(*media(args.k_p, args.k_m)),
                                       args.chunk_rows)
    wanted = _fill_store.description(args.k_p, args.k_m, settings, args.chunk_rows, whole,
                                     table=None if table is None else table.checksum)
    _check_store_path(parser, args.out, wanted, pairs.n)
    opened = False
    try:
        with _cluster(parser, args) as client:
            try:
                store = _fill_store.FillStore(args.out, wanted, pairs.n)
            except _fill_store.StoreRefused as err:
                parser.error(f"argument --out: {err}")
            opened = True
            with store:
                counts = _fill_store.run_fill(
                    store, pairs, chunk_digests, args.k_p, args.k_m, settings, client=client,
                    wait_workers=args.wait_workers, progress=args.progress,
                    table=None if table is None else (os.path.abspath(args.table),
                                                      table.checksum))
    except PairsChanged as err:
        if args.traceback:
            raise
        return _fail("fill", f"argument PAIRS: {err} while the fill ran; no chunk was written "
                             "from the changed rows. Restore the file and rerun to finish, or "
                             "remove --out to start over with the new pairs", 2)
    except OSError as err:
        if args.traceback:
            raise
        return _fail("fill", f"cannot write {args.out!r}: {err.strerror or err}; the chunks "
                             "written so far are kept: rerun to resume", 2)
    except _cluster_lost() as err:
        if args.traceback:
            raise
        kept = "; the chunks written so far are kept: rerun to resume" if opened else ""
        return _fail("fill", f"{err}{kept}", 1)
    where = ("in this process" if client is None
             else f"on a local cluster of {args.workers}" if args.workers
             else f"on {args.scheduler}")
    damaged = f"{counts.damaged} damaged and recomputed, " if counts.damaged else ""
    print(f"{pairs.n} pairs in {sum(counts)} chunks ({counts.kept} kept, {damaged}"
          f"{counts.computed} computed {where}) -> {args.out}")
    return 0


def run_tabulate(parser, args) -> int:
    from quarnel.table import Table

    _check_output(parser, "--out", args.out)
    _require(parser, "quarnel tabulate on a cluster", *_cluster_modules(args))
    try:  # every argument is checked before the cluster starts
        Table.check_arguments(args.k_p, args.k_m, rho_max=args.rho_max, z_max=args.z_max,
                              zp_min=args.zp_min, rtol=args.rtol)
    except (ValueError, TypeError) as err:
        parser.error(str(err))
    try:
        with _cluster(parser, args) as client:
            table = Table(args.k_p, args.k_m, rho_max=args.rho_max, z_max=args.z_max,
                          zp_min=args.zp_min, rtol=args.rtol, progress=args.progress,
                          client=client)
    except _cluster_lost() as err:
        if args.traceback:
            raise
        return _fail("tabulate", str(err), 1)
    try:
        table.save(args.out)
    except OSError as err:
        parser.error(f"cannot write {args.out!r}: {err.strerror or err}")
    print(f"{table!r} -> {args.out}")
    return 0


def _fill_table(parser, args):
    """The table of --table, refused unless it was made for the fill's media."""
    from quarnel.table import Table

    try:
        table = Table.load(args.table)
    except (OSError, ValueError) as err:
        parser.error(f"argument --table: {err}")
    k_p, k_m = media(args.k_p, args.k_m)
    if table.k_p != k_p or table.k_m != k_m:
        parser.error(f"argument --table: {args.table!r} was made for other media (k_p = "
                     f"{table.k_p!r}, k_m = {table.k_m!r}); this fill has k_p = {k_p!r}, "
                     f"k_m = {k_m!r}")
    return table




def _cluster_lost() -> type[BaseException] | tuple:
    """quarnel.distributed's ClusterLost once a cluster was used (it imports Dask)."""
    module = sys.modules.get("quarnel.distributed")
    return module.ClusterLost if module is not None else ()


# ---------------------------------------------------------------- verify


def run_verify(parser, args) -> int:
    _require(parser, "quarnel verify", "zarr")
    try:
        store = _fill_store.FillStore.reader(args.store)
    except _fill_store.StoreRefused as err:
        parser.error(f"argument STORE: {err}")
    record: Any = store.array.attrs[_fill_store.ATTRIBUTE]
    chunk_digests: list = [None] * store.n_chunks
    if args.pairs is not None:
        pairs = _read_pairs(parser, args.pairs)
        try:
            whole, chunk_digests = pairs.scan(store.chunk_rows)
        except PairsError as err:
            parser.error(f"argument PAIRS: {err}")
        if pairs.n != store.array.shape[0] or whole != record.get("pairs_sha256"):
            print(f"{args.pairs}: not the pairs {args.store} was filled from "
                  "(their SHA-256 differs); chunks are checked against these rows")
    problems = {"missing": 0, "damaged": 0}
    for j in range(store.n_chunks):
        state, reason = store.state(j, chunk_digests[j])
        if state != "sound":
            lo, hi = store.rows(j)
            problems[state] += 1
            print(f"chunk {j} (rows {lo} to {hi - 1}): {state}: {reason}")
    sound = store.n_chunks - sum(problems.values())
    against = f" against {args.pairs}" if args.pairs else " (checksums and result digests)"
    print(f"{args.store}: {store.n_chunks} chunks{against}: {sound} sound, "
          f"{problems['damaged']} damaged, {problems['missing']} missing")
    return 0 if sound == store.n_chunks else 1


COMMANDS = (add_sweep, add_fill, add_verify, add_tabulate)

# A token that can only be a value: argparse takes it for an option unless it reads as a
# plain negative number, which a sweep (-0.3:-1:10) or a complex number does not.
_NEGATIVE_VALUE = re.compile(r"-(\d|\.\d|inf|nan)", re.IGNORECASE)


def _join_negative_values(argv: list[str]) -> list[str]:
    """``--zp -0.3:-1:10`` as ``--zp=-0.3:-1:10``."""
    joined: list[str] = []
    for token in argv:
        last = joined[-1] if joined else ""
        if (last.startswith("--") and last != "--" and "=" not in last
                and _NEGATIVE_VALUE.match(token)):
            joined[-1] = f"{last}={token}"
        else:
            joined.append(token)
    return joined


def main(argv: list[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(_join_negative_values(sys.argv[1:] if argv is None else argv))
    k_m = getattr(args, "k_m", None)
    with warnings.catch_warnings():
        if k_m is not None and k_m.imag > 0.0:
            print(f"quarnel {args.command}: warning: {gain_message(k_m)}", file=sys.stderr)
            warnings.simplefilter("ignore", GainWarning)
        return args.run(args.subparser, args)


if __name__ == "__main__":
    sys.exit(main())
