"""Interpolation tables: every row within rtol of independent truth, files, refusals.

The tables here are small (boxes of under a wavelength, rtol 1e-5 and 1e-4) so that each
builds in seconds, also under the sanitizers.
"""

import concurrent.futures
import os
import subprocess
import sys

import numpy as np
import pytest

import quarnel
from quarnel.closed_form import homogeneous_six, normwise_error

RTOL = 1e-5
# A wide ball about the corner left to the exact path keeps the builds short.
BOX = {"rho_max": 1.0, "z_max": 0.4, "zp_min": -0.5, "exact_radius": 0.25}
MEDIA = {
    "contrast": (1.0, 3 - 0.5j),
    "equal": (1.5, 1.5 + 0j),          # closed form
    "lossy": (1.0, 2.0 - 6.0j),        # values fall by e^-3 across the box's depth
}
WAIT = 300


@pytest.fixture(scope="module", params=sorted(MEDIA))
def table(request):
    k_p, k_m = MEDIA[request.param]
    return quarnel.Table(k_p, k_m, rtol=RTOL, **BOX)


def truth(table, rho, z, zp):
    if table.k_m == table.k_p:
        return homogeneous_six(table.k_p, rho, z - zp)
    return quarnel.six_point(table.k_p, table.k_m, rho, z, zp, rtol=1e-12)


def hard_pairs():
    """Box corners and faces, the interface z = zp = 0, rho -> 0, the deepest zp, and
    pairs next to the singular corner R -> 0."""
    r, h, d = BOX["rho_max"], BOX["z_max"], BOX["zp_min"]
    corners = [(a, b, c) for a in (0.0, r) for b in (0.0, h) for c in (d, 0.0)
               if (a, b, c) != (0.0, 0.0, 0.0)]
    faces = [(r, 0.3, -0.4), (0.7, h, -0.2), (0.7, 0.1, d), (0.0, 0.3, -0.4), (0.7, 0.0, -0.4),
             (0.7, 0.3, 0.0)]
    interface = [(x, 0.0, 0.0) for x in (1e-3, 0.05, 0.5, 0.999)]
    axis = [(x, 0.3, -0.1) for x in (0.0, 1e-12, 1e-6, 1e-3)]
    deep = [(x, 0.0, d) for x in (0.0, 0.3, 0.9)]
    near_corner = [(1e-3, 1e-3, -1e-3), (0.0, 1e-4, 0.0), (0.01, 0.0, -0.02), (0.03, 0.02, 0.0)]
    pairs = np.array(corners + faces + interface + axis + deep + near_corner)
    return pairs[:, 0], pairs[:, 1], pairs[:, 2]


def test_random_pairs_meet_rtol(table):
    rng = np.random.default_rng(5)
    n = 400
    rho = rng.uniform(0, BOX["rho_max"], n)
    z = rng.uniform(0, BOX["z_max"], n)
    zp = rng.uniform(BOX["zp_min"], 0, n)
    got = table(rho, z, zp)
    assert got.shape == (n, 6) and got.dtype == np.complex128
    assert normwise_error(got, truth(table, rho, z, zp)).max() <= RTOL
    assert 0.0 < table.verified_error <= RTOL
    assert table.verified_pairs >= 2 * table.cells
    # Both forms of node values were checked: with the phase divided out and without.
    assert 0 < np.count_nonzero(table.phased) < table.cells


def test_hard_pairs_meet_rtol(table):
    rho, z, zp = hard_pairs()
    got = table(rho, z, zp)
    err = normwise_error(got, truth(table, rho, z, zp))
    assert err.max() <= RTOL, (err.argmax(), err.max())
    # The pairs next to the corner went the exact way, and were counted.
    assert 1 <= table.exact_rows <= len(rho)


def test_rows_keep_input_order_and_threads_do_not_matter(table):
    rng = np.random.default_rng(8)
    rho, z, zp = rng.uniform(0, 1.0, 300), rng.uniform(0, 0.4, 300), rng.uniform(-0.5, 0, 300)
    whole = table(rho, z, zp, n_threads=2)
    order = rng.permutation(300)
    assert np.array_equal(table(rho[order], z[order], zp[order], n_threads=1), whole[order])
    assert np.array_equal(table(rho[:1], z[:1], zp[:1]), whole[:1])
    assert table([], [], []).shape == (0, 6)


SMALL = {"rho_max": 0.5, "z_max": 0.3, "zp_min": -0.3, "rtol": 1e-4, "exact_radius": 0.15}


