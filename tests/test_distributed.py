"""Fills on a Dask cluster and `quarnel fill`: same bits as the local call, lost workers,
worker failures, resume after a kill, refused stores.

The cluster is a LocalCluster on 127.0.0.1 with two single-threaded worker processes and no
dashboard, shared by the module and shut down at its end. Every wait is bounded. Tests
whose work runs in worker or command processes are skipped under the sanitizer run: those
processes run the compiled code that the rest of the suite checks there in-process.
"""

import concurrent.futures
import contextlib
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import quarnel
from quarnel import _cli
from quarnel import _column_plan as plan
from quarnel import _near_interface as api

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
zarr = pytest.importorskip("zarr")
from quarnel import distributed as qd  # noqa: E402

K_P, K_M = 1.0, 3 - 0.5j
WAIT = 180  # seconds; only reached when something hangs
ELSEWHERE = pytest.mark.no_sanitizer("worker and command processes add minutes under ASan and "
                                     "reach no compiled code the in-process tests miss")


def fill_pairs(n_columns, members, seed, rho_max=50.0):
    """A fill-like mix: columns of equal rho in shuffled order, z - zp in [0, 2]."""
    rng = np.random.default_rng(seed)
    rho = np.repeat(rng.uniform(0.05, rho_max, n_columns), members)
    s = rng.uniform(0.0, 2.0, len(rho))
    share = rng.uniform(0.0, 1.0, len(rho))
    order = rng.permutation(len(rho))
    return rho[order], (s * share)[order], (-s * (1.0 - share))[order]


def bounded(fn, *args, **kwargs):
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        return pool.submit(fn, *args, **kwargs).result(timeout=WAIT)


@pytest.fixture(scope="module")
def client():
    cluster = qd.local_cluster(2)
    client = distributed.Client(cluster, timeout=WAIT)
    try:
        yield client
    finally:
        client.close(timeout=60)
        cluster.close(timeout=60)


P_FILL = 3  # fine enough that small near columns go to the point batch


@pytest.fixture(scope="module")
def fill():
    """About a second of work on one core, with its local result: small near columns and
    most far columns (the point route), one near column of 6000 members (the column rule,
    in pieces), and columns of 8 that go either way."""
    parts = [fill_pairs(20, 2, seed=21, rho_max=5.0), fill_pairs(1, 6000, seed=22, rho_max=5.0),
             fill_pairs(60, 20, seed=23, rho_max=300.0), fill_pairs(300, 8, seed=24, rho_max=50.0)]
    rho, z, zp = (np.concatenate(part) for part in zip(*parts))
    return rho, z, zp, quarnel.six_pairs(K_P, K_M, rho, z, zp, p=P_FILL)


def quarnel_tasks_on(client):
    return client.run_on_scheduler(
        lambda dask_scheduler: [k for k in dask_scheduler.tasks if str(k).startswith("quarnel")])


def wait_until(condition, what, every=0.05):
    deadline = time.monotonic() + WAIT
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(every)


# ---------------------------------------------------------------- the column batch's grouping


def test_a_column_does_not_depend_on_the_columns_beside_it():
    rng = np.random.default_rng(5)
    sizes = [7, 1, 30, 4, 12]
    rho = np.array([0.0, 0.3, 4.0, 19.0, 45.0])
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    s = rng.uniform(0.0, 2.0, offsets[-1])
    share = rng.uniform(0.0, 1.0, offsets[-1])
    z, zp = s * share, -s * (1.0 - share)
    z[0], zp[0] = 0.0, -0.5  # rho = 0 needs R > 0
    whole = quarnel.six_columns(K_P, K_M, rho, offsets, z, zp)
    for c in range(len(rho)):
        lo, hi = offsets[c], offsets[c + 1]
        alone = quarnel.six_columns(K_P, K_M, rho[c:c + 1], [0, hi - lo], z[lo:hi], zp[lo:hi])
        assert np.array_equal(alone, whole[lo:hi])
    picked = [3, 0, 4]  # another company, another order, one thread
    rows = np.concatenate([np.arange(offsets[c], offsets[c + 1]) for c in picked])
    sub = quarnel.six_columns(K_P, K_M, rho[picked], np.concatenate([[0], np.cumsum(
        [sizes[c] for c in picked])]), z[rows], zp[rows], n_threads=1)
    assert np.array_equal(sub, whole[rows])


