"""What `quarnel fill` trusts and `quarnel verify` checks: damaged chunks, edited array
descriptions, pairs changed or truncated under a running fill, unreadable inputs, a full
or read-only disk. Every case asserts the exit status, the message, and that no wrong row
is ever counted as done.
"""

import contextlib
import json
import os
import subprocess
import uuid

import numpy as np
import pytest

import quarnel
from quarnel import _cli, _fill_store

zarr = pytest.importorskip("zarr")

FILL = ["--k-p", "1", "--k-m", "3-0.5j", "--p", "1"]
N, ROWS = 400, 100  # four chunks


def make_pairs(n=N, seed=5):
    rng = np.random.default_rng(seed)
    rho = np.repeat(rng.uniform(0.05, 30.0, n // 8), 8)
    s = rng.uniform(0.01, 2.0, n)
    share = rng.uniform(0.0, 1.0, n)
    return np.stack([rho, s * share, -s * (1.0 - share)], axis=1)


def expected(pairs, rows=ROWS):
    return np.concatenate([quarnel.six_pairs(1.0, 3 - 0.5j, *pairs[lo:lo + rows].T, p=1)
                           for lo in range(0, len(pairs), rows)])


def snapshot(folder):
    return {p: p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def command(name, args, capsys):
    """A quarnel command in this process: (exit status, stdout, stderr)."""
    try:
        status = _cli.main([name, *map(str, args)])
    except SystemExit as done:
        status = done.code
    out, err = capsys.readouterr()
    return status, out, err


def fill(args, capsys):
    return command("fill", args, capsys)


def verify(args, capsys):
    status, out, err = command("verify", args, capsys)
    return status, out + err


@pytest.fixture
def filled(tmp_path, capsys):
    """A finished fill of 400 pairs in four chunks: (pairs path, store path, its results)."""
    pairs = make_pairs()
    path = tmp_path / "pairs.npy"
    np.save(path, pairs)
    store = tmp_path / "out.zarr"
    status, out, err = fill([path, *FILL, "--chunk-rows", ROWS, "--out", store], capsys)
    assert status == 0, err
    data = zarr.open_array(store, mode="r")[:]
    assert np.array_equal(data, expected(pairs))
    return path, store, data


def damage(file, how):
    data = bytearray(file.read_bytes())
    if how == "flipped byte":
        data[len(data) // 2] ^= 0x10
    elif how == "truncated":
        data = data[:len(data) // 2]
    else:
        data = bytearray(len(data))
    file.write_bytes(bytes(data))


@pytest.mark.parametrize("how", ["flipped byte", "truncated", "zeros"])
def test_a_damaged_chunk_is_found_and_recomputed(filled, capsys, how):
    path, store, data = filled
    damage(store / "c" / "1" / "0", how)
    status, report = verify([store, path], capsys)
    assert status == 1
    assert "chunk 1 (rows 100 to 199): damaged" in report
    assert "4 chunks against" in report and "3 sound, 1 damaged, 0 missing" in report
    status, out, err = fill([path, *FILL, "--chunk-rows", ROWS, "--out", store], capsys)
    assert status == 0, err
    assert "4 chunks (3 kept, 1 damaged and recomputed, 0 computed in this process)" in out
    assert np.array_equal(zarr.open_array(store, mode="r")[:], data)
    assert verify([store, path], capsys)[0] == 0


def test_a_damaged_digest_or_a_swapped_chunk_is_not_kept(filled, capsys):
    path, store, data = filled
    chunk = store / "c"
    # Chunk 2's bytes under chunk 3's key: a sound checksum, but not chunk 3's results.
    (chunk / "3" / "0").write_bytes((chunk / "2" / "0").read_bytes())
    damage(store / _fill_store.DIGESTS / "c" / "0" / "0", "flipped byte")
    status, report = verify([store], capsys)
    assert status == 1
    assert "chunk 0 (rows 0 to 99): damaged: its digests do not decode" in report
    assert "chunk 3 (rows 300 to 399): damaged: its results do not match their digest" in report
    status, out, err = fill([path, *FILL, "--chunk-rows", ROWS, "--out", store], capsys)
    assert status == 0 and "(2 kept, 2 damaged and recomputed, 0 computed" in out
    assert np.array_equal(zarr.open_array(store, mode="r")[:], data)


def test_verify_lists_missing_chunks_and_other_pairs(filled, capsys):
    path, store, _ = filled
    os.unlink(store / "c" / "2" / "0")
    status, report = verify([store], capsys)
    assert status == 1 and "chunk 2 (rows 200 to 299): missing: not written" in report
    other = make_pairs(seed=6)
    np.save(path, other)
    status, report = verify([store, path], capsys)
    assert status == 1 and "not the pairs" in report
    assert report.count("computed from other rows than the pairs hold now") == 3
    status, report = verify([path.parent / "nothing.zarr"], capsys)
    assert status == 2 and "argument STORE" in report


def edit_metadata(store, change):
    meta_path = store / "zarr.json"
    meta = json.loads(meta_path.read_text())
    codecs = meta["codecs"]
    if change == "dtype":
        meta["data_type"] = "complex64"
    elif change == "byte order":
        codecs[0]["configuration"]["endian"] = "big"
    elif change == "no checksum":
        meta["codecs"] = [c for c in codecs if c["name"] != "crc32c"]
    elif change == "chunk grid":
        meta["chunk_grid"]["configuration"]["chunk_shape"] = [50, 6]
    elif change == "fill value":
        meta["fill_value"] = [0.0, 0.0]
    elif change == "shape":
        meta["shape"] = [2000, 6]
    elif change == "k_m":
        meta["attributes"]["quarnel_fill"]["k_m"] = "3-0.5j"
    meta_path.write_text(json.dumps(meta))


@pytest.mark.parametrize("change, words", [
    ("dtype", 'array data_type: stored "complex64", this fill writes "complex128"'),
    ("byte order", "array codecs: stored"),
    ("no checksum", "array codecs: stored"),
    ("chunk grid", "array chunk_grid: stored"),
    ("fill value", "array fill_value: stored [0.0, 0.0]"),
    ("shape", "array shape: stored [2000, 6], this fill writes [400, 6]"),
    ("k_m", "media: stored k_p = 1.0, k_m = '3-0.5j'"),
])
def test_an_edited_array_description_is_refused_and_left(filled, capsys, change, words):
    path, store, _ = filled
    edit_metadata(store, change)
    before = snapshot(store)
    status, _, err = fill([path, *FILL, "--chunk-rows", ROWS, "--out", store], capsys)
    assert status == 2
    assert "holds a fill with other" in err and words in err and "Nothing was changed" in err
    assert "Traceback" not in err
    assert snapshot(store) == before


class EditAfterFirstWrite:
    """Runs ``edit`` once, right after the fill wrote its first chunk."""

    def __init__(self, monkeypatch, edit):
        real = _fill_store.FillStore.write
        self.done = False

        def write(store, j, block, rows):
            real(store, j, block, rows)
            if not self.done:
                self.done = True
                edit()

        monkeypatch.setattr(_fill_store.FillStore, "write", write)


def rewrite_rows(path, lo, hi):
    """Changes rows lo .. hi - 1 of a .npy in place (rho grows by a half)."""
    pairs = np.load(path, mmap_mode="r+")
    pairs[lo:hi, 0] *= 1.5
    pairs.flush()
    del pairs


@pytest.mark.parametrize("rows, edited", [((300, 400), "not yet read"), ((0, 100), "written")])
def test_pairs_changed_under_a_fill_end_it_and_nothing_wrong_is_kept(tmp_path, capsys,
                                                                      monkeypatch, rows,
                                                                      edited):
    pairs = make_pairs()
    path, store = tmp_path / "pairs.npy", tmp_path / "out.zarr"
    np.save(path, pairs)
    args = [path, *FILL, "--chunk-rows", ROWS, "--out", store]
    EditAfterFirstWrite(monkeypatch, lambda: rewrite_rows(path, *rows))
    status, out, err = fill(args, capsys)
    assert status == 2 and out == ""
    assert "argument PAIRS:" in err and "changed while the fill ran" in err
    assert len(err.strip().splitlines()) == 1
    monkeypatch.undo()
    # The store holds the original pairs' results only: with them it is sound as far as
    # it goes, and the resume completes it.
    np.save(path, pairs)
    status, report = verify([store, path], capsys)
    assert "damaged" not in report.replace("0 damaged", "")
    status, out, err = fill(args, capsys)
    assert status == 0, err
    assert np.array_equal(zarr.open_array(store, mode="r")[:], expected(pairs))


def test_a_pairs_file_truncated_under_a_fill_is_an_error_not_a_crash(tmp_path, capsys,
                                                                     monkeypatch):
    pairs = make_pairs()
    path, store = tmp_path / "pairs.npy", tmp_path / "out.zarr"
    np.save(path, pairs)
    size = path.stat().st_size
    EditAfterFirstWrite(monkeypatch, lambda: os.truncate(path, size - 1000))
    status, out, err = fill([path, *FILL, "--chunk-rows", ROWS, "--out", store], capsys)
    assert status == 2
    assert "was truncated while the fill ran" in err and "Traceback" not in err
    assert len(err.strip().splitlines()) == 1
    written = zarr.open_array(store, mode="r")
    assert np.array_equal(written[:ROWS], expected(pairs)[:ROWS])
    assert np.isnan(written[ROWS:]).all()


@pytest.mark.parametrize("name, content, words", [
    ("p.npy", "npz", "cannot read"),
    ("p.npy", "short", "is truncated"),
    ("p.npy", "object", "expected real numbers"),
])
def test_unreadable_pairs_are_one_line_and_exit_2(tmp_path, capsys, name, content, words):
    pairs = make_pairs(16)
    target = tmp_path / name
    if content == "npz":
        with open(target, "wb") as f:
            np.savez(f, pairs=pairs)
    elif content == "short":
        np.save(target, pairs)
        os.truncate(target, target.stat().st_size - 8)
    else:
        np.save(target, pairs.astype(object), allow_pickle=True)
    status, _, err = fill([target, *FILL, "--out", tmp_path / "out.zarr"], capsys)
    assert status == 2 and "argument PAIRS: " in err and words in err and "Traceback" not in err
    assert not (tmp_path / "out.zarr").exists()


@pytest.mark.parametrize("layout", ["C", "F"])
def test_pairs_are_read_as_stored_in_any_layout_and_csv_with_a_byte_order_mark(tmp_path,
                                                                              capsys, layout):
    pairs = make_pairs(40)
    npy = tmp_path / "p.npy"
    np.save(npy, np.asarray(pairs.astype(">f4"), order=layout))
    csv = tmp_path / "p.csv"
    body = "rho,z,zp\r\n" + "".join(f"{a!r},{b!r},{c!r}\r\n" for a, b, c in pairs.tolist())
    csv.write_bytes(b"\xef\xbb\xbf" + body.encode())  # as spreadsheet programs write it
    for source, want in ((npy, pairs.astype(">f4").astype(np.float64)), (csv, pairs)):
        out = tmp_path / f"{source.suffix[1:]}.zarr"
        status, _, err = fill([source, *FILL, "--chunk-rows", 16, "--out", out], capsys)
        assert status == 0, err
        assert np.array_equal(zarr.open_array(out, mode="r")[:], expected(want, 16))


@contextlib.contextmanager
def small_tmpfs(folder, size):
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(folder)],
                             capture_output=True, text=True, timeout=30)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield folder
    finally:
        subprocess.run(["umount", "-l", str(folder)], capture_output=True, timeout=30)


def test_a_full_disk_ends_the_fill_with_one_line_and_keeps_what_was_written(tmp_path, capsys):
    pairs = make_pairs(2000)
    path = tmp_path / "pairs.npy"
    np.save(path, pairs)
    with small_tmpfs(tmp_path / f"disk-{uuid.uuid4().hex[:6]}", "96k") as disk:
        args = [path, *FILL, "--chunk-rows", ROWS, "--out", disk / "out.zarr"]
        status, out, err = fill(args, capsys)
        assert status == 2 and out == ""
        assert "No space left on device" in err and "rerun to resume" in err
        assert len(err.strip().splitlines()) == 1
        status, report = verify([disk / "out.zarr", path], capsys)
        assert status == 1 and "missing" in report and " 0 damaged" in report
        sound = int(report.split(" sound")[0].rsplit(" ", 1)[1])
        assert sound >= 1
        before = snapshot(disk)
        status, out, err = fill(args, capsys)
        assert status == 2 and "no space left for a chunk" in err.lower()
        assert snapshot(disk) == before  # refused before any chunk was computed
        written = zarr.open_array(disk / "out.zarr", mode="r")[:]
        want = expected(pairs)
        done = ~np.isnan(written).any(axis=1)
        assert done.sum() == sound * ROWS and np.array_equal(written[done], want[done])


def test_a_store_that_cannot_be_written_is_refused_before_any_work(tmp_path, capsys):
    pairs = make_pairs()
    path = tmp_path / "pairs.npy"
    np.save(path, pairs)
    with small_tmpfs(tmp_path / f"disk-{uuid.uuid4().hex[:6]}", "1m") as disk:
        store = disk / "out.zarr"
        args = [path, *FILL, "--chunk-rows", ROWS, "--out", store]
        assert fill(args, capsys)[0] == 0
        os.unlink(store / "c" / "3" / "0")
        before = snapshot(disk)
        subprocess.run(["mount", "-o", "remount,ro", str(disk)], check=True, timeout=30)
        status, out, err = fill(args, capsys)
        assert status == 2 and "cannot write into" in err and "Traceback" not in err
        assert snapshot(disk) == before
