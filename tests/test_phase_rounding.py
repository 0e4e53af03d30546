"""Far out the inputs fix the phase k R only to about R k eps: a tolerance below that is
held to R k eps, the result lands within rtol + 3 R k eps of the exact integrals of the
doubles given, and truncation beyond it is still refused."""

import math

import mpmath as mp
import numpy as np
import pytest

from quarnel import _near_interface as ni
from quarnel import _numpy_walks as walks
from quarnel.closed_form import normwise_error
from test_saddle_route import closed_form_40

EPS = np.finfo(float).eps

# Equal media (k_p = k_m = k) far out, each refused at some rtol down to 1e-13 by the saddle
# route's panels, whose nodes round apart below R k eps.
FAR_EQUAL = [
    (1.0, 8637753.599676767, 6086.850215772242, -4344.403899712112),
    (0.5, 9424975.577621303, 34460.844272581904, -9341.859091028451),
    (1.7, 2390727.740623289, 29897.973213978188, -4814.7469815974155),
    (1.0, 8246233.215806957, 9045.388690125495, -62507.44633715356),
    (0.5, 8674568.110154774, 0.0, -58533.83261555717),
]


def exact(k, rho, z, zp):
    """The closed form of the doubles as given: z - zp is not rounded first."""
    with mp.workdps(40):
        return closed_form_40(k, rho, mp.mpf(z) - mp.mpf(zp))


def bound(rtol, k, rho, z, zp):
    return rtol + 3.0 * k * math.hypot(rho, z - zp) * EPS


@pytest.mark.parametrize("rtol", [1e-10, 1e-12, 1e-13])
@pytest.mark.parametrize("batch", [ni.six_point, ni.six_pairs], ids=["point", "pairs"])
@pytest.mark.parametrize("k, rho, z, zp", FAR_EQUAL)
def test_far_equal_pairs_answer_within_the_phase_rounding(batch, k, rho, z, zp, rtol):
    got = batch(k, k, [rho], [z], [zp], rtol=rtol)
    assert normwise_error(got, exact(k, rho, z, zp))[0] <= bound(rtol, k, rho, z, zp)


@pytest.mark.parametrize("rtol", [1e-10, 1e-13])
def test_numpy_twin_holds_the_same_floor(rtol):
    k, rho, z, zp = FAR_EQUAL[0]
    gx, gw = ni.gauss_rule(ni.ORDER)
    got = walks.six_batch(k, k, [rho], [z], [zp], rtol, ni.LAM_MULT, ni.DEPTH, ni.DETOUR, gx, gw)
    assert normwise_error(got, exact(k, rho, z, zp))[0] <= bound(rtol, k, rho, z, zp)
    if ni.accelerated:
        compiled = ni.six_point(k, k, [rho], [z], [zp], rtol=rtol)
        assert normwise_error(got, compiled)[0] <= 1e-13


@pytest.mark.parametrize("rtol", [1e-10, 1e-13])
def test_truncation_beyond_the_floor_is_still_refused(rtol):
    # Two-node panels without bisection leave the path's sum far off: the floor must not
    # pass it off as rounding.
    k, rho, z, zp = FAR_EQUAL[0]
    with pytest.raises(RuntimeError):
        ni.six_point(k, k, [rho], [z], [zp], rtol=rtol, order=2, depth=0)