@pytest.mark.parametrize("rho, deepest, want", [
    (7.5, -1.5, [3, 41, 50]), (300.0, -1.5, [3, 41, 50]),  # the near rule and the far route
    # the deepest member's result below every double: the deepest one whose result lives
    # (member 57) tests the rule too
    (7.5, -1400.0, [3, 41, 50, 57]),
])
def test_a_piece_of_a_column_with_its_witnesses_in_front_keeps_its_bits(rho, deepest, want):
    # What lets a task carry part of a big column: its rule and route follow the witnesses.
    rng = np.random.default_rng(6)
    z, zp = rng.uniform(0.0, 1.0, 60), -rng.uniform(0.0, 1.0, 60)
    z[41], zp[41] = 0.001, -0.002
    z[50], zp[3] = 1.5, deepest
    whole = quarnel.six_columns(K_P, K_M, [rho], [0, 60], z, zp)
    witnesses = plan.column_witnesses(z, zp, K_M)
    assert witnesses == want
    rows = np.r_[witnesses, 5:20]
    piece = quarnel.six_columns(K_P, K_M, [rho], [0, len(rows)], z[rows], zp[rows])
    assert np.array_equal(piece[len(want):], whole[5:20])


# ---------------------------------------------------------------- six_pairs(client=...)


@ELSEWHERE
@pytest.mark.parametrize("task_ns, progress", [(plan.TASK_NS, False), (2e7, True)])
def test_cluster_result_equals_the_local_call(client, fill, monkeypatch, capsys, task_ns,
                                              progress):
    # The big column goes in pieces, each carrying its column's witnesses; short tasks
    # make many more tasks.
    monkeypatch.setattr(plan, "TASK_NS", task_ns)
    rho, z, zp, want = fill
    settings = plan.column_settings(K_P, K_M, P_FILL, api.LAM_MULT, api.COLUMN_DETOUR,
                                     api.ORDER, 0)
    tasks = plan.plan_tasks(settings, quarnel.group_columns(rho), rho, z, zp, 2)
    assert any(t.offsets is None for t in tasks) and any(t.offsets is not None for t in tasks)
    assert sum(t.skip > 0 for t in tasks) >= 2 and len(tasks) < 200
    assert np.array_equal(np.sort(np.concatenate([t.rows for t in tasks])), np.arange(len(rho)))
    got = bounded(quarnel.six_pairs, K_P, K_M, rho, z, zp, p=P_FILL, client=client,
                  progress=progress)
    assert np.array_equal(got, want)
    err = capsys.readouterr().err
    assert (f"{len(rho)}/{len(rho)} pairs" in err) == progress
    wait_until(lambda: quarnel_tasks_on(client) == [], "the tasks to be released")


def test_without_a_client_dask_is_not_imported():
    script = ("import sys, quarnel; quarnel.six_pairs(1.0, 2.0, [1.0], [0.1], [-0.1]); "
              "print(sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed', "
              "'zarr') or m == 'quarnel.distributed'))")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=WAIT, check=True)
    assert run.stdout.strip() == "[]"


@ELSEWHERE
def test_a_killed_worker_is_survived(client, fill, monkeypatch):
    monkeypatch.setattr(plan, "TASK_NS", 5e7)  # many short tasks: the kill lands mid-fill
    rho, z, zp, want = fill
    pids = client.run(os.getpid)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        call = pool.submit(quarnel.six_pairs, K_P, K_M, rho, z, zp, p=P_FILL, client=client)
        busy = {}
        wait_until(lambda: busy.update((a, k) for a, k in client.processing().items() if k)
                   or busy, "a busy worker")
        victim = next(iter(busy))
        os.kill(pids[victim], signal.SIGKILL)
        assert not call.done()
        got = call.result(timeout=WAIT)
    assert np.array_equal(got, want)
    client.wait_for_workers(2, timeout=WAIT)
    assert pids[victim] not in client.run(os.getpid).values()


# The same fault in the column batch and the point batch, whichever route the column takes.
FAULT = """
import numpy as np
from quarnel import _engine as engine
ENTRIES = ("six_columns", "six_columns_shown", "six_batch")
engine.unfaulted = getattr(engine, "unfaulted", [getattr(engine, e) for e in ENTRIES])
def _faulty(real):
    def call(k_p, k_m, rho, *rest):
        if np.any(rho == 7.25):
            raise {error}
        return real(k_p, k_m, rho, *rest)
    return call
for entry, real in zip(ENTRIES, engine.unfaulted):
    setattr(engine, entry, _faulty(real))
"""
UNFAULT = """
from quarnel import _engine as engine
ENTRIES = ("six_columns", "six_columns_shown", "six_batch")
for entry, real in zip(ENTRIES, getattr(engine, "unfaulted", [])):
    setattr(engine, entry, real)
"""


