"""The contour engine and branch cut of the NumPy walks (twin of the compiled contour
engine and branch cut): the paths over the branch points, Gauss panels and their
adaptive bisection, the head integral.
"""

import contextlib

import numpy as np
from scipy import special

RAY_UP = complex(0.7071067811865476, 0.7071067811865475)  # exp(i pi/4)
RAY_DOWN = RAY_UP.conjugate()
SQRT2 = 1.4142135623730951
HEAD_MARK_SCALES = (1.0, 0.85, 1.15, 0.6, 1.4)


def gamma_cut(lam: np.ndarray, k: complex) -> np.ndarray:
    """sqrt(lam^2 - k^2) with cuts straight down from k and straight up from -k,
    so the real axis beyond the branch points stays on the decaying side."""
    return np.sqrt(-1j * (lam - k)) * np.sqrt(1j * (lam + k))


def head_arch_height(a: float, rho: float, detour: float) -> float:
    """Arch height: H rho stays within the detour so J0(lam rho) grows by at most
    exp(detour); capped at 0.35 a and floored at 1e-6 a."""
    height = min(detour / max(rho, 1e-12), 0.35 * a)
    return max(height, 1e-6 * a)


def head_edges(a: float, marks) -> np.ndarray:
    """Sorted distinct panel edges of the head: sevenths of a, plus each mark scaled by
    HEAD_MARK_SCALES where it falls strictly inside (0, a)."""
    edges = [0.0, a] + [(a * i) / 7.0 for i in range(1, 7)]
    edges += [v for m in marks for v in (m * w for w in HEAD_MARK_SCALES) if 0.0 < v < a]
    return np.unique(edges)


def arch_path(t, a, height, rho):
    """The head arch lam(t) = t + iH sin(pi t / a) and its factor lam'(t) J0(lam rho)."""
    arg = (np.pi * t) / a
    lam = t + 1j * (height * np.sin(arg))
    dlam = 1.0 + 1j * (((np.pi / a) * height) * np.cos(arg))
    return lam, dlam * special.jv(0, lam * rho)


def middle_path(t, rho):
    """The real axis and its factor J0(lam rho), taken at real arguments so that the
    factor's imaginary part is exactly 0."""
    return t.astype(complex), special.jv(0, t * rho)


def ray_path(t, lam0, direction, rho):
    """The ray lam0 + t direction and its factor: the Hankel half of J0 that decays along
    it (H0^(1) upwards, H0^(2) downwards), or none for rho = 0."""
    lam = lam0 + t * direction
    if rho == 0.0:
        return lam, np.full(np.shape(t), direction)
    hankel = special.hankel1 if direction.imag > 0.0 else special.hankel2
    return lam, direction * (0.5 * hankel(0, lam * rho))


@contextlib.contextmanager
def ieee_quiet():
    """Overflow and invalid operations give inf and NaN silently, in NumPy and in the
    special functions alike, as they do in the compiled walks."""
    with np.errstate(all="ignore"), special.errstate(all="ignore"):
        yield


def gauss_panels(integrand, lo, hi, gx, gw):
    """One application of the Gauss rule on each panel [lo, hi] -> (panels, 6)."""
    mid = (lo + hi) * 0.5
    half = (hi - lo) * 0.5
    t = mid[:, None] + half[:, None] * gx
    w = half[:, None] * gw
    return (w[..., None] * integrand(t)).sum(axis=1)


# The size a panel's test takes at least, and the floor of a batch's last test of a row:
# the smallest normal double. Below it a result holds ever fewer digits, or none.
SIZE_FLOOR = float(np.finfo(float).tiny)


def bisection_converged(better, whole, rtol):
    """The joint six-vector test; NaN components never force a subdivision."""
    err = np.fmax.reduce(np.abs(better - whole), axis=-1, initial=0.0)
    size = np.fmax.reduce(np.abs(better), axis=-1, initial=0.0)
    return err <= rtol * np.maximum(size, SIZE_FLOOR)


def adaptive_panels(integrand, lo, hi, rtol, depth, gx, gw, unmet=None, spent=None):
    """Bisection of each panel until its two-half estimate agrees with the whole -> (panels, 6).

    Breadth first: every open panel's halves are one array call per level. A panel's fate
    depends on itself only, so the accepted panels are those of a depth-first recursion,
    and the halves are added back up the same tree. With ``unmet`` (a one-element list),
    the error estimates of panels that ran out of depth unconverged are added to unmet[0];
    with ``spent``, those of the panels that met the test to spent[0] (each test is
    relative to its own panel: where panels cancel, only their sum against the whole
    result tells whether it meets rtol).
    """
    if lo.size == 0:
        return np.zeros((0, 6), dtype=complex)
    whole = gauss_panels(integrand, lo, hi, gx, gw)
    levels = []
    while lo.size:
        mid = (lo + hi) * 0.5
        halves = gauss_panels(integrand, np.concatenate([lo, mid]), np.concatenate([mid, hi]),
                              gx, gw)
        left, right = halves[:lo.size], halves[lo.size:]
        better = left + right
        met = bisection_converged(better, whole, rtol)
        if unmet is not None and (depth <= 0 or spent is not None):
            err = np.fmax.reduce(np.abs(better - whole), axis=-1, initial=0.0)
            if depth <= 0:
                unmet[0] += float(err[~met].sum())
            if spent is not None:
                spent[0] += float(err[met].sum())
        split = np.zeros(lo.size, dtype=bool) if depth <= 0 else ~met
        levels.append((better, split))
        lo, hi = np.concatenate([lo[split], mid[split]]), np.concatenate([mid[split], hi[split]])
        whole = np.concatenate([left[split], right[split]])
        depth -= 1
    below = None
    for better, split in reversed(levels):
        value = better.copy()
        n_split = np.count_nonzero(split)
        if n_split:
            value[split] = below[:n_split] + below[n_split:]
        below = value
    return below


def head_integral(integrand, a, marks, rtol, depth, gx, gw, unmet=None, spent=None):
    """From 0 to a along the arch, one adaptive rule per head panel, added in order."""
    edges = head_edges(a, marks)
    parts = adaptive_panels(integrand, edges[:-1], edges[1:], rtol, depth, gx, gw, unmet,
                            spent)
    total = np.zeros(6, dtype=complex)
    for part in parts:
        total = total + part
    return total
