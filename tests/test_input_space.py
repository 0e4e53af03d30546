"""Over the whole input space every pair answers with finite numbers or raises: no NaN or
infinity comes back without a word, from either batch."""

import numpy as np
import pytest

from quarnel import _near_interface as ni
from quarnel.closed_form import homogeneous_six, normwise_error

EPS = np.finfo(float).eps
PLASMONIC = 0.15791710027873845 - 3.166218219036781j
MEDIA = [1.0, 3 - 0.5j, 2.0, 0.5, 1.0001, 1 - 1e-6j, 300 - 300j, complex(np.sqrt(-10 - 1j)),
         PLASMONIC]

# Pairs that once came back NaN: lossy media with the observer on the interface far out,
# where the cut wrap's growth and the line's decay were multiplied apart, and far pairs of
# the saddle route.
ONCE_NOT_FINITE = [
    (300 - 300j, 4707.3613689139265, 0.0, -486.71827280620727),
    (3 - 0.5j, 222894.2682777167, 0.0, -50628.64685263587),
    (3 - 0.5j, 1e6 / abs(3 - 0.5j), 0.0, -0.1e6 / abs(3 - 0.5j)),
    (PLASMONIC, 9951205.438797185, 0.0, -1730902.940758892),
    (300 - 300j, 832.6, 291.7, -1073.0),
    (PLASMONIC, 1997371761.3271353, 1698145722.2090962, -15091682990.521603),
    (1.0001, 83647268632.22832, 55989683.3891427, -974792077.3973213),
]


def random_pairs(n, seed):
    """Media, rho k up to 1e12, heights from on the interface to 30 rho, any split."""
    rng = np.random.default_rng(seed)
    pairs = []
    for _ in range(n):
        k_m = MEDIA[rng.integers(len(MEDIA))]
        rho = 10 ** rng.uniform(-3, 12) / max(1.0, abs(k_m))
        h = 0.0 if rng.random() < 0.15 else 10 ** rng.uniform(-4, 1.5)
        split = rng.choice([0.0, 1.0, rng.uniform()])
        pairs.append((k_m, rho, h * rho * split, -h * rho * (1.0 - split)))
    return pairs


@pytest.mark.parametrize("batch", [ni.six_point, ni.six_pairs], ids=["six_point", "six_pairs"])
def test_every_pair_answers_finite_or_raises(batch):
    for k_m, rho, z, zp in ONCE_NOT_FINITE + random_pairs(40, seed=17):
        try:
            got = batch(1.0, k_m, [rho], [z], [zp])
        except RuntimeError:
            continue
        assert np.isfinite(got).all(), (k_m, rho, z, zp, got)
        if k_m == 1.0:
            want = homogeneous_six(1.0, rho, z - zp)
            assert normwise_error(got, want)[0] <= max(1e-9, 10 * np.hypot(rho, z - zp) * EPS)
