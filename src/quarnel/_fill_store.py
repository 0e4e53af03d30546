"""A fill written into a Zarr array chunk by chunk, resumable after the writer was killed,
and checked chunk by chunk whenever it is resumed or verified.

The array has shape (n, 6), complex128, one chunk of ``chunk_rows`` pairs per task,
little-endian, compressed with zstd and closed by a CRC-32C checksum that Zarr checks
whenever it decodes the chunk. Its attribute ``quarnel_fill`` records the media, the
settings, the chunking and a digest of the pairs. Chunk j holds ``six_pairs`` of rows
j*chunk_rows .. (j+1)*chunk_rows - 1, a pure function of those, so a rerun writes the
same bits.

Beside the chunks, the small array ``chunk_digests`` inside the store binds every chunk
to its inputs: its row j holds the SHA-256 of the rows chunk j was computed from, as the
task read them, then the SHA-256 of the chunk's results. It is written after the chunk.
A chunk counts as done only when both are stored, the chunk decodes, its results match
their digest and its rows digest matches the rows of the pairs file as they are now.

Zarr (3.1.3 on) writes every chunk to a temporary file and renames it into place, so a
key is never half written, and ``write_empty_chunks`` keeps even an all-zero chunk
stored. Only this process writes; the store's directory is locked for the run so that
two fills cannot share it.
"""

from __future__ import annotations

import contextlib
import fcntl
import functools
import hashlib
import json
import os
import shutil
from collections.abc import Callable, Iterator
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from quarnel._near_interface import six_pairs
from quarnel._progress import Progress
from quarnel._pairs_file import PairsChanged, PairsFile, rows_digest

CHUNK_ROWS = 65536
ATTRIBUTE = "quarnel_fill"
DIGESTS = "chunk_digests"
_DIGEST_BYTES = 32


class StoreRefused(Exception):
    """The output path holds something this fill must not write into, or cannot be written."""


def description(k_p: float, k_m: complex, settings: dict[str, Any], chunk_rows: int,
                digest: str, table: str | None = None) -> dict[str, Any]:
    """The attribute that identifies a fill, as it reads back from JSON. ``table`` is the
    checksum of the interpolation table the fill reads, if any."""
    record = {"k_p": float(k_p), "k_m": [complex(k_m).real, complex(k_m).imag],
              "settings": settings, "chunk_rows": int(chunk_rows), "pairs_sha256": digest}
    if table is not None:
        record["table_sha256"] = table
    return json.loads(json.dumps(record))


# ---------------------------------------------------------------- array descriptions


def _results_layout(n: int, chunk_rows: int) -> dict[str, Any]:
    from zarr.codecs import BytesCodec, Crc32cCodec, ZstdCodec

    return dict(shape=(n, 6), chunks=(chunk_rows, 6), dtype="complex128",
                fill_value=complex("nan+nanj"), serializer=BytesCodec(endian="little"),
                compressors=(ZstdCodec(level=0), Crc32cCodec()),
                chunk_key_encoding={"name": "default", "separator": "/"}, zarr_format=3)


def _digests_layout(n_chunks: int) -> dict[str, Any]:
    from zarr.codecs import BytesCodec, Crc32cCodec

    return dict(shape=(n_chunks, 2 * _DIGEST_BYTES), chunks=(1, 2 * _DIGEST_BYTES),
                dtype="uint8", fill_value=0, serializer=BytesCodec(),
                compressors=(Crc32cCodec(),),
                chunk_key_encoding={"name": "default", "separator": "/"}, zarr_format=3)