@pytest.fixture(scope="module")
def small():
    return quarnel.Table(1.0, 3 - 0.5j, **SMALL)


@pytest.mark.parametrize("pair, index", [
    ((0.2, 0.1, -0.1), None), ((0.6, 0.1, -0.1), 1), ((0.2, 0.4, -0.1), 1),
    ((0.2, 0.1, -0.5), 1), ((0.2, -0.1, -0.1), 1), ((0.2, 0.1, 0.1), 1),
    ((np.nan, 0.1, -0.1), 1)])
def test_pairs_outside_the_box_are_named(small, pair, index):
    rho, z, zp = np.array([[0.1, 0.1, -0.1], pair]).T
    if index is None:
        small(rho, z, zp)
        return
    with pytest.raises(ValueError, match=rf"^pair {index} .*outside the table's box"):
        small(rho, z, zp)


def test_outside_pairs_evaluated_exactly_on_request(small):
    rho = np.array([0.1, 3.0, 0.2, 0.4])
    z = np.array([0.1, 0.2, 2.0, 0.0])
    zp = np.array([-0.1, -0.2, -0.1, -1.0])
    got = small(rho, z, zp, outside="exact")
    assert small.exact_rows == 3
    want = quarnel.six_point(1.0, 3 - 0.5j, rho, z, zp, rtol=1e-12)
    assert normwise_error(got, want).max() <= 1e-4
    assert np.array_equal(got[1:], quarnel.six_point(1.0, 3 - 0.5j, rho[1:], z[1:], zp[1:],
                                                     rtol=small.exact_rtol))


@pytest.mark.parametrize("args, error, match", [
    (([0.1], [-0.1], [-0.1]), ValueError, "pair 0 .*outside"),
    (([0.0], [0.0], [0.0]), ValueError, "pair 0 .*need R > 0"),
    (([0.1, 0.2], [0.1], [-0.1]), ValueError, "same length"),
    (([[0.1]], [[0.1]], [[-0.1]]), ValueError, "1-D"),
    (([0.1j], [0.1], [-0.1]), TypeError, "must be real"),
])
def test_bad_pairs_refused(small, args, error, match):
    with pytest.raises(error, match=match):
        small(*args)


@pytest.mark.parametrize("kwargs, outside, match", [
    ({}, "exact", "pair 1 .*cannot be evaluated exactly"),
    ({}, "nearest", "outside must be"),
    ({"n_threads": 1.5}, "exact", "n_threads must be an int"),
])
def test_bad_call_arguments_refused_before_work(small, kwargs, outside, match):
    error = TypeError if "n_threads" in kwargs else ValueError
    with pytest.raises(error, match=match):
        small([0.1, 0.2], [0.1, -0.5], [-0.1, -0.1], outside=outside, **kwargs)


@pytest.mark.parametrize("change, match", [
    ({"rho_max": 0.0}, "rho_max"), ({"z_max": -1.0}, "z_max"), ({"zp_min": 0.5}, "zp_min"),
    ({"rtol": 1e-12}, "rtol"), ({"rtol": float("nan")}, "rtol"), ({"k_p": -1.0}, "k_p"),
    ({"k_m": complex("nan")}, "k_m"), ({"rho_max": 1e20}, "rho_max"),
])
def test_bad_build_arguments_refused(change, match):
    args = dict(k_p=1.0, k_m=2.0, rho_max=1.0, z_max=1.0, zp_min=-1.0, rtol=1e-6)
    args.update(change)
    with pytest.raises(ValueError, match=match):
        quarnel.Table(args.pop("k_p"), args.pop("k_m"), **args)


def test_save_load_round_trip_bit_for_bit(small, tmp_path):
    path = tmp_path / "t.qtable"
    small.save(path)
    back = quarnel.Table.load(path)
    from quarnel.table import _ARRAYS

    for name in _ARRAYS:
        a, b = getattr(small, name), getattr(back, name)
        assert a.dtype == b.dtype and np.array_equal(a, b)
    for name in ("k_p", "k_m", "rho_max", "z_max", "zp_min", "rtol", "order", "version",
                 "verified_error", "exact_radius", "checksum", "phase"):
        assert getattr(back, name) == getattr(small, name)
    rng = np.random.default_rng(2)
    x = rng.uniform(0, 0.3, (3, 100)) * [[1], [1], [-1]]
    assert np.array_equal(back(*x), small(*x))
    assert back.version == quarnel.__version__


