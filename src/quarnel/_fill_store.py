"""A fill written into a Zarr array chunk by chunk, resumable after the writer was killed.

The array has shape (n, 6), complex128, one chunk of ``chunk_rows`` pairs per task; its
attribute ``quarnel_fill`` records the media, the settings, the chunking and a digest
of the pairs. Chunk j holds ``six_pairs`` of rows j*chunk_rows .. (j+1)*chunk_rows - 1,
a pure function of those, so a rerun writes the same bits.

A chunk counts as done when its key exists in the store: Zarr (3.1.3 on) writes every
chunk to a temporary file and renames it into place, so a key is never half written,
and ``write_empty_chunks`` keeps even an all-zero chunk stored. Only this process
writes; the store's directory is locked for the run so that two fills cannot share it.
"""

from __future__ import annotations

import contextlib
import fcntl
import functools
import hashlib
import json
import os
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np
from numpy.typing import NDArray

from quarnel._near_interface import six_pairs
from quarnel._progress import Progress

CHUNK_ROWS = 65536
ATTRIBUTE = "quarnel_fill"
_DIGEST_ROWS = 1 << 20


class StoreRefused(Exception):
    """The output path holds something this fill must not write into."""


def pairs_digest(pairs: NDArray) -> str:
    """SHA-256 of the pairs as little-endian float64, row after row."""
    h = hashlib.sha256()
    for lo in range(0, len(pairs), _DIGEST_ROWS):
        block = np.ascontiguousarray(pairs[lo:lo + _DIGEST_ROWS], dtype="<f8")
        h.update(block.tobytes())
    return h.hexdigest()


def description(k_p: float, k_m: complex, settings: dict[str, Any], chunk_rows: int,
                digest: str) -> dict[str, Any]:
    """The attribute that identifies a fill, as it reads back from JSON."""
    record = {"k_p": float(k_p), "k_m": [complex(k_m).real, complex(k_m).imag],
              "settings": settings, "chunk_rows": int(chunk_rows), "pairs_sha256": digest}
    return json.loads(json.dumps(record))


def _differences(stored: dict, wanted: dict, shape: tuple, n: int) -> list[str]:
    found = []
    if stored.get("k_p") != wanted["k_p"] or stored.get("k_m") != wanted["k_m"]:
        k_m = stored.get("k_m") or [float("nan")] * 2
        found.append(f"media: stored k_p = {stored.get('k_p')}, k_m = {complex(*k_m)}; "
                     f"asked k_p = {wanted['k_p']}, k_m = {complex(*wanted['k_m'])}")
    if stored.get("settings") != wanted["settings"]:
        found.append(f"settings: stored {stored.get('settings')}, asked {wanted['settings']}")
    if stored.get("chunk_rows") != wanted["chunk_rows"]:
        found.append(f"chunk rows: stored {stored.get('chunk_rows')}, "
                     f"asked {wanted['chunk_rows']}")
    if stored.get("pairs_sha256") != wanted["pairs_sha256"] or shape != (n, 6):
        found.append(f"pairs: the store was made from {shape[0]} other pairs")
    return found


def _is_empty_dir(path: str) -> bool:
    return os.path.isdir(path) and not os.listdir(path)


def check_store(path: str, wanted: dict, n: int) -> bool:
    """Raises StoreRefused unless ``path`` is free or holds this very fill; True when it
    holds it (a resume). Reads only."""
    import zarr

    if not os.path.exists(path) or _is_empty_dir(path):
        return False
    if not os.path.isdir(path):
        raise StoreRefused(f"{path!r} exists and is not a Zarr store")
    try:
        array = zarr.open_array(path, mode="r")
    except Exception:
        raise StoreRefused(f"{path!r} exists and is not a Zarr array") from None
    stored = array.attrs.asdict().get(ATTRIBUTE)
    if not isinstance(stored, dict):
        raise StoreRefused(f"{path!r} is a Zarr array, but not a fill made by quarnel")
    differences = _differences(stored, wanted, tuple(array.shape), n)
    if differences:
        raise StoreRefused(f"{path!r} holds a fill with other " +
                           "; ".join(differences) +
                           ". Nothing was changed: choose another --out, or remove it to "
                           "start over")
    return True


class FillStore:
    """The open output array of one fill run, locked for that run."""

    def __init__(self, path: str, wanted: dict, n: int):
        import zarr

        self.path = path
        resume = check_store(path, wanted, n)
        os.makedirs(path, exist_ok=True)
        self._lock = os.open(path, os.O_RDONLY)
        try:
            fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self._lock)
            raise StoreRefused(f"another fill is writing {path!r}") from None
        if resume:
            self.array = zarr.open_array(path, mode="r+", config={"write_empty_chunks": True})
        else:
            rows = wanted["chunk_rows"]
            self.array = zarr.create_array(
                store=path, shape=(n, 6), chunks=(rows, 6), dtype="complex128",
                fill_value=complex("nan+nanj"), attributes={ATTRIBUTE: wanted},
                chunk_key_encoding={"name": "default", "separator": "/"},
                config={"write_empty_chunks": True}, zarr_format=3)
        self._drop_partial_writes()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.close(self._lock)
        return False

    @property
    def chunk_rows(self) -> int:
        return int(self.array.chunks[0])

    @property
    def n_chunks(self) -> int:
        return -(-int(self.array.shape[0]) // self.chunk_rows)

    def rows(self, j: int) -> tuple[int, int]:
        lo = j * self.chunk_rows
        return lo, min(lo + self.chunk_rows, int(self.array.shape[0]))

    def _key_path(self, j: int) -> str:
        return os.path.join(self.path, *self.array.metadata.encode_chunk_key((j, 0)).split("/"))

    def written(self, j: int) -> bool:
        return os.path.exists(self._key_path(j))

    def write(self, j: int, block: NDArray[np.complex128]) -> None:
        lo, hi = self.rows(j)
        self.array[lo:hi] = block

    def _drop_partial_writes(self) -> None:
        """Temporary files of a write that a kill interrupted; their chunks are not done."""
        for folder, _, names in os.walk(os.path.join(self.path, "c")):
            for name in names:
                if name.endswith(".partial"):
                    os.unlink(os.path.join(folder, name))


def _local_results(fn: Callable, calls) -> Iterator[tuple[int, Any]]:
    for i, call in enumerate(calls):
        yield i, fn(*call)


def run_fill(store: FillStore, pairs: NDArray, k_p: float, k_m: complex,
             settings: dict[str, Any], *, client=None,
             progress: bool = False) -> tuple[int, int]:
    """Computes every chunk not yet written and writes it as it arrives. Returns the
    counts of chunks kept and computed."""
    todo = [j for j in range(store.n_chunks) if not store.written(j)]
    fn = functools.partial(six_pairs, **settings)

    def calls():
        for j in todo:
            lo, hi = store.rows(j)
            block = np.asarray(pairs[lo:hi], dtype=np.float64)
            yield k_p, k_m, block[:, 0].copy(), block[:, 1].copy(), block[:, 2].copy()

    if client is None:
        results = _local_results(fn, calls())
    else:
        from quarnel.distributed import completed

        results = completed(client, fn, calls(), name="quarnel-fill")
    rows = sum(store.rows(j)[1] - store.rows(j)[0] for j in todo)
    kept = int(store.array.shape[0]) - rows  # a resumed fill's bar starts there
    with Progress(kept + rows, "fill", done=kept) if progress else contextlib.nullcontext() as bar:
        for i, block in results:
            store.write(todo[i], block)
            if bar is not None:
                bar.update(len(block))
    return store.n_chunks - len(todo), len(todo)