def _n_chunks(n: int, chunk_rows: int) -> int:
    return -(-n // chunk_rows)


def _metadata(array) -> dict[str, Any]:
    """The array's description as Zarr writes it to zarr.json, without the attributes."""
    from zarr.core.buffer import default_buffer_prototype

    encoded = array.metadata.to_buffer_dict(default_buffer_prototype())["zarr.json"]
    found = json.loads(encoded.to_bytes())
    found.pop("attributes", None)
    return found


@functools.lru_cache(maxsize=4)
def _wanted_metadata(layout: str, size: int, chunk_rows: int) -> str:
    """What this fill writes as the description of one of its arrays (JSON text)."""
    import zarr
    from zarr.storage import MemoryStore

    arguments = _results_layout(size, chunk_rows) if layout == "results" else _digests_layout(size)
    return json.dumps(_metadata(zarr.create_array(store=MemoryStore(), **arguments)))


def _description_differences(name: str, stored: dict, wanted: dict) -> list[str]:
    return [f"{name} {key}: stored {json.dumps(stored.get(key))}, "
            f"this fill writes {json.dumps(wanted.get(key))}"
            for key in sorted(set(stored) | set(wanted)) if stored.get(key) != wanted.get(key)]


def _differences(stored: dict, wanted: dict) -> list[str]:
    found = []
    if stored.get("k_p") != wanted["k_p"] or stored.get("k_m") != wanted["k_m"]:
        found.append(f"media: stored k_p = {stored.get('k_p')!r}, k_m = {stored.get('k_m')!r}; "
                     f"asked k_p = {wanted['k_p']!r}, k_m = {complex(*wanted['k_m'])}")
    if stored.get("settings") != wanted["settings"]:
        found.append(f"settings: stored {stored.get('settings')}, asked {wanted['settings']}")
    if stored.get("chunk_rows") != wanted["chunk_rows"]:
        found.append(f"chunk rows: stored {stored.get('chunk_rows')!r}, "
                     f"asked {wanted['chunk_rows']}")
    if stored.get("table_sha256") != wanted.get("table_sha256"):
        found.append("interpolation table: stored " + str(stored.get("table_sha256")) +
                     ", asked " + str(wanted.get("table_sha256")))
    if stored.get("pairs_sha256") != wanted["pairs_sha256"]:
        found.append("pairs: the store was made from other pairs (their SHA-256 differs)")
    return found


def _is_empty_dir(path: str) -> bool:
    return os.path.isdir(path) and not os.listdir(path)


def _refusal(path: str, differences: list[str]) -> StoreRefused:
    return StoreRefused(f"{path!r} holds a fill with other " + "; ".join(differences) +
                        ". Nothing was changed: choose another --out, or remove it to "
                        "start over")


def open_fill(path: str):
    """The results array of the fill stored at ``path`` and its record (read only);
    raises StoreRefused when ``path`` holds anything else."""
    import zarr

    if not os.path.isdir(path):
        raise StoreRefused(f"{path!r} exists and is not a Zarr store")
    try:
        array = zarr.open_array(path, mode="r")
    except Exception:
        raise StoreRefused(f"{path!r} exists and is not a readable Zarr array") from None
    stored = array.attrs.asdict().get(ATTRIBUTE)
    if not isinstance(stored, dict):
        raise StoreRefused(f"{path!r} is a Zarr array, but not a fill made by quarnel")
    return array, stored


def check_store(path: str, wanted: dict, n: int) -> bool:
    """Raises StoreRefused unless ``path`` is free or holds this very fill, described as
    this fill would write it; True when it holds it (a resume). Reads only."""
    import zarr

    if not os.path.exists(path) or _is_empty_dir(path):
        return False
    array, stored = open_fill(path)
    differences = _differences(stored, wanted)
    rows = wanted["chunk_rows"]
    differences += _description_differences(
        "array", _metadata(array), json.loads(_wanted_metadata("results", n, rows)))
    digests = os.path.join(path, DIGESTS)
    if os.path.exists(digests):  # absent only when a kill came between the two creations
        try:
            side = _metadata(zarr.open_array(digests, mode="r"))
        except Exception:
            differences.append(f"{DIGESTS}: not a readable Zarr array")
        else:
            differences += _description_differences(
                DIGESTS, side, json.loads(_wanted_metadata("digests", _n_chunks(n, rows), 1)))
    if differences:
        raise _refusal(path, differences)
    return True


# ---------------------------------------------------------------- the store


class ChunkState(NamedTuple):
    state: str   # "sound", "missing" or "damaged"
    reason: str  # why, unless sound


class FillStore:
    """The open arrays of one fill, locked while open for writing."""

    def __init__(self, path: str, wanted: dict, n: int):
        import zarr

        self.path = path
        self.array: Any
        self.digests: Any  # None when a reader finds no digests
        self._lock: int | None
        resume = check_store(path, wanted, n)
        rows = wanted["chunk_rows"]
        _check_room(path if resume else os.path.dirname(os.path.abspath(path)), rows)
        if resume:
            _check_writable(path)
        fresh = not os.path.exists(path)
        os.makedirs(path, exist_ok=True)
        self._lock = os.open(path, os.O_RDONLY)
        try:
            fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self._lock)
            raise StoreRefused(f"another fill is writing {path!r}") from None
        config: Any = {"write_empty_chunks": True}
        try:
            if resume:
                self.array = zarr.open_array(path, mode="r+", config=config)
            else:
                self.array = zarr.create_array(store=path, attributes={ATTRIBUTE: wanted},
                                               config=config, **_results_layout(n, rows))
            digests = os.path.join(path, DIGESTS)
            if os.path.exists(digests):
                self.digests = zarr.open_array(digests, mode="r+", config=config)
            else:
                self.digests = zarr.create_array(store=digests, config=config,
                                                 **_digests_layout(self.n_chunks))
        except OSError as err:
            os.close(self._lock)
            if fresh:  # nothing of a new store is left behind
                shutil.rmtree(path, ignore_errors=True)
            raise StoreRefused(f"cannot write {path!r}: {err.strerror or err}") from None
        self._drop_partial_writes()

    @classmethod
    def reader(cls, path: str) -> FillStore:
        """The store at ``path`` for reading only (no lock)."""
        import zarr

        self = cls.__new__(cls)
        self.path, self._lock = path, None
        self.array, _ = open_fill(path)
        try:
            self.digests = zarr.open_array(os.path.join(path, DIGESTS), mode="r")
        except Exception:
            self.digests = None
        return self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._lock is not None:
            os.close(self._lock)
        return False

    @property
    def chunk_rows(self) -> int:
        return int(self.array.chunks[0])

    @property
    def n_chunks(self) -> int:
        return _n_chunks(int(self.array.shape[0]), self.chunk_rows)

    def rows(self, j: int) -> tuple[int, int]:
        lo = j * self.chunk_rows
        return lo, min(lo + self.chunk_rows, int(self.array.shape[0]))

    def _stored(self, array, j: int) -> bool:
        key = array.metadata.encode_chunk_key((j, 0))
        return os.path.exists(os.path.join(array.store_path.store.root, *key.split("/")))

    def state(self, j: int, rows: bytes | None) -> ChunkState:
        """Whether chunk j is done: stored with its digests, decoding (checksum), results
        matching their digest and, given the digest of its rows now, computed from them."""
        if not self._stored(self.array, j):
            return ChunkState("missing", "not written")
        if self.digests is None or not self._stored(self.digests, j):
            return ChunkState("missing", "written without its digests (an interrupted write)")
        try:
            record = np.asarray(self.digests[j]).tobytes()
        except Exception as err:
            return ChunkState("damaged", f"its digests do not decode ({_first_line(err)})")
        if rows is not None and record[:_DIGEST_BYTES] != rows:
            return ChunkState("damaged", "computed from other rows than the pairs hold now")
        lo, hi = self.rows(j)
        try:
            block = np.asarray(self.array[lo:hi])
        except Exception as err:
            return ChunkState("damaged", f"does not decode ({_first_line(err)})")
        if _results_digest(block) != record[_DIGEST_BYTES:]:
            return ChunkState("damaged", "its results do not match their digest")
        return ChunkState("sound", "")

    def write(self, j: int, block: NDArray[np.complex128], rows: bytes) -> None:
        lo, hi = self.rows(j)
        self.array[lo:hi] = block
        self.digests[j] = np.frombuffer(rows + _results_digest(block), dtype=np.uint8)

    def _drop_partial_writes(self) -> None:
        """Temporary files of a write that a kill interrupted; their chunks are not done."""
        for folder, _, names in os.walk(self.path):
            for name in names:
                if name.endswith(".partial"):
                    os.unlink(os.path.join(folder, name))