def test_damaged_file_refused(small, tmp_path):
    path = tmp_path / "t.qtable"
    small.save(path)
    data = bytearray(path.read_bytes())
    # A changed value inside the file, whether zip's CRC or the table's checksum sees it.
    for offset in (len(data) // 2, len(data) // 3):
        damaged = bytearray(data)
        damaged[offset] ^= 0x40
        (tmp_path / "bad.qtable").write_bytes(bytes(damaged))
        with pytest.raises(ValueError, match="checksum|not a readable"):
            quarnel.Table.load(tmp_path / "bad.qtable")
    # A consistent file whose terms were changed after it was written.
    with np.load(path) as f:
        arrays = {name: f[name] for name in f.files}
    arrays["terms"] = arrays["terms"] * (1 + 1e-9)
    np.savez(tmp_path / "forged.qtable", **arrays)
    with pytest.raises(ValueError, match="fails its checksum"):
        quarnel.Table.load(tmp_path / "forged.qtable.npz")
    (tmp_path / "junk.qtable").write_bytes(b"not a table")
    with pytest.raises(ValueError, match="not a readable"):
        quarnel.Table.load(tmp_path / "junk.qtable")


@pytest.mark.parametrize("change", [
    "link past the tree", "phased one short", "infinite phase", "degree above the order's",
    "terms one short"])
def test_malformed_table_refused_by_the_evaluation(small, change):
    from quarnel import _near_interface_accel as accel

    args = {name: getattr(small, name) for name in ("next", "phased", "degree", "terms")}
    args["phase_a"], args["phase_b"] = small.phase
    if change == "link past the tree":
        args["next"] = small.next.copy()
        args["next"][0] = len(small.next)
    elif change == "phased one short":
        args["phased"] = small.phased[:-1]
    elif change == "infinite phase":
        args["phase_a"] = float("inf")
    elif change == "degree above the order's":
        args["degree"] = small.degree.copy()
        args["degree"][-1] = 3 * small.order - 2
    else:
        args["terms"] = small.terms[:-1]
    with pytest.raises(ValueError, match="malformed table"):
        accel.table_evaluate(small.order, small.dim, small.split, args["next"], small.cell_lo,
                             small.cell_hi, args["terms"], args["degree"], args["phased"],
                             [0.1], [0.1], [-0.1], 0, args["phase_a"], args["phase_b"])


@pytest.mark.parametrize("version", [1, 2])
def test_a_file_of_node_values_still_loads(small, tmp_path, version):
    """Formats 1 and 2 kept each cell's node values (format 1 without a phase: the
    integrals themselves); written here from the small table's rows at its nodes, they
    read back as the interpolant of those values, all its terms kept."""
    import json

    from quarnel import table as module

    half = 0.5 * (small.nodes + 1.0)
    x = small.cell_lo[:, :, None] + (small.cell_hi - small.cell_lo)[:, :, None] * half
    grid = [x[:, 0, :, None, None], x[:, 1, None, :, None], x[:, 2, None, None, :]]
    grid = [np.broadcast_to(g, (len(x),) + (small.order,) * 3).ravel() for g in grid]
    values = small(*grid).reshape(len(x), *(small.order,) * 3, 6)
    arrays = {name: getattr(small, name) for name in module._ARRAYS_1 if name != "values"}
    meta = small._meta()
    meta["format_version"] = version
    if version == 1:
        del meta["phase"]
    else:
        arrays["phased"] = small.phased
        phased = small.phased.astype(bool)
        factor = module.phase_factor(small.phase, *grid).reshape(values.shape[:4])
        values[phased] /= factor[phased][..., None]
    arrays["values"] = values
    names = module._ARRAYS_1 if version == 1 else module._ARRAYS_2
    arrays = {name: arrays[name] for name in names}
    meta_bytes = json.dumps(meta, sort_keys=True).encode()
    checksum = module._checksum(meta_bytes, arrays)
    np.savez(tmp_path / "old.npz", meta=np.frombuffer(meta_bytes, dtype=np.uint8),
             checksum=np.frombuffer(checksum.encode(), dtype=np.uint8), **arrays)
    old = quarnel.Table.load(tmp_path / "old.npz")
    assert (old.degree == 3 * (old.order - 1)).all()
    assert np.array_equal(old.phased, small.phased if version == 2 else 0 * small.phased)
    # At the nodes (of the first cell here) the interpolant holds the values.
    n3 = small.order ** 3
    rows = old(*(g[:n3] for g in grid))
    assert normwise_error(rows, small(*(g[:n3] for g in grid))).max() <= 1e-13
    if version == 2:
        # Between them too: the small table's series is a polynomial of the same order,
        # so interpolating its values gives it back.
        rng = np.random.default_rng(5)
        pairs = rng.uniform(0, 1, (3, 200)) * [[0.5], [0.3], [-0.3]]
        assert normwise_error(old(*pairs), small(*pairs)).max() <= 1e-12


LEVEL_SCRIPT = """
import numpy as np, quarnel
table = quarnel.Table.load({path!r})
x = np.load({pairs!r})
print(quarnel.cpu_level)
np.save({out!r}, table(*x))
"""


def test_every_cpu_level_interpolates_the_same_rows(small, tmp_path):
    """The stencil sum is compiled per level: each runnable level, in its own interpreter,
    on pairs alone in their cell and on runs of pairs sharing one (summed together)."""
    from quarnel import _near_interface_accel as accel

    small.save(tmp_path / "t.qtable")
    rng = np.random.default_rng(11)
    spread = rng.uniform(0, 1, (3, 40)) * [[0.5], [0.3], [-0.3]]
    one_cell = [[0.2], [0.1], [-0.1]] + rng.uniform(0, 1e-3, (3, 9))
    x = np.concatenate([spread, one_cell], axis=1)
    np.save(tmp_path / "pairs.npy", x)
    want = small(*x)
    for level in accel.cpu_levels:
        out = tmp_path / f"{level}.npy"
        env = {k: v for k, v in os.environ.items() if k != "QUARNEL_CPU"}
        run = subprocess.run([sys.executable, "-c", LEVEL_SCRIPT.format(
            path=str(tmp_path / "t.qtable"), pairs=str(tmp_path / "pairs.npy"), out=str(out))],
            env=dict(env, QUARNEL_CPU=level), capture_output=True, text=True, timeout=WAIT)
        assert run.returncode == 0 and run.stdout.split() == [level], run.stderr
        assert normwise_error(np.load(out), want).max() <= 1e-14


def _evaluate_in_child(table):
    return table([0.1, 0.2], [0.1, 0.05], [-0.1, -0.2])


def test_works_in_a_forked_child(small):
    import multiprocessing

    with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("fork")
                                                ) as pool:
        got = pool.submit(_evaluate_in_child, small).result(timeout=WAIT)
    assert np.array_equal(got, _evaluate_in_child(small))