@ELSEWHERE
@pytest.mark.parametrize("error", ['ValueError("need z >= 0 >= zp")',
                                   'MemoryError("std::bad_alloc")',
                                   'RuntimeError("column rule failed")'])
def test_a_worker_failure_reaches_the_caller_as_it_would_locally(client, fill, error):
    rho, z, zp, _ = fill
    rho = rho.copy()
    values, counts = np.unique(rho, return_counts=True)
    rho[rho == values[np.argmax(counts)]] = 7.25  # the big column fails where it runs
    source = FAULT.format(error=error)
    try:
        exec(source, {})
        with pytest.raises(Exception) as local:
            quarnel.six_pairs(K_P, K_M, rho, z, zp, p=P_FILL)
        client.run(exec, source, {})
        with pytest.raises(Exception) as remote:
            bounded(quarnel.six_pairs, K_P, K_M, rho, z, zp, p=P_FILL, client=client,
                    progress=True)
    finally:
        exec(UNFAULT, {})
        client.run(exec, UNFAULT, {})
    assert type(remote.value) is type(local.value)
    assert str(remote.value) == str(local.value)
    wait_until(lambda: quarnel_tasks_on(client) == [], "the other tasks to be cancelled")


# ---------------------------------------------------------------- quarnel fill


def write_pairs(folder, n_columns=60, members=8, seed=3, rho_max=300.0):
    rho, z, zp = fill_pairs(n_columns, members, seed, rho_max)
    path = folder / "pairs.npy"
    np.save(path, np.stack([rho, z, zp], axis=1))
    return path, np.stack([rho, z, zp], axis=1)


FILL = ["--k-p", "1", "--k-m", "3-0.5j"]


def run_fill(args, cwd, **kw):
    return subprocess.run([sys.executable, "-m", "quarnel", "fill", *args], cwd=cwd,
                          capture_output=True, text=True, timeout=WAIT, **kw)


def chunk_files(store):
    # A chunk is written to a temporary name and renamed into place while a fill runs: a
    # name the walk lists may be gone by the time it is looked at.
    found = {}
    for folder, _, names in os.walk(store / "c"):
        for name in names:
            try:
                st = os.stat(os.path.join(folder, name))
            except FileNotFoundError:
                continue
            found[os.path.join(folder, name)] = (st.st_ino, st.st_mtime_ns)
    return found