def _results_digest(block: NDArray[np.complex128]) -> bytes:
    return hashlib.sha256(np.ascontiguousarray(block, dtype="<c16").tobytes()).digest()


def _first_line(err: BaseException) -> str:
    text = str(err).strip().splitlines()
    return f"{type(err).__name__}: {text[0]}" if text else type(err).__name__


def _check_writable(path: str) -> None:
    for folder, _, _ in os.walk(path):
        if not os.access(folder, os.W_OK):
            raise StoreRefused(f"cannot write into {folder!r}")


def _check_room(folder: str, chunk_rows: int) -> None:
    """Refuses before any work when the device cannot take one more chunk."""
    st = os.statvfs(folder)
    free, need = st.f_bavail * st.f_frsize, chunk_rows * 6 * 16 + (1 << 16)
    if free < need:
        raise StoreRefused(f"no space left for a chunk on the device of {folder!r}: "
                           f"{free} bytes free, a chunk takes up to {need}")


# ---------------------------------------------------------------- the run


class FillCounts(NamedTuple):
    kept: int
    damaged: int   # found damaged and computed again
    computed: int  # not written before


def _local_results(fn: Callable, calls) -> Iterator[tuple[int, Any]]:
    for i, call in enumerate(calls):
        yield i, fn(*call)