def test_built_on_a_dask_cluster_equals_local(small):
    distributed = pytest.importorskip("distributed")
    from quarnel.distributed import local_cluster

    with local_cluster(2) as cluster, distributed.Client(cluster, timeout=WAIT) as client:
        remote = quarnel.Table(1.0, 3 - 0.5j, **SMALL, client=client)
    assert np.array_equal(remote.terms, small.terms)
    assert np.array_equal(remote.degree, small.degree)
    assert np.array_equal(remote.next, small.next)


# ---------------------------------------------------------------- node values


def cells_and_nodes(order):
    """Cells as a build makes them: two sharing a rho interval (different z), one beside
    them at the interface, one far; and every node of each as pairs."""
    from quarnel.table import chebyshev_nodes

    lo = np.array([[0.0, 0.0, -0.2], [0.0, 0.1, -0.2], [0.3, 0.0, -0.05], [9.8, 0.5, -1.5]])
    hi = np.array([[0.3, 0.1, 0.0], [0.3, 0.2, 0.0], [0.35, 0.05, 0.0], [11.8, 2.0, -0.4]])
    half = 0.5 * (chebyshev_nodes(order)[0] + 1.0)
    c = [lo[:, d, None] + (hi - lo)[:, d, None] * half for d in range(3)]
    shape = (len(lo), order, order, order)
    pairs = [np.broadcast_to(c[0][:, :, None, None], shape).ravel(),
             np.broadcast_to(c[1][:, None, :, None], shape).ravel(),
             np.broadcast_to(c[2][:, None, None, :], shape).ravel()]
    return lo, hi, half, pairs


