"""H0^(1) and H0^(2) through SciPy's compiled functions, called off the interpreter lock."""

import ctypes

import numpy as np
import pytest
import scipy
import scipy.special as sc
from scipy.special import cython_special

from quarnel import _near_interface_probe as probe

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