def snapshot(folder):
    return {p: p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


@ELSEWHERE
def test_fill_writes_each_chunk_as_six_pairs_of_its_rows(tmp_path, client):
    path, pairs = write_pairs(tmp_path, n_columns=30, members=10)
    csv = tmp_path / "pairs.csv"
    csv.write_text("rho,z,zp\n" + "".join(f"{a!r},{b!r},{c!r}\n" for a, b, c in pairs.tolist()))
    here = run_fill([str(path), *FILL, "--p", "1", "--out", "here.zarr", "--chunk-rows", "64"],
                    tmp_path)
    assert here.returncode == 0, here.stderr
    assert "5 chunks (0 kept, 5 computed in this process)" in here.stdout
    there = run_fill([str(csv), *FILL, "--p", "1", "--out", "there.zarr", "--chunk-rows", "64",
                      "--scheduler", client.scheduler.address, "--progress"], tmp_path)
    assert there.returncode == 0, there.stderr
    assert "300/300 pairs" in there.stderr
    out = zarr.open_array(tmp_path / "here.zarr", mode="r")
    assert out.shape == (300, 6) and out.dtype == np.complex128 and out.chunks == (64, 6)
    record = out.attrs["quarnel_fill"]
    assert record["k_p"] == 1.0 and record["k_m"] == [3.0, -0.5]
    assert record["settings"]["p"] == 1 and record["chunk_rows"] == 64
    data = out[:]
    for lo in range(0, 300, 64):
        block = pairs[lo:lo + 64]
        want = quarnel.six_pairs(K_P, K_M, block[:, 0], block[:, 1], block[:, 2], p=1)
        assert np.array_equal(data[lo:lo + 64], want)
    assert np.array_equal(zarr.open_array(tmp_path / "there.zarr", mode="r")[:], data)
    local = run_fill([str(path), *FILL, "--p", "1", "--out", "local.zarr", "--chunk-rows", "64",
                      "--workers", "1"], tmp_path)
    assert local.returncode == 0, local.stderr
    assert "(0 kept, 5 computed on a local cluster of 1)" in local.stdout
    assert np.array_equal(zarr.open_array(tmp_path / "local.zarr", mode="r")[:], data)


@ELSEWHERE
def test_fill_resumes_after_sigkill_without_recomputing(tmp_path):
    path, _ = write_pairs(tmp_path, n_columns=100, members=12, seed=4, rho_max=100.0)
    args = [str(path), *FILL, "--chunk-rows", "20"]  # 60 short chunks: the kill lands mid-fill
    store = tmp_path / "out.zarr"
    first = subprocess.Popen([sys.executable, "-m", "quarnel", "fill", *args, "--out", "out.zarr"],
                             cwd=tmp_path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: first.poll() is not None or len(chunk_files(store)) >= 2,
                   "chunks to be written", every=0.005)
        first.send_signal(signal.SIGKILL)
        assert first.wait(timeout=WAIT) == -signal.SIGKILL
    finally:
        if first.poll() is None:
            first.kill()
            first.wait(timeout=WAIT)
    # A chunk counts once its digests are written after it; a kill may fall in between.
    digested = chunk_files(store / "chunk_digests")
    kept = {p: v for p, v in chunk_files(store).items()
            if os.path.join(store, "chunk_digests", os.path.relpath(p, store)) in digested}
    assert 1 <= len(kept) < 60
    again = run_fill(args + ["--out", "out.zarr", "--progress"], tmp_path)
    assert again.returncode == 0, again.stderr
    assert "1200/1200 pairs" in again.stderr  # the kept pairs count too
    assert f"60 chunks ({len(kept)} kept, {60 - len(kept)} computed" in again.stdout
    after = chunk_files(store)
    assert len(after) == 60 and all(after[p] == kept[p] for p in kept)
    assert not [p for p in after if p.endswith(".partial")]
    assert _cli.main(["fill", *args, "--out", str(tmp_path / "whole.zarr")]) == 0
    resumed = zarr.open_array(store, mode="r")[:]
    assert np.array_equal(resumed, zarr.open_array(tmp_path / "whole.zarr", mode="r")[:])
    assert not np.isnan(resumed).any()


@pytest.mark.parametrize("change", [["--k-m", "3-0.4j"], ["--k-p", "1.5"], ["--p", "3"],
                                    ["--rtol", "1e-6"],
                                    ["--chunk-rows", "32"], ["other pairs"]])
def test_fill_refuses_a_store_of_another_fill_and_leaves_it(tmp_path, capsys, change):
    path, pairs = write_pairs(tmp_path, n_columns=4, members=10)
    args = [str(path), *FILL, "--chunk-rows", "16", "--out", str(tmp_path / "out.zarr")]
    assert _cli.main(["fill", *args]) == 0
    before = snapshot(tmp_path / "out.zarr")
    if change == ["other pairs"]:
        pairs[3, 1] += 0.125
        np.save(path, pairs)
    else:
        args += change
    with pytest.raises(SystemExit) as done:
        _cli.main(["fill", *args])
    assert done.value.code == 2
    err = capsys.readouterr().err
    assert "usage:" in err and "holds a fill with other" in err and "Nothing was changed" in err
    assert snapshot(tmp_path / "out.zarr") == before


def test_fill_refuses_what_is_not_its_store(tmp_path, capsys):
    path, _ = write_pairs(tmp_path, n_columns=2, members=3)
    zarr.create_array(store=str(tmp_path / "other.zarr"), shape=(6, 6), dtype="complex128")
    (tmp_path / "notes.txt").write_text("keep me")
    for out, words in (("other.zarr", "not a fill made by quarnel"),
                       ("notes.txt", "not a Zarr store")):
        before = snapshot(tmp_path)
        with pytest.raises(SystemExit) as done:
            _cli.main(["fill", str(path), *FILL, "--out", str(tmp_path / out)])
        assert done.value.code == 2 and words in capsys.readouterr().err
        assert snapshot(tmp_path) == before


@pytest.mark.parametrize("pairs, change, words", [
    ("good", ["--k-p", "0"], "k_p"),
    ("good", ["--k-m", "nan"], "--k-m"),
    ("good", ["--p", "21"], "column p out of range"),
    ("good", ["--workers", "0"], "--workers"),
    ("good", ["--workers", "2", "--scheduler", "tcp://127.0.0.1:1"], "not allowed with"),
    ("good", ["--chunk-rows", "0"], "--chunk-rows"),
    ("good", ["--out", "missing/out.zarr"], "cannot write into"),
    ("good", ["--scheduler", "tcp://127.0.0.1:9"], "cannot connect"),
    ("z<0", [], "pair 2 (counting from 0): need z >= 0 >= zp"),
    ("R=0", [], "pair 1 (counting from 0): need R > 0"),
    ("nan", [], "pair 0 (counting from 0): rho, z and zp must be finite"),
    ("far", [], "pair 1 (counting from 0): need rho * max(k_p, |k_m|) <= 1e+14"),
    ("2col", [], "expected shape (n, 3)"),
    ("empty", [], "holds no pairs"),
    ("header", [], "header rho,z,zp"),
    ("text", [], "expected a .npy or .csv file"),
    ("missing", [], "cannot read"),
])
def test_fill_bad_arguments_exit_2_and_write_nothing(tmp_path, capsys, pairs, change, words):
    good = np.array([[1.0, 0.1, -0.1], [0.0, 0.2, 0.0], [2.0, 0.3, -0.2]])
    files = {"good": ("p.npy", good), "z<0": ("p.npy", good * [[1, 1, 1], [1, 1, 1], [1, -1, 1]]),
             "R=0": ("p.npy", np.array([[1.0, 0.1, -0.1], [0.0, 0.0, 0.0]])),
             "nan": ("p.npy", np.array([[np.nan, 0.1, -0.1]])),
             "far": ("p.npy", np.array([[1.0, 0.1, -0.1], [1e300, 0.1, -0.1]])),
             "2col": ("p.npy", good[:, :2]), "empty": ("p.npy", np.zeros((0, 3))),
             "header": ("p.csv", "r,z,zp\n1,0.1,-0.1\n"), "text": ("p.txt", "1 0.1 -0.1\n"),
             "missing": ("p.npy", None)}
    name, content = files[pairs]
    if isinstance(content, np.ndarray):
        np.save(tmp_path / name, content)
    elif content is not None:
        (tmp_path / name).write_text(content)
    before = snapshot(tmp_path)
    args = ["fill", str(tmp_path / name), *FILL, "--out", str(tmp_path / "out.zarr")]
    for i in range(0, len(change), 2):
        flag, value = change[i], change[i + 1]
        if flag == "--out":
            value = str(tmp_path / value)
        if flag in args:
            args[args.index(flag) + 1] = value
        else:
            args += [flag, value]
    with dask.config.set({"distributed.comm.timeouts.connect": "2s"}), \
            pytest.raises(SystemExit) as done:
        bounded(_cli.main, args)
    assert done.value.code == 2
    err = capsys.readouterr().err
    assert "usage:" in err and words in err
    assert snapshot(tmp_path) == before and not (tmp_path / "out.zarr").exists()


def test_fill_takes_rtol_as_six_pairs_does(tmp_path):
    path, pairs = write_pairs(tmp_path, n_columns=3, members=4)
    out = tmp_path / "o.zarr"
    assert _cli.main(["fill", str(path), *FILL, "--rtol", "1e-8", "--out", str(out)]) == 0
    stored = zarr.open_array(out, mode="r")
    assert stored.attrs["quarnel_fill"]["settings"]["rtol"] == 1e-8
    want = quarnel.six_pairs(K_P, K_M, pairs[:, 0], pairs[:, 1], pairs[:, 2], rtol=1e-8)
    assert np.array_equal(stored[:], want)


# ---------------------------------------------------------------- a cluster that goes away


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def dask_processes(*commands):
    """`dask scheduler` / `dask worker` processes on 127.0.0.1, each in its own process
    group (a worker's nanny starts the worker process), all killed at the end."""
    started = []
    try:
        for command in commands:
            started.append(subprocess.Popen(
                [sys.executable, "-m", "distributed.cli." + command[0], *command[1:]],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
        yield started
    finally:
        for process in started:
            kill_group(process)
            process.wait(timeout=WAIT)


def kill_group(process):
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, signal.SIGKILL)


def scheduler_command(port):
    return ["dask_scheduler", "--host", "127.0.0.1", "--port", str(port),
            "--dashboard-address", "127.0.0.1:0", "--no-show"]


def wait_for_scheduler(address):
    def up():
        try:
            with distributed.Client(address, timeout=2):
                return True
        except (OSError, TimeoutError):
            return False

    wait_until(up, f"a scheduler at {address}", every=0.5)


@ELSEWHERE
def test_a_scheduler_without_workers_is_waited_for_only_as_long_as_asked(tmp_path):
    path, _ = write_pairs(tmp_path, n_columns=4, members=5)
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    with dask_processes(scheduler_command(port)):
        wait_for_scheduler(address)
        done = run_fill([str(path), *FILL, "--out", "out.zarr", "--scheduler", address,
                         "--wait-workers", "1.5"], tmp_path)
    assert done.returncode == 1
    assert f"the Dask scheduler at {address} has no worker; waiting up to 1.5 s" in done.stderr
    assert done.stderr.strip().splitlines()[-1] == (
        f"quarnel fill: error: no worker joined the Dask scheduler at {address} within 1.5 s")
    assert "Traceback" not in done.stderr
    assert not (tmp_path / "out.zarr" / "c").exists()


@ELSEWHERE
@pytest.mark.parametrize("lost", ["scheduler", "workers"])
def test_a_lost_cluster_ends_the_fill_with_one_line_and_a_sound_store(tmp_path, lost):
    path, pairs = write_pairs(tmp_path, n_columns=100, members=12, seed=4, rho_max=100.0)
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    store = tmp_path / "out.zarr"
    args = [str(path), *FILL, "--chunk-rows", "20", "--out", "out.zarr"]
    worker = ["dask_worker", address, "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard"]
    with dask_processes(scheduler_command(port)) as (scheduler,):
        wait_for_scheduler(address)
        with dask_processes(worker) as (workers,):
            with distributed.Client(address, timeout=WAIT) as watcher:
                watcher.wait_for_workers(1, timeout=WAIT)
            fill = subprocess.Popen([sys.executable, "-m", "quarnel", "fill", *args,
                                     "--scheduler", address, "--wait-workers", "2"],
                                    cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
            try:
                wait_until(lambda: fill.poll() is not None or len(chunk_files(store)) >= 4,
                           "chunks to be written", every=0.01)
                kill_group(scheduler if lost == "scheduler" else workers)
                out, err = fill.communicate(timeout=WAIT)
            finally:
                if fill.poll() is None:
                    fill.kill()
                    fill.wait(timeout=WAIT)
    assert fill.returncode == 1, err
    what = (f"lost the Dask scheduler at {address}" if lost == "scheduler"
            else f"no worker left on the Dask scheduler at {address} for 2 s")
    assert err.strip().splitlines()[-1] == (f"quarnel fill: error: {what}; the chunks written "
                                            "so far are kept: rerun to resume"), err
    assert "Traceback" not in err
    if lost == "workers":
        assert f"no worker left on the Dask scheduler at {address}; waiting up to 2 s" in err
    checked = subprocess.run([sys.executable, "-m", "quarnel", "verify", "out.zarr", str(path)],
                             cwd=tmp_path, capture_output=True, text=True, timeout=WAIT)
    assert checked.returncode == 1 and " 0 damaged" in checked.stdout, checked.stdout
    again = run_fill(args, tmp_path)
    assert again.returncode == 0, again.stderr
    whole = run_fill([str(path), *FILL, "--chunk-rows", "20", "--out", "whole.zarr"], tmp_path)
    assert whole.returncode == 0, whole.stderr
    assert np.array_equal(zarr.open_array(store, mode="r")[:],
                          zarr.open_array(tmp_path / "whole.zarr", mode="r")[:])


@ELSEWHERE
def test_a_client_closed_during_six_pairs_ends_the_call_with_a_clear_error(client, fill,
                                                                           monkeypatch):
    monkeypatch.setattr(plan, "TASK_NS", 5e7)  # many short tasks: the close lands mid-fill
    rho, z, zp, _ = fill
    other = distributed.Client(client.scheduler.address, timeout=WAIT)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        call = pool.submit(quarnel.six_pairs, K_P, K_M, rho, z, zp, p=P_FILL, client=other)
        wait_until(lambda: call.done() or any(client.processing().values()), "busy workers")
        other.close(timeout=60)
        with pytest.raises(qd.ClusterLost, match="the Dask client was closed"):
            call.result(timeout=WAIT)
    wait_until(lambda: quarnel_tasks_on(client) == [], "the closed client's tasks to go")