@pytest.mark.parametrize("route", ["tensor sums", "column batch"])
@pytest.mark.parametrize("k_m", [3 - 0.5j, 2.0 - 6.0j])
def test_node_values_match_the_point_batch(monkeypatch, route, k_m):
    """Every node of a box cell, by the tensor sums of its column's rule (or by the column
    batch where a column's sums are refused), within the column rtol of the point batch;
    the rule must serve each column's closest node, at the interface in the corner cell."""
    from quarnel import _tensor_columns

    if route == "column batch":
        monkeypatch.setattr(_tensor_columns, "_column_members", lambda block, nodes: None)
    lo, hi, half, pairs = cells_and_nodes(6)
    got = _tensor_columns.box_values(1.0, k_m, lo, hi, half, rtol=1e-11)
    want = quarnel.six_point(1.0, k_m, *pairs, rtol=1e-13)
    assert got.shape == (4, 6, 6, 6, 6)
    assert normwise_error(got.reshape(-1, 6), want).max() <= 1e-10


def test_node_values_of_a_column_rule_not_shown_within_rtol_go_by_point():
    """A cell about the deep source of the column batch's refused rule (k_m = 3 - 0.5j,
    rho = -zp = 1e3 / 3.04, results near 1e-79, the rule's panels far larger): its
    columns' rules are not shown within rtol, so they get no factors, and the node
    values come from the point route instead of rows off by several rtol unsaid."""
    from quarnel import _engine as engine
    from quarnel import _tensor_columns
    from quarnel._arguments import COLUMN_DETOUR, DEPTH, LAM_MULT, ORDER
    from quarnel._column_plan import column_settings
    from quarnel.table import chebyshev_nodes

    k_m, rho, order, rtol = 3 - 0.5j, 1e3 / 3.04, 3, 1e-10
    half = 0.5 * (chebyshev_nodes(order)[0] + 1.0)
    lo, hi = np.array([[rho, 0.0, -rho - 0.5]]), np.array([[rho + 0.5, 0.5, -rho]])
    c = [lo[0, d] + (hi[0, d] - lo[0, d]) * half for d in range(3)]
    # Each rho node's column with the cell's closest member (lowest z, highest zp).
    s = column_settings(1.0, k_m, None, LAM_MULT, COLUMN_DETOUR, ORDER, 0, rtol, DEPTH)
    gx, gw = engine.gauss_rule(s.order)
    offsets, factors, met = engine.accel.column_factors(
        1.0, k_m, c[0], np.arange(order + 1), np.full(order, c[1].min()),
        np.full(order, c[2].max()), s.lam_mult, s.p, s.detour, 0, gx, gw, s.rtol, s.depth)
    assert not met.any() and offsets[-1] == 0 and factors.size == 0

    got = _tensor_columns.box_values(1.0, k_m, lo, hi, half, rtol=rtol)
    pairs = [a.ravel() for a in np.meshgrid(*c, indexing="ij")]
    want = quarnel.six_point(1.0, k_m, *pairs, rtol=1e-13)
    assert normwise_error(got.reshape(-1, 6), want).max() <= rtol


def test_a_column_refused_for_its_far_cell_is_split_not_sent_by_point(monkeypatch):
    """Two cells sharing a rho interval far out (rho k = 100): one at the interface, one
    two wavelengths up and down. At the tables' column rtol of 1e-13 the rule of their
    shared column (set by the near cell's closest member) is not shown for the far
    cell's farthest member; each cell has a rule of its own that is, so the column is
    split instead of sending its members one by one to the point route."""
    from quarnel import _engine as engine
    from quarnel import _tensor_columns
    from quarnel._arguments import COLUMN_DETOUR, DEPTH, LAM_MULT, ORDER
    from quarnel._column_plan import column_settings
    from quarnel.table import chebyshev_nodes

    k_m, order, rtol, up = 3 - 0.5j, 3, 1e-13, 4 * np.pi
    half = 0.5 * (chebyshev_nodes(order)[0] + 1.0)
    lo = np.array([[100.0, 0.0, -0.5], [100.0, up - 0.5, -up]])
    hi = np.array([[100.5, 0.5, 0.0], [100.5, up, 0.5 - up]])
    nodes = lo[:, :, None] + (hi - lo)[:, :, None] * half
    s = column_settings(1.0, k_m, None, LAM_MULT, COLUMN_DETOUR, ORDER, 0, rtol, DEPTH)
    gx, gw = engine.gauss_rule(s.order)

    def met(cells):
        """Per rho node: the rule of the column of these cells shown within rtol."""
        z = np.concatenate([nodes[cells, 1].min(axis=1), nodes[cells, 1].max(axis=1)])
        zp = np.concatenate([nodes[cells, 2].max(axis=1), nodes[cells, 2].min(axis=1)])
        m = len(z)
        return engine.accel.column_factors(
            1.0, k_m, nodes[0, 0], np.arange(0, m * order + 1, m), np.tile(z, order),
            np.tile(zp, order), s.lam_mult, s.p, s.detour, 0, gx, gw, s.rtol, s.depth)[2]

    assert not met([0, 1]).all()
    assert met([0]).all() and met([1]).all()

    def by_point(*args):
        raise AssertionError("a column went to the point route")

    monkeypatch.setattr(_tensor_columns, "_by_column_batch", by_point)
    got = _tensor_columns.box_values(1.0, k_m, lo, hi, half, rtol=rtol)
    pairs = [np.broadcast_to(nodes[:, 0, :, None, None], (2, order, order, order)).ravel(),
             np.broadcast_to(nodes[:, 1, None, :, None], (2, order, order, order)).ravel(),
             np.broadcast_to(nodes[:, 2, None, None, :], (2, order, order, order)).ravel()]
    want = quarnel.six_point(1.0, k_m, *pairs, rtol=rtol)
    assert normwise_error(got.reshape(-1, 6), want).max() <= 10 * rtol


