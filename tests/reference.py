"""Shared truth for the tests: pairs judged by the closed form, and the mpmath table."""

import functools
import json
import pathlib

import numpy as np

TABLE = pathlib.Path(__file__).parent / "data" / "reference_six.json"
FAR_TABLE = pathlib.Path(__file__).parent / "data" / "reference_far.json"
# strongly contrasting lower media at |k_m| rho up to 1e4, and far-ish pairs
HIGH_CONTRAST_TABLE = pathlib.Path(__file__).parent / "data" / "reference_high_contrast.json"
# pairs high against their distance, and deep sources with tiny results
HIGH_TABLE = pathlib.Path(__file__).parent / "data" / "reference_high.json"
# high pairs out to rho k = 1e7 on a path through the saddle in the less dense medium's angle
SADDLE_TABLE = pathlib.Path(__file__).parent / "data" / "reference_saddle.json"
# deep sources below the saddle route's crossover
DEEP_TABLE = pathlib.Path(__file__).parent / "data" / "reference_deep.json"
# nearly equal media with the saddle beside their close branch points
WINDOW_TABLE = pathlib.Path(__file__).parent / "data" / "reference_window.json"

# (rho, z, zp) for equal media: on the axis, on the interface, near, far.
HOMOGENEOUS_PAIRS = [
    (0.0, 0.5, -0.25), (0.0, 0.0, -1e-3), (0.0, 2.0, 0.0),
    (0.7, 0.0, 0.0), (5.0, 0.0, 0.0), (0.05, 0.1, -0.05), (1e-3, 1e-3, -1e-3),
    (1.0, 0.2, -0.3), (3.0, 1.0, -0.5), (12.0, 0.3, -0.2), (25.0, 2.0, -1.5),
    (50.0, 0.1, -0.1), (49.0, 0.0, -2.0),
]


@functools.lru_cache(maxsize=1)
def _table():
    return json.loads(TABLE.read_text())["cases"]


def reference_cases(k_m=None):
    """The table's cases (dicts with k_p, k_m, rho, z, zp, values), or those of one k_m."""
    return [c for c in _table() if k_m is None or complex(*c["k_m"]) == k_m]


def case_values(cases):
    """The reference six-vectors of `cases`, shape (n, 6)."""
    return np.array([[complex(*v) for v in c["values"]] for c in cases])


@functools.lru_cache(maxsize=1)
def far_reference_cases():
    """Far pairs (rho max|k| = 1e3 .. 1e7) from tests/make_reference.py --far."""
    return json.loads(FAR_TABLE.read_text())["cases"]


@functools.lru_cache(maxsize=1)
def high_contrast_cases():
    """The high-contrast table's cases, as reference_cases gives them."""
    return json.loads(HIGH_CONTRAST_TABLE.read_text())["cases"]


@functools.lru_cache(maxsize=1)
def high_cases():
    """High pairs, nearly equal media out to rho k = 1e7 and deep sources with tiny
    results, from tests/make_reference.py --high."""
    return json.loads(HIGH_TABLE.read_text())["cases"]


@functools.lru_cache(maxsize=1)
def saddle_cases():
    """Pairs a tenth of rho to 30 rho high at rho k = 1e3 .. 1e7 for lossy, lossless and
    nearly equal media, from tests/make_reference.py --saddle."""
    return json.loads(SADDLE_TABLE.read_text())["cases"]


@functools.lru_cache(maxsize=1)
def deep_cases():
    """Sources deep in lossy ground below the saddle route's crossover, on the real axis
    at raised precision, from tests/make_reference.py --deep."""
    return json.loads(DEEP_TABLE.read_text())["cases"]


@functools.lru_cache(maxsize=1)
def window_cases():
    """Nearly equal media whose saddle lies beside or between their close branch points,
    on the real axis through a window over them, from tests/make_reference.py --window."""
    return json.loads(WINDOW_TABLE.read_text())["cases"]