@functools.lru_cache(maxsize=2)
def _table(path: str, checksum: str):
    from quarnel.table import Table

    table = Table.load(path)
    if table.checksum != checksum:
        raise ValueError(f"the table {path!r} changed during the fill")
    return table


def rows_with_table(table_path: str, checksum: str, settings: dict[str, Any], k_p: float,
                    k_m: complex, rho: NDArray, z: NDArray, zp: NDArray) -> NDArray:
    """A chunk's rows: interpolated from the table where it covers them, else six_pairs.
    The table is read once per process (a worker keeps it for the chunks after)."""
    table = _table(table_path, checksum)
    inside = table.contains(rho, z, zp)
    out = np.empty((len(rho), 6), dtype=np.complex128)
    out[inside] = table(rho[inside], z[inside], zp[inside])
    away = ~inside
    if away.any():
        out[away] = six_pairs(k_p, k_m, rho[away], z[away], zp[away], **settings)
    return out


def run_fill(store: FillStore, pairs: PairsFile, chunk_digests: list[bytes], k_p: float,
             k_m: complex, settings: dict[str, Any], *, client=None,
             wait_workers: float | None = None, progress: bool = False,
             table: tuple[str, str] | None = None) -> FillCounts:
    """Computes every chunk that is not sound and writes it as it arrives.

    Every chunk's rows are read and hashed as its task is made; rows that differ from
    the ones the fill started with end the run with PairsChanged before their chunk is
    computed, and so does a whole file that differs at the end. With ``table`` (its path
    and checksum, which the store's description names), pairs in its box are
    interpolated from it.
    """
    states = [store.state(j, chunk_digests[j]).state for j in range(store.n_chunks)]
    todo = [j for j, state in enumerate(states) if state != "sound"]
    if table is None:
        fn = functools.partial(six_pairs, **settings)
    else:
        fn = functools.partial(rows_with_table, *table, settings)
    issued: list[int] = []

    def calls():
        for j in todo:
            lo, hi = store.rows(j)
            block = pairs.rows(lo, hi)
            if rows_digest(block) != chunk_digests[j]:
                raise PairsChanged(f"rows {lo} to {hi - 1} of {pairs.path!r} changed")
            issued.append(j)
            yield k_p, k_m, block[:, 0].copy(), block[:, 1].copy(), block[:, 2].copy()

    if client is None:
        results = _local_results(fn, calls())
    else:
        from quarnel.distributed import completed

        results = completed(client, fn, calls(), name="quarnel-fill",
                            wait_workers=wait_workers)
    rows = sum(store.rows(j)[1] - store.rows(j)[0] for j in todo)
    kept = int(store.array.shape[0]) - rows  # a resumed fill's bar starts there
    with Progress(kept + rows, "fill", done=kept) if progress else contextlib.nullcontext() as bar:
        for i, block in results:
            j = issued[i]
            store.write(j, block, chunk_digests[j])
            if bar is not None:
                bar.update(len(block))
    record: Any = store.array.attrs[ATTRIBUTE]
    whole = record["pairs_sha256"]
    if pairs.digest_now() != whole:
        raise PairsChanged(f"{pairs.path!r} changed")
    damaged = states.count("damaged")
    return FillCounts(store.n_chunks - len(todo), damaged, len(todo) - damaged)