# ---------------------------------------------------------------- command line


def run(args, cwd):
    return subprocess.run([sys.executable, "-m", "quarnel", *args], cwd=cwd, capture_output=True,
                          text=True, timeout=WAIT)


TABULATE = ["tabulate", "--k-p", "1", "--k-m", "3-0.5j", "--rho-max", "0.5", "--z-max", "0.3",
            "--zp-min=-0.3", "--rtol", "1e-4"]


def test_tabulate_then_fill_with_the_table(tmp_path):
    pytest.importorskip("zarr")
    done = run(TABULATE + ["--out", "t.qtable"], tmp_path)
    assert done.returncode == 0, done.stderr
    table = quarnel.Table.load(tmp_path / "t.qtable")
    assert table.rtol == 1e-4 and table.rho_max == 0.5
    rng = np.random.default_rng(4)
    pairs = np.column_stack([rng.uniform(0, 0.8, 50), rng.uniform(0, 0.3, 50),
                             rng.uniform(-0.3, 0, 50)])
    np.save(tmp_path / "pairs.npy", pairs)
    done = run(["fill", "pairs.npy", "--k-p", "1", "--k-m", "3-0.5j", "--out", "f.zarr",
                "--table", "t.qtable"], tmp_path)
    assert done.returncode == 0, done.stderr
    import zarr

    got = zarr.open_array(tmp_path / "f.zarr", mode="r")[:]
    inside = table.contains(*pairs.T)
    assert 0 < inside.sum() < len(pairs)
    assert np.array_equal(got[inside], table(*pairs[inside].T))
    assert np.array_equal(got[~inside], quarnel.six_pairs(1.0, 3 - 0.5j, *pairs[~inside].T))
    want = quarnel.six_point(1.0, 3 - 0.5j, *pairs.T, rtol=1e-12)
    assert normwise_error(got, want).max() <= 1e-4
    # Other media: refused, nothing written.
    done = run(["fill", "pairs.npy", "--k-p", "1", "--k-m", "3-0.6j", "--out", "g.zarr",
                "--table", "t.qtable"], tmp_path)
    assert done.returncode == 2 and "made for other media" in done.stderr
    assert not os.path.exists(tmp_path / "g.zarr")
    # The same store resumed with another table is refused too.
    (tmp_path / "u.qtable").write_bytes(b"x")
    done = run(["fill", "pairs.npy", "--k-p", "1", "--k-m", "3-0.5j", "--out", "f.zarr",
                "--table", "u.qtable"], tmp_path)
    assert done.returncode == 2 and "--table" in done.stderr


def test_tabulate_refuses_bad_arguments_before_work(tmp_path):
    done = run(TABULATE[:-2] + ["--rtol", "1e-14", "--out", "t.qtable"], tmp_path)
    assert done.returncode == 2 and "rtol" in done.stderr
    assert not os.listdir(tmp_path)


def test_tabulate_on_an_unreachable_scheduler_says_so(tmp_path):
    pytest.importorskip("distributed")
    env = {**os.environ, "DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT": "2s"}
    done = subprocess.run([sys.executable, "-m", "quarnel", *TABULATE, "--out", "t.qtable",
                           "--scheduler", "tcp://127.0.0.1:9"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=WAIT, env=env)
    assert done.returncode == 2 and "cannot connect" in done.stderr, done.stderr
    assert "Traceback" not in done.stderr and not os.listdir(tmp_path)
