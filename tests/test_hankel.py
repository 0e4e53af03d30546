"""H0^(1) and H0^(2) through SciPy's compiled functions, called off the interpreter lock."""

import ctypes

import numpy as np
import pytest
import scipy
import scipy.special as sc
from scipy.special import cython_special

from quarnel import _near_interface_probe as probe

LEVELS = probe.choose_cpu_level("", **probe.detect_cpu())[1]

HANKEL_SIGNATURE = "__pyx_t_double_complex (double, __pyx_t_double_complex, int __pyx_skip_dispatch)"


def _arguments():
    rng = np.random.default_rng(5)
    r = np.exp(rng.uniform(np.log(1e-3), np.log(2e3), 300))
    z = r * np.exp(1j * rng.uniform(-np.pi, np.pi, r.size))
    # Points where SciPy flags domain, overflow, underflow or no-result errors.
    special = [0j, 1e-320 + 0j, 800j, -800j, 1e300 + 0j, -3.0 + 0j, 2.5 + 0j, 1j, -1j,
               complex(-2.0, -0.0), complex(np.nan, 0.0), complex(1.0, np.inf)]
    return np.concatenate([z, special])


Z = _arguments()


def _same_bits(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def _scipy_reference(fn, z):
    with sc.errstate(all="ignore"):
        return fn(0, z)


@pytest.mark.parametrize("ours, theirs", [(probe.hankel1, sc.hankel1), (probe.hankel2, sc.hankel2)])
def test_bit_for_bit_with_scipy_in_both_half_planes(ours, theirs):
    assert (Z.imag > 0).sum() > 100 and (Z.imag < 0).sum() > 100
    got = ours(Z)
    ref = _scipy_reference(theirs, Z)
    same = (got.view(np.uint64).reshape(-1, 2) == ref.view(np.uint64).reshape(-1, 2)).all(axis=1)
    print(f"\n{theirs.__name__}: {same.sum()} of {Z.size} arguments agree bit for bit")
    assert _same_bits(got, ref)


@pytest.fixture
def special_errors_raise():
    saved = sc.seterr(all="raise")
    try:
        yield
    finally:
        sc.seterr(**saved)


@pytest.mark.usefixtures("special_errors_raise")
@pytest.mark.parametrize("ours, theirs", [(probe.hankel1, sc.hankel1), (probe.hankel2, sc.hankel2)])
def test_threads_without_the_lock_survive_raise_actions(ours, theirs):
    before = sc.geterr()
    # The raise action is really in force on this thread, for the values in Z too.
    with pytest.raises(sc.SpecialFunctionError):
        sc.hankel1(0, 0j)
    with pytest.raises(sc.SpecialFunctionError):
        theirs(0, 1e-320 + 0j)
    z = np.tile(Z, 8)  # enough work for every thread
    got = ours(z)
    assert sc.geterr() == before
    assert _same_bits(got, _scipy_reference(theirs, z))
    assert sc.geterr() == before
    print(f"\n{theirs.__name__} on up to {probe.max_threads()} threads with raise actions set")


@pytest.mark.parametrize("name", ["hankel1", "hankel2"])
def test_signature_check_accepts_the_hankel_capsules(name):
    assert probe.check_hankel_capsule(cython_special.__pyx_capi__[name]) is True


def _foreign_capsule(name):
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    # The capsule keeps a pointer to the name, so the bytes must outlive it.
    _foreign_capsule.names.append(name)
    return new(ctypes.addressof(_foreign_capsule.target), name, None)


_foreign_capsule.names = []
_foreign_capsule.target = ctypes.c_double(0.0)


@pytest.mark.parametrize(
    "make",
    [
        lambda: cython_special.__pyx_capi__["j0"],  # real argument, real result
        lambda: _foreign_capsule(b"double complex (double, double complex)"),
        lambda: _foreign_capsule(HANKEL_SIGNATURE.replace("int ", "long ").encode()),
        lambda: _foreign_capsule(None),
        lambda: object(),
    ],
    ids=["j0 capsule", "plain C name", "near miss", "unnamed capsule", "not a capsule"],
)
def test_signature_check_rejects_other_capsules(make):
    with pytest.raises(ImportError, match=f"SciPy {scipy.__version__}"):
        probe.check_hankel_capsule(make())


def test_signature_check_accepts_any_capsule_with_the_exact_name():
    assert probe.check_hankel_capsule(_foreign_capsule(HANKEL_SIGNATURE.encode())) is True


# H0(1) along the up ray by interpolation on each piece of the rays' doubling edges.
UP = np.exp(0.25j * np.pi)


def _ray_edges(lam_top, scale):
    step, edges = min(lam_top, 0.25 * scale), [0.0]
    while edges[-1] < 60.0 * scale:
        edges.append(edges[-1] + step)
        step *= 2.0
    return np.array(edges)


def _gauss_nodes(edges, order=16):
    """The nodes of each piece's one-panel and two-half-panel Gauss sums."""
    gx, _ = np.polynomial.legendre.leggauss(order)
    lo, hi = edges[:-1, None], edges[1:, None]
    mid = (lo + hi) / 2
    panels = [(lo, hi), (lo, mid), (mid, hi)]
    return np.concatenate([((a + b) / 2 + (b - a) / 2 * gx).ravel() for a, b in panels])


@pytest.mark.parametrize("lam_top, rho, s", [
    (4.56, 25.0, 1.0),     # the usual point mix
    (4.56, 0.05, 0.3),     # close to the axis: small arguments, near the logarithm
    (3.3, 300.0, 0.0),     # on the interface, far out
    (60.0, 2.0, 0.02),     # a long real-axis middle before the rays
    (1.65, 1e-3, 1e-3),    # tiny arguments all along
])
@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("ahead", [False, True], ids=["panel pieces", "march pieces"])
def test_interpolated_hankel_agrees_with_scipy_where_it_is_kept(lam_top, rho, s, level, ahead):
    edges = _ray_edges(lam_top, np.sqrt(2) / (rho + s))
    t = _gauss_nodes(edges)
    h, kept = probe.ray_hankel(lam_top, rho, edges, t, level=level, ahead=ahead)
    exact = _scipy_reference(sc.hankel1, rho * (lam_top + t * UP))
    usable = np.isfinite(exact) & (exact != 0)
    assert kept[usable].mean() > 0.8
    err = np.abs(h - exact)[kept] / np.abs(exact[kept])
    assert err.max() < 5e-15
    assert np.isnan(h[~kept]).all()


def test_march_pieces_fall_back_to_their_panel_where_three_do_not_check_out():
    # Three panels from 0 reach where H0(1) underflows; the first two panels alone do not.
    edges = np.array([0.0, 0.5, 1.5, 60.0])
    t = _gauss_nodes(edges[:3])
    alone, kept_alone = probe.ray_hankel(4.56, 25.0, edges, t)
    ahead, kept_ahead = probe.ray_hankel(4.56, 25.0, edges, t, ahead=True)
    assert kept_alone.all() and kept_ahead.all()
    assert np.array_equal(ahead, alone)


@pytest.mark.parametrize("lam_top, rho, edges", [
    (1.0, 1.0, [1000.0, 1100.0]),      # H0(1) underflows: scaled samples not finite
    (1e-3, 1.0, [0.0, 1e3]),           # one piece over the logarithm and far beyond
    (4.0, 2.0, [0.0, 1.0, 0.5, 2.0]),  # a piece against the order of those kept
])
def test_pieces_that_do_not_check_out_are_left_to_xsf(lam_top, rho, edges):
    edges = np.array(edges)
    t = np.linspace(edges[:-1].max(), edges[-1], 7)[1:-1]
    h, kept = probe.ray_hankel(lam_top, rho, edges, t)
    assert not kept.any() and np.isnan(h).all()
