"""The (n, 3) pairs of a fill, from a .npy or a CSV file with header rho,z,zp.

A .npy is read with ordinary reads, a row range at a time, never memory-mapped: a file
truncated or rewritten while a fill runs gives a short read or a changed digest (an
exception), where a mapping would kill the process with SIGBUS. A CSV is parsed once
into memory; a byte-order mark in front of its header, as spreadsheet programs write
it, is skipped.

Digests are SHA-256 of the pairs as little-endian float64, row after row: of the whole
file, and of each chunk of rows on its own, so that a chunk's results can be bound to
the rows they were computed from.
"""

from __future__ import annotations

import hashlib
import os
from collections.abc import Callable

import numpy as np
from numpy.typing import NDArray

# Rows read at once when the whole file is scanned.
_SCAN_ROWS = 1 << 20


class PairsError(Exception):
    """The pairs file cannot be read as (n, 3) real pairs."""


class PairsChanged(PairsError):
    """The pairs file changed (or shrank) since its digest was taken."""


def rows_digest(block: NDArray) -> bytes:
    """SHA-256 of rows as little-endian float64."""
    return hashlib.sha256(np.ascontiguousarray(block, dtype="<f8").tobytes()).digest()


class PairsFile:
    """Random access to the rows of a pairs file; ``n`` rows of (rho, z, zp)."""

    def __init__(self, path: str):
        self.path = path
        kind = os.path.splitext(path)[1].lower()
        if kind not in (".npy", ".csv"):
            raise PairsError(f"expected a .npy or .csv file, got {path!r}")
        self._memory: NDArray | None = None
        try:
            if kind == ".npy":
                self._open_npy()
            else:
                self._memory = self._read_csv()
        except OSError as err:
            raise PairsError(f"cannot read {path!r}: {err.strerror or err}") from None
        if self.n == 0:
            raise PairsError("holds no pairs")

    def _open_npy(self) -> None:
        with open(self.path, "rb") as f:
            try:
                version = np.lib.format.read_magic(f)
                read_header = (np.lib.format.read_array_header_1_0 if version == (1, 0)
                               else np.lib.format.read_array_header_2_0)
                shape, fortran, dtype = read_header(f)
            except (ValueError, EOFError) as err:
                raise PairsError(f"cannot read {self.path!r} as a .npy array: {err}") from None
            self._offset = f.tell()
        if len(shape) != 2 or shape[1] != 3:
            raise PairsError(f"expected shape (n, 3) for rho, z, zp, got {shape}")
        if dtype.kind not in "fiu" or dtype.hasobject:
            raise PairsError(f"expected real numbers, got dtype {dtype}")
        self.n, self._dtype, self._fortran = int(shape[0]), dtype, bool(fortran)
        self._size = self._offset + self.n * 3 * dtype.itemsize
        found = self._file_size = os.stat(self.path).st_size
        if found < self._size:
            raise PairsError(f"{self.path!r} is truncated: {found} bytes, its header "
                             f"promises {self._size}")

    def _read_csv(self) -> NDArray[np.float64]:
        with open(self.path, encoding="utf-8-sig") as f:
            header = [name.strip() for name in f.readline().strip().split(",")]
            if header != ["rho", "z", "zp"]:
                raise PairsError(f"a CSV needs the header rho,z,zp, found {','.join(header)!r}")
            try:
                pairs = np.loadtxt(f, delimiter=",", ndmin=2, dtype=np.float64)
            except ValueError as err:
                raise PairsError(f"cannot read {self.path!r}: {err}") from None
        if pairs.size == 0:
            pairs = pairs.reshape(0, 3)
        if pairs.shape[1] != 3:
            raise PairsError(f"expected shape (n, 3) for rho, z, zp, got {pairs.shape}")
        self.n = len(pairs)
        return pairs

    def rows(self, lo: int, hi: int) -> NDArray[np.float64]:
        """Rows lo .. hi - 1 as float64, read now. Raises PairsChanged if the file is now
        shorter than its header promises."""
        if self._memory is not None:
            return self._memory[lo:hi]
        item, count = self._dtype.itemsize, hi - lo
        with open(self.path, "rb") as f:
            if os.fstat(f.fileno()).st_size < self._size:
                raise PairsChanged(f"{self.path!r} was truncated")
            if self._fortran:
                columns = [self._read(f, self._offset + (c * self.n + lo) * item, count * item)
                           for c in range(3)]
                block = np.stack([np.frombuffer(b, self._dtype) for b in columns], axis=1)
            else:
                data = self._read(f, self._offset + 3 * lo * item, 3 * count * item)
                block = np.frombuffer(data, self._dtype).reshape(count, 3)
        return block.astype(np.float64)

    def _read(self, f, offset: int, size: int) -> bytes:
        data = os.pread(f.fileno(), size, offset)
        if len(data) != size:
            raise PairsChanged(f"{self.path!r} was truncated")
        return data

    def scan(self, chunk_rows: int,
             check: Callable[[int, NDArray[np.float64]], None] | None = None
             ) -> tuple[str, list[bytes]]:
        """The whole file's digest (hex) and every chunk's digest, reading the file once;
        ``check(first_row, block)`` sees every row on the way."""
        whole, chunks = hashlib.sha256(), []
        step = chunk_rows * max(1, _SCAN_ROWS // chunk_rows)
        for lo in range(0, self.n, step):
            block = self.rows(lo, min(lo + step, self.n))
            if check is not None:
                check(lo, block)
            little = np.ascontiguousarray(block, dtype="<f8")
            whole.update(little.tobytes())
            chunks += [rows_digest(little[a:a + chunk_rows])
                       for a in range(0, len(little), chunk_rows)]
        return whole.hexdigest(), chunks

    def digest_now(self) -> str:
        """The whole file's digest as it reads now (a CSV is parsed again)."""
        if self._memory is not None:
            try:
                again = PairsFile(self.path)
            except PairsError as err:
                raise PairsChanged(str(err)) from None
            return again.scan(_SCAN_ROWS)[0]
        if os.stat(self.path).st_size != self._file_size:
            raise PairsChanged(f"{self.path!r} changed size")
        return self.scan(_SCAN_ROWS)[0]
