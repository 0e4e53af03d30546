"""The Kronrod extension of a Gauss-Legendre rule (twin of _kronrod_rule_inline.h): 2 ng + 1
nodes on [-1, 1] whose odd-indexed ones are the Gauss nodes, exact to degree 3 ng + 1, from
the table that tests/make_kronrod.py computes in mpmath.
"""

import numpy as np

from quarnel._kronrod_table import KRONROD_MAX_ORDER, KRONROD_W, KRONROD_X

KRONROD_NODE_MATCH = 1e-14  # a caller's Gauss node counts as the table's within this


def kronrod_of(gx):
    """The Kronrod extension (x, w) of the ascending Gauss-Legendre nodes gx, its Gauss
    nodes gx's own, where the table holds one for that order; None otherwise."""
    gx = np.asarray(gx, dtype=float)
    ng = gx.size
    if not 1 <= ng <= KRONROD_MAX_ORDER:
        return None
    at = (ng - 1) * (ng + 2) // 2  # the table's rules of order < ng come first
    half_x = np.array(KRONROD_X[at:at + ng + 1])
    half_w = np.array(KRONROD_W[at:at + ng + 1])
    x = np.concatenate([-half_x[:0:-1], half_x])
    w = np.concatenate([half_w[:0:-1], half_w])
    if not np.all(np.abs(gx - x[1::2]) <= KRONROD_NODE_MATCH):
        return None
    x[1::2] = gx
    return x, w
