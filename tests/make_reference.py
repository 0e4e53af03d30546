#!/usr/bin/env python3
"""Write tests/data/reference_six.json: high-precision values of the six
Sommerfeld integrals for a set of two-medium contrasts.

    I_c(rho, z, zp) = int_0^inf K_c(lam) J0(lam rho) dlam

The reference deliberately integrates along a different path from the fast
code, so that both cannot share a mistake:

* the real lam axis from 0 to L, cut at the real branch points (with a
  square-root change of variable on the pieces ending there), at Re k_m and at
  every pi/rho so each piece holds at most half a J0 oscillation;
* beyond L, J0 = (H1 + H2)/2 with the H1 half on the ray L + t e^{+i theta}
  and the H2 half on L + t e^{-i theta}, both decaying exponentially (for
  rho = 0 the kernel alone goes on the upper ray).

Quadrature is adaptive Gauss-Legendre in mpmath.  Every case is computed
twice, with different L, ray angle and working precision; the stored values
come from the more precise run and err_est is the largest difference between
the two runs relative to the largest component of the pair.

Run from the repo root:  python tests/make_reference.py [--validate | --high-contrast | --deep]
                         [--cases I,J,...]
With --far it writes tests/data/reference_far.json instead: far pairs (rho k = 1e3 .. 1e7)
by the cut-wrap road described at far_six ([--far --validate] checks that road).
With --high it writes tests/data/reference_high.json: pairs high against their distance
(height/rho 0.1 and 0.3 at rho k = 1e3, 0.1 at 1e4), nearly equal media out to rho k = 1e7 and
deep sources with tiny results, on the far road at raised precision (see high_setting).

--cases recomputes only those entries of the case list and keeps the others from the
table already written (with --high too: entries not yet computed are left out; with --window too).

--deep writes tests/data/reference_deep.json instead: sources deep in lossy ground at
k R below the saddle route's crossover, on the real axis at raised precision.

--saddle writes tests/data/reference_saddle.json instead: pairs a tenth of rho to 30 rho high
at rho k = 1e3 .. 1e7 (lossy, lossless and nearly equal media) on a path through the saddle
point in the less dense medium's angle (see saddle_six); --saddle --validate checks that road.

--window writes tests/data/reference_window.json instead: nearly equal media whose saddle
lies beside or between their close branch points, on the real axis through a window over
them (see window_six); --window --validate checks that road.

--high-contrast writes tests/data/reference_high_contrast.json instead: sea-water-like
and other strongly contrasting lower media at |k_m| rho up to about 1e4, and far-ish
pairs. Those need thousands of pieces on the real axis, so they run at 30 and 24
digits (quadrature tolerance 1e-20 and 1e-18) instead of 50 and 40, with the rays
starting just beyond the larger real branch point.
"""
import json
import math
import multiprocessing
import os
import sys
import time

import mpmath as mp
from mpmath import libmp

J = mp.mpc(0, 1)
NCOMP = 6
GL_N = 20

K_P = 1.0
# a plasmonic lower medium (a metal at optical frequencies)
PLASMONIC = complex(mp.sqrt(mp.mpc(-10, -1)))
CONTRASTS = [complex(2.0, 0.0), complex(3.0, -0.5), complex(10.0, -5.0)]

# (rho, z, zp); every value is used as the exact double it denotes
GEOMETRY = [
    (0.0, 0.5, -0.25),
    (0.0, 0.125, 0.0),
    (0.5, 0.0, 0.0),
    (3.0, 0.0, 0.0),
    (0.05, 0.1, -0.05),
    (0.25, 0.1, -0.05),
    (0.3, 0.0, -0.1),
    (1.0, 0.5, -0.25),
    (2.5, 0.2, 0.0),
    (5.0, 1.0, -0.5),
    (20.0, 0.1, -0.05),
    (20.0, 1.0, -0.5),
    (50.0, 0.05, -0.025),
    (50.0, 2.0, -0.5),
]
# the lossy lower medium kills the field within a few skin depths
GEOMETRY_LOSSY = [(r, z, max(zp, -0.2)) for (r, z, zp) in GEOMETRY]

# two independent settings: (dps, ray angle in degrees, L = a*max(k_p,|k_m|) + b)
PATH_CHECK = dict(dps=40, theta=30.0, la=1.25, lb=0.25)
PATH_MAIN = dict(dps=50, theta=20.0, la=1.6, lb=1.0)

# (k_m, rho, z, zp) with k_p = 1: high contrast and far pairs
HIGH_CONTRAST = [
    (complex(300, -300), 30.0, 0.0, 0.0),
    (complex(300, -300), 30.0, 0.01, 0.0),
    (complex(100, -1), 30.0, 0.0, 0.0),
    (complex(100, -1), 10.0, 0.0, 0.0),
    (complex(30, -30), 30.0, 0.0, 0.0),
    (complex(30, -30), 30.0, 0.1, -0.01),
    (complex(1.5, -0.01), 300.0, 0.0, 0.0),
    (complex(3, -0.5), 100.0, 0.1, -0.1),
    # on the near path (below the cut-wrap route's reach): the arch rule at high contrast
    (complex(300, -300), 0.2, 0.0, 0.0),
    (complex(300, -300), 3.0, 2.0, 0.0),
    # the saddle route's path crosses the upper medium's cut: next to the TM pole (sea
    # water), and close to the saddle with a tiny result
    (complex(300, -300), 0.023570226039551584, 0.0, -0.07071067811865475),
    (complex(3, -0.5), 100.0, 0.0, -300.0),
]
# L just beyond the larger real branch point: the real axis, in J0 half periods, is
# the expensive part at large rho
HC_CHECK = dict(dps=24, theta=30.0, la=1.2, lb=0.3, tol_digits=18, l_from_real=True)
HC_MAIN = dict(dps=30, theta=20.0, la=1.08, lb=0.1, tol_digits=20, l_from_real=True)

# (k_m, rho, z, zp) with k_p = 1: sources deep in lossy ground below the saddle route's
# crossover, whose real-axis integrand is 1e5 to 1e8 times the result: the working
# precision carries those digits on top of the tolerance's
DEEP = [
    (complex(3, -0.5), 100.0, 0.0, -300.0),
    (complex(3, -0.5), 1e3 / 3.04, 0.0, -1e3 / 3.04),
    # deeper still, at moderate k R, with the observer above the interface: refused
    # before (neither the real-axis path nor a saddle path met rtol)
    (complex(3, -0.5), 297.62617988336507, 2.5855054456755173, -610.9991513533772),
    (PLASMONIC, 81.73437598139404, 5.657637843801247, -82.61617459834427),
    (PLASMONIC, 76.91149300334767, 63.06372615637854, -179.04380387609197),
    (complex(300, -300), 0.3890584381572987, 0.12241696917460781, -1.702249509016671),
    (complex(300, -300), 0.17523727557629895, 0.04973767981608857, -2.4119022825091663),
    (PLASMONIC, 69.86018308565984, 34.487752484985265, -204.53806790156537),
    # the column rule's rays from a range cut short of the lower medium's branch point:
    # sea water (1e-74 and 1e-268), whose down ray had not gone quiet where it ended, and
    # high-index ground, where it passed under the branch point and crossed its cut
    (complex(300, -300), 0.0366054925727677, 0.0, -0.5803924819517776),
    (complex(300, -300), 0.07894724958216096, 0.0, -2.068060560242405),
    (complex(10, -1), 1.0, 0.0, -20.0),
    (complex(4, 0), 1.0, 0.0, -100.0),
    # a result at the underflow (largest component 1.6e-322)
    (complex(300, -300), 0.27736620017393265, 1.343996122164477, -2.471119665232277),
    # plasmonic sources 0.9 to 1.7 rho down, the observer 0.1 to 0.3 rho up: the wrap of the
    # source medium's cut turns fast in phase and cancels far below the result; the first
    # five were off by 6e-12 to 1e16 without a word
    (PLASMONIC, 86.48278300013801, 26.613746743525216, -99.0105483986583),
    (PLASMONIC, 92.87823782174311, 12.741020133158635, -97.67126102523753),
    (PLASMONIC, 58.5855175725236, 25.738486013037658, -77.10840369688471),
    (PLASMONIC, 57.54825952313762, 13.752229181733375, -76.44957624890296),
    (PLASMONIC, 48.44760185680274, 6.095957862577303, -50.906593647006844),
    (PLASMONIC, 179.58601869395747, 60.59902761903702, -84.37636007582744),
    # deep sources whose real-axis panels met rtol 1e-10 against themselves but left the
    # row 3e-10 and 4.5e-10 off
    (complex(3, -0.5), 166.56858573384557, 0.0, -306.4002953431732),
    (complex(300, -300), 0.04497228153566778, 0.02126579161962934, -0.7627013144106234),
    # lossless, the source deep in the denser medium beyond the critical angle under a low
    # observer: the lateral wave is the result, 1e-10 off from a path whose far side was
    # left out
    (2.0, 1108.547753331838, 90.16743719549285, -1586.861191629707),
    # lossless, the height split about evenly in k h, the saddle far from both branch
    # points: far down, one arm's trace met the denser medium's cut and its solve landed
    # on another line, which ran over the H2 cut; no saddle path served
    (2.0, 421.10465211664547, 280.1309235008527, -174.00137555848852),
    (0.5, 802.2524802103801, 394.80633488395523, -495.33977957748033),
    # plasmonic sources 2.5 to 3.5 rho down under an observer 0.4 to 1 rho up, the upper
    # medium's branch point far above the saddle: refused by every route (the last only at
    # rtol 1e-12)
    (PLASMONIC, 80.53204192819132, 32.97828765246055, -157.96057430268914),
    (PLASMONIC, 182.91975577755449, 44.141248906837575, -224.90205258051992),
    (PLASMONIC, 53.02116336013055, 50.51835550149274, -176.3393148739464),
    (PLASMONIC, 69.82858116378921, 26.529005296628082, -192.70340022986355),
    (PLASMONIC, 38.43580544499599, 31.342848926709024, -133.7135523711876),
    # lossless, the source 1.4 rho down in the denser medium under an observer 0.04 rho up at
    # rho k 1e4: the wrap of the upper medium's cut cancels to 1/25000 of its mass, and a sum
    # whose panels each met rtol against themselves came back 2.4e-9 off
    (2.0, 4981.894710895004, 195.65037712637005, -6847.808096603693),
    # lossy, the source 2.6 rho down under a low observer (1e-214): the lateral wave from the
    # upper medium's branch point outweighs the saddle's value by e^9, and the arm past the
    # cut's crossing rises above the saddle's value; no saddle path served, and the real-axis
    # path's panels, far larger than the result, left it 4e-3 off
    (complex(3, -0.5), 349.76488831663994, 7.6475927615760435, -921.6716748618792),
    # lossy sources 2.7 and 2.2 rho down under a low observer: the wrapped cut's values rise
    # down its line 2.7 and 2.2 nepers above its branch point's with the source's depth;
    # refused by both batches
    (complex(3, -1), 174.0084283121677, 17.187603736710642, -464.70401631653976),
    (complex(3, -0.3), 477.3514194269428, 31.94735907414788, -1032.0079021678766),
    # lossy sources 2.9 and 3 rho down under a low observer, results near the smallest
    # double (3e-306 and 5e-305): the saddle path's panels, each tested to rtol of an
    # absolute floor of 1e-300, summed to errors far above rtol of such a result, and
    # the pairs were refused at rtol 1e-10 and 1e-12
    (complex(3, -1), 224.02313396943114, 5.679195973159998, -664.4790388764901),
    (complex(10, -2), 119.16201335568992, 5.47588735601146, -346.403545086259),
    # plasmonic sources 2.2 and 2.4 rho down under an observer 0.7 rho up: the upper medium's
    # cut, wrapped above the path's crossing, rises e^8 down its line past its branch point's
    # value; the first pair's path through the saddle found first has both arms head right
    # (one over the branch point, one under it onto g_p's improper sheet); refused by both
    # batches
    (PLASMONIC, 75.29700849332669, 52.90467198599669, -165.76943522519986),
    (PLASMONIC, 62.93563305877763, 44.29071563150422, -150.08547201503774),
    # and one 2 rho down under an observer 0.53 rho up, whose detour's end, where its line of
    # descent meets the real v axis, rounded across it in the compiled route alone
    (PLASMONIC, 84.97393678771445, 45.088290628070204, -170.0124816419597),
    # lossless sources about one rho down, rho k a few hundred under a low observer: the
    # rays start where the height factor is below the smallest normal double, and their
    # sums, 1e-319 and 2e-317, never went quiet (rtol of them rounds to zero); refused by
    # both batches at every rtol
    (0.5, 173.1880618310834, 40.836124158672526, -183.54216024224513),
    (2.0, 229.1078018632354, 2.8812669229467462, -270.975807802036),
    # and a shallow source under an observer 1.2 rho up, the same rays' sum subnormal
    (0.5, 200.0247443605921, 233.09684087268622, -0.2328203635305561),
    # plasmonic sources 1.4 and 1.3 rho down under an observer 0.32 rho up, results below the
    # smallest normal double (3e-316, 6e-316): the real axis cancels down to them, its error
    # near their size; the saddle path's, far within the floor, was set aside for missing
    # rtol of the result itself, and both batches refused the pairs
    (PLASMONIC, 158.00624729296612, 51.238818200758175, -218.23943217420336),
    (PLASMONIC, 162.90339523160193, 54.05608541498522, -218.08112929634675),
    # a plasmonic source 3.5 rho down under an observer 0.28 rho up (1e-135): the column
    # rule's panels add up to 1.4e4 times the sum, and their Kronrod estimates, 0.76 rtol of
    # it, fell 3x short of the error; both column batches came back 3.2e-10 off at rtol 1e-10
    (PLASMONIC, 26.77927454733542, 7.443792247119706, -92.93428494922642),
    # a plasmonic source 190 down (1e-262) in a column whose deepest members' results lie
    # below every double: the rule, tested on those, left it 2e-2 off
    (PLASMONIC, 533.7481772907034, 33.46371607295905, -190.9512876006624),
]
DEEP_CHECK = dict(dps=36, theta=30.0, la=1.25, lb=0.25, tol_digits=26)
DEEP_MAIN = dict(dps=42, theta=20.0, la=1.6, lb=1.0, tol_digits=30)


# ---------------------------------------------------------------- Bessel functions and kernel

def _fix(v, P):
    return int(mp.nint(mp.ldexp(v, P)))


def _unfix(a, b, P):
    return mp.mpc(mp.ldexp(a, -P), mp.ldexp(b, -P))


def hankel0(x, kind):
    """H0^(1) (kind=1) or H0^(2) (kind=2) for Re x > 0.

    The sums run on fixed-point Python integers: mpmath's own bessely is
    slow here and loses everything to cancellation once Im x is large.
    """
    D = mp.mp.dps
    r = abs(x)
    sg = 1 if kind == 1 else -1
    if r >= 1.2 * (D + 5):
        # Hankel's expansion; its smallest term ~e^{-2|x|} is far below 10^-D
        digits = D + 10
        P = int(digits * 3.33) + 16
        with mp.workdps(digits):
            c = sg * J / x
            cr, ci = _fix(c.real, P), _fix(c.imag, P)
            tr, ti = 1 << P, 0
            sr, si = tr, 0
            tol = (1 << P) >> int((D + 4) * 3.33)
            k = 0
            while True:
                k += 1
                tr, ti = (tr * cr - ti * ci) >> P, (tr * ci + ti * cr) >> P
                m = -(2 * k - 1) ** 2
                tr, ti = (tr * m) // (8 * k), (ti * m) // (8 * k)
                sr += tr
                si += ti
                if abs(tr) + abs(ti) < tol:
                    break
            res = (mp.sqrt(2 / (mp.pi * x)) * mp.exp(sg * J * (x - mp.pi / 4))
                   * _unfix(sr, si, P))
    else:
        # ascending series: terms reach ~e^|x| while H0 may be ~e^-|Im x|,
        # so both losses are carried in extra digits
        digits = D + int((r + abs(x.imag)) / 2.3) + 12
        P = int(digits * 3.33) + 16
        with mp.workdps(digits):
            x = mp.mpc(x)
            q = -(x * x) / 4
            qr, qi = _fix(q.real, P), _fix(q.imag, P)
            one = 1 << P
            tr, ti = one, 0
            jr, ji = one, 0
            yr, yi = 0, 0
            hk = 0
            tol = one >> int(digits * 3.33)
            k = 0
            while True:
                k += 1
                tr, ti = (tr * qr - ti * qi) >> P, (tr * qi + ti * qr) >> P
                tr, ti = tr // (k * k), ti // (k * k)
                hk += one // k
                jr += tr
                ji += ti
                yr -= (hk * tr) >> P
                yi -= (hk * ti) >> P
                if abs(tr) + abs(ti) < tol and k > 2:
                    break
            j0 = _unfix(jr, ji, P)
            y0 = (2 / mp.pi) * ((mp.log(x / 2) + mp.euler) * j0 + _unfix(yr, yi, P))
            res = j0 + sg * J * y0
    return +res


def gamma(lam, k):
    return mp.sqrt(-J * (lam - k)) * mp.sqrt(J * (lam + k))


def kernel(lam, kp, km, z, zp):
    gp = gamma(lam, kp)
    gm = gamma(lam, km)
    e = 2 * mp.exp(gm * zp - gp * z) * lam
    sm = gp + gm
    u = e / sm
    v = e / (kp * kp * gm + km * km * gp)
    # g_p - g_m written without the cancellation it suffers at large lam
    w = (km * km - kp * kp) / sm * v
    return (u, v, w, -gp * w, -(gp * gm) * v, gm * w)


# ---------------------------------------------------------------- quadrature

_NODES = {}


def gl_nodes(n):
    key = (n, mp.mp.dps)
    if key not in _NODES:
        out = []
        with mp.workdps(mp.mp.dps + 15):
            for i in range(1, n + 1):
                x = mp.cos(mp.pi * (i - mp.mpf(0.25)) / (n + mp.mpf(0.5)))
                for _ in range(100):
                    p0, p1 = mp.mpf(1), x
                    for j in range(2, n + 1):
                        p0, p1 = p1, ((2 * j - 1) * x * p1 - (j - 1) * p0) / j
                    dp = n * (x * p1 - p0) / (x * x - 1)
                    dx = p1 / dp
                    x -= dx
                    if abs(dx) < mp.mpf(10) ** (-(mp.mp.dps + 5)):
                        break
                p0, p1 = mp.mpf(1), x
                for j in range(2, n + 1):
                    p0, p1 = p1, ((2 * j - 1) * x * p1 - (j - 1) * p0) / j
                dp = n * (x * p1 - p0) / (x * x - 1)
                out.append((x, 2 / ((1 - x * x) * dp * dp)))
        _NODES[key] = [(+x, +w) for x, w in out]
    return _NODES[key]


class Quad:
    """Adaptive Gauss-Legendre for a vector integrand: a piece is accepted when
    one rule over it and the rules over its halves agree to eps times the
    piece's L1 norm, so the total error stays below eps * (L1 of the whole)."""

    def __init__(self, eps):
        self.eps = eps
        self.nodes = gl_nodes(GL_N)
        self.evals = 0
        self.maxdepth_hit = 0

    def rule(self, F, a, b):
        mid = (a + b) / 2
        half = (b - a) / 2
        acc = [mp.mpc(0)] * NCOMP
        l1 = [mp.mpf(0)] * NCOMP
        for x, w in self.nodes:
            f = F(mid + half * x)
            for c in range(NCOMP):
                acc[c] += w * f[c]
                l1[c] += w * (abs(f[c].real) + abs(f[c].imag))
        self.evals += len(self.nodes)
        return [half * s for s in acc], max(half * s for s in l1)

    def adapt(self, F, a, b, whole=None, depth=0):
        if whole is None:
            whole = self.rule(F, a, b)
        m = (a + b) / 2
        ql, ll = self.rule(F, a, m)
        qr, lr = self.rule(F, m, b)
        q = [ql[c] + qr[c] for c in range(NCOMP)]
        l1 = ll + lr
        diff = max(abs(q[c] - whole[0][c]) for c in range(NCOMP))
        if diff <= self.eps * l1:
            return q, l1
        if depth >= 40:
            self.maxdepth_hit += 1
            return q, l1
        q1, l1a = self.adapt(F, a, m, (ql, ll), depth + 1)
        q2, l1b = self.adapt(F, m, b, (qr, lr), depth + 1)
        return [q1[c] + q2[c] for c in range(NCOMP)], l1a + l1b


# ---------------------------------------------------------------- the integrals

def real_axis(Q, real_integrand, brk, hmax):
    """The integral of real_integrand(lam, dlam) over the real axis between the sorted keys of
    brk, in pieces of at most hmax; a key marked True is a square-root branch point, which
    the pieces ending there take smoothly."""
    pts = sorted(brk)
    total = [mp.mpc(0)] * NCOMP
    for a, b in zip(pts[:-1], pts[1:]):
        n = max(1, int(mp.ceil((b - a) / hmax)))
        if n == 1 and brk[a] and brk[b]:
            n = 2
        edges = [a + (b - a) * i / n for i in range(n)] + [b]
        for i in range(n):
            p, r = edges[i], edges[i + 1]
            if i == 0 and brk[a]:
                # lam = p + (r-p) u^2 turns the sqrt branch point into a smooth one
                F = (lambda p, r: lambda u: real_integrand(p + (r - p) * u * u,
                                                           2 * (r - p) * u))(p, r)
            elif i == n - 1 and brk[b]:
                F = (lambda p, r: lambda u: real_integrand(r - (r - p) * (1 - u) ** 2,
                                                           2 * (r - p) * (1 - u)))(p, r)
            else:
                F = (lambda p, r: lambda u: real_integrand(p + (r - p) * u, r - p))(p, r)
            piece = Q.adapt(F, mp.mpf(0), mp.mpf(1))[0]
            total = [total[c] + piece[c] for c in range(NCOMP)]
    return total

def six_integrals(kp, km, rho, z, zp, dps, theta, la, lb, tol_digits=None, l_from_real=False):
    """The six integrals at working precision dps; inputs are Python numbers,
    taken as the exact doubles they are.  Returns (values, info)."""
    mp.mp.dps = dps
    kp = mp.mpmathify(kp)   # real in the table; complex only for the lossy self-check
    km = mp.mpc(km)
    rho, z, zp = mp.mpf(rho), mp.mpf(z), mp.mpf(zp)
    s = z - zp
    eps = mp.mpf(10) ** (-(dps - 6 if tol_digits is None else tol_digits))
    Q = Quad(eps)
    total = [mp.mpc(0)] * NCOMP

    def add(piece):
        for c in range(NCOMP):
            total[c] += piece[c]

    L = la * (max(mp.re(kp), mp.re(km)) if l_from_real else max(abs(kp), abs(km))) + lb
    L = mp.mpf(L)

    # -- real axis [0, L]
    brk = {mp.mpf(0): False, L: False}
    for k in (kp, km):
        kr = mp.re(k)
        if 0 < kr < L:
            brk[kr] = brk.get(kr, False) or mp.im(k) == 0
    hmax = mp.mpf(2) if rho == 0 else min(mp.mpf(2), mp.pi / rho)

    def real_integrand(lam, dlam):
        kv = kernel(lam, kp, km, z, zp)
        b = mp.besselj(0, lam * rho) * dlam if rho != 0 else dlam
        return [kc * b for kc in kv]

    add(real_axis(Q, real_integrand, brk, hmax))

    # -- rays from L
    th = mp.radians(theta)
    alpha = s * mp.cos(th) + rho * mp.sin(th)
    omega = abs(rho * mp.cos(th) - s * mp.sin(th))
    h = 3 / alpha
    if omega > 0:
        h = min(h, 2 * mp.pi / omega)
    if rho == 0:
        rays = [(mp.expj(th), None)]
    else:
        rays = [(mp.expj(th), 1), (mp.expj(-th), 2)]
    nint = 0
    for dirn, kind in rays:
        def F(t, dirn=dirn, kind=kind):
            lam = L + t * dirn
            kv = kernel(lam, kp, km, z, zp)
            b = dirn if kind is None else hankel0(lam * rho, kind) * dirn / 2
            return [kc * b for kc in kv]

        t0 = mp.mpf(0)
        l1_tot = mp.mpf(0)
        prev = mp.inf
        while True:
            piece, l1 = Q.adapt(F, t0, t0 + h)
            add(piece)
            l1_tot += l1
            t0 += h
            nint += 1
            # past the maximum of the envelope and negligible: the rest is smaller still
            if l1 < eps * mp.mpf(1e-3) * l1_tot and l1 < prev:
                break
            prev = l1
            if nint > 20000:
                raise RuntimeError("ray tail did not decay")
    info = dict(evals=Q.evals, maxdepth=Q.maxdepth_hit, L=float(L), tmax=float(t0))
    return total, info


def relative_gap(vals, ref):
    """Largest component difference relative to the reference's largest component."""
    return max(abs(vals[c] - ref[c]) for c in range(NCOMP)) / max(abs(v) for v in ref)


def homogeneous_closed_form(k, rho, z, zp):
    k = mp.mpmathify(k)
    rho, s = mp.mpf(rho), mp.mpf(z) - mp.mpf(zp)
    R = mp.sqrt(rho * rho + s * s)
    ex = mp.exp(-J * k * R)
    f1 = ex * (-J * k / R - 1 / R ** 2)                       # d/dR [e^{-ikR}/R]
    f2 = ex * (-k * k / R + 2 * J * k / R ** 2 + 2 / R ** 3)  # d2/dR2
    d2 = f2 * s * s / R ** 2 + f1 * (1 / R - s * s / R ** 3)  # d2/ds2 through R(s)
    i0 = ex / R
    return [i0, i0 / k ** 2, 0, 0, -d2 / k ** 2, 0]


# ---------------------------------------------------------------- far pairs (--far)
#
# At rho k = 1e3 .. 1e7 the real axis holds up to millions of J0 oscillations, so far
# pairs take another road: J0 = (H1 + H2)/2, the H1 half closed onto the positive
# imaginary axis and the H2 half onto the negative one, where the two cancel (the kernel
# is odd, the wavenumbers even in lam). Left are half the H2 half's wraps around the two
# branch cuts and its residue at any pole the closure sweeps. Here the cuts are straight
# lines from k leaning `tilt` radians right of straight down (negative: left), with the
# square roots' branch fixed by continuity from the real axis; the two settings lean to
# opposite sides, so a pole close to a cut (k_m = 300-300j puts the TM pole 1e-11 from
# the vertical through k_p) enters as a residue in one and not in the other. Each wrap
# is one adaptive Gauss-Legendre integral in sqrt(t); the Hankel function is mpmath's below
# |x| = 40 and Hankel's asymptotic series above, its phase taken apart once per cut.

FAR_K_M = [complex(3.0, -0.5), complex(2.0, 0.0), complex(0.5, 0.0),
           complex(300.0, -300.0), complex(mp.sqrt(mp.mpc(-10, -1)))]
FAR_RHO_K = [1e3, 1e4, 1e5, 1e6, 1e7]
FAR_HEIGHTS = [(0.1, -0.1)]
FAR_CHECK = dict(dps=22, tilt=-0.25)
FAR_MAIN = dict(dps=28, tilt=0.7)


def far_hankel2e(x):
    """H0^(2)(x) exp(i x) for -pi < arg x <= 0: slowly varying, so the large phase of a
    far point is taken apart, once per cut, and never rounded at the nodes."""
    if abs(x) < 40:
        return mp.hankel2(0, x) * mp.exp(J * x)
    term, total, k = mp.mpf(1), mp.mpf(1), 0
    tol = mp.mpf(10) ** (-mp.mp.dps - 3)
    while True:
        k += 1
        # a_k(0) = prod_j (-(2j-1)^2) / (k! 8^k), with (-i)^k / x^k for the second kind
        nxt = term * (-(2 * k - 1) ** 2) / (k * 8) * (-J) / x
        if abs(nxt) > abs(term):
            raise ValueError("asymptotic series diverges at %s" % x)
        term = nxt
        total += term
        if abs(term) < tol:
            break
    return mp.sqrt(2 / (mp.pi * x)) * mp.exp(J * mp.pi / 4) * total


def far_gamma(lam, k, d):
    """sqrt(lam^2 - k^2) with cuts from k along d and from -k along -d."""
    cj = mp.conj(d)
    return (J * d) * mp.sqrt(-cj * (lam - k)) * mp.sqrt(cj * (lam + k))


def far_side_gamma(lam, k, d, t, side):
    """g on one side of the cut through lam = k + t d: the root of lam^2 - k^2 that
    continues the values a little off the cut (side +1: right of it, -1: left)."""
    g = mp.sqrt(t * d * (2 * k + t * d))  # lam^2 - k^2 without cancellation near k
    near = far_gamma(lam + side * t * mp.mpf("1e-6") * J * d, k, d)
    return g if abs(g - near) < abs(g + near) else -g


def far_kernel(lam, gp, gm, kp, km, z, zp, residue=False):
    e = mp.exp(gm * zp - gp * z)
    if residue:
        u, v = 0, 2 * lam * e / (lam * (kp * kp / gm + km * km / gp))
    else:
        u, v = 2 * lam * e / (gp + gm), 2 * lam * e / (kp * kp * gm + km * km * gp)
    w = (gp - gm) * v
    return [u, v, w, -gp * w, -(gp * gm) * v, gm * w]


def far_six(kp, km, rho, z, zp, dps, tilt, reach=100):
    """The far road: each medium's cut wrapped on its own straight line (no join of close
    branch points: their cancellation is left to the working precision), out to
    t = reach / (rho cos(tilt))."""
    mp.mp.dps = dps
    kp, km = mp.mpmathify(kp), mp.mpmathify(km)
    rho, z, zp = mp.mpf(rho), mp.mpf(z), mp.mpf(zp)
    d = -J * mp.expj(tilt)
    media = [kp, km]
    lines = [(kp, (0, 1))] if kp == km else [(kp, (0,)), (km, (1,))]
    total = [mp.mpc(0)] * NCOMP
    decay = 1 / (rho * mp.cos(tilt))
    pole = mp.sqrt(kp * kp * km * km / (kp * kp + km * km))
    pole = -pole if mp.re(pole) < 0 else pole
    Q = Quad(mp.mpf(10) ** (5 - dps))
    for apex, jumping in lines:
        phase = mp.exp(-J * apex * rho)

        def wrap(u, apex=apex, jumping=jumping, phase=phase):
            # t = u^2 takes the square-root start of the wrap
            t = u * u
            lam = apex + t * d
            g = {-1: [], 1: []}
            for side in (-1, 1):
                for m, k in enumerate(media):
                    g[side].append(far_side_gamma(lam, k, d, t, side) if m in jumping
                                   else far_gamma(lam, k, d))
            right = far_kernel(lam, g[1][0], g[1][1], kp, km, z, zp)
            left = far_kernel(lam, g[-1][0], g[-1][1], kp, km, z, zp)
            # H2(lam rho) = H2e(lam rho) exp(-i apex rho) exp(-i t d rho)
            fac = far_hankel2e(lam * rho) * mp.exp(-J * t * d * rho) * phase * d / 2 * 2 * u
            return [(right[c] - left[c]) * fac for c in range(NCOMP)]
        # exp(-t/decay) is below 1e-44 at t = 100 decay; a pole near the cut gets an edge
        cuts = sorted({mp.mpf(0), abs(pole - apex)})
        cuts = [mp.sqrt(x) for x in cuts if x < reach * decay] + [mp.sqrt(reach * decay)]
        for a, b in zip(cuts[:-1], cuts[1:]):
            part, _ = Q.adapt(wrap, a, b)
            total = [total[c] + part[c] for c in range(NCOMP)]
    gp, gm = far_gamma(pole, kp, d), far_gamma(pole, km, d)
    size = abs(kp * kp * gm) + abs(km * km * gp)
    swept = False
    if abs(kp * kp * gm + km * km * gp) < mp.mpf(10) ** (-dps // 2) * size:
        if not (mp.im(pole) < 0 and mp.re(pole) > 0):
            raise ValueError("proper pole outside the fourth quadrant")
        swept = True
        res = far_kernel(pole, gp, gm, kp, km, z, zp, residue=True)
        h2 = far_hankel2e(pole * rho) * mp.exp(-J * pole * rho)
        for c in range(NCOMP):
            total[c] += -J * mp.pi * res[c] * h2
    return total, dict(evals=Q.evals, pole=swept, maxdepth=Q.maxdepth_hit)


def far_validate():
    """The far road against the closed form (equal media) and against the real-axis
    table (reference_six.json) where both reach."""
    table = json.load(open(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                        "data", "reference_six.json")))["cases"]
    closed = [(k, (rho, 0.1, -0.1)) for k, rho in [(1.0, 1e3), (1.0, 1e6),
                                                     (complex(3, -0.5), 1e4)]]
    return validate_road(far_six, (FAR_CHECK, FAR_MAIN), closed,
                         [c for c in table if c["rho"] >= 20], "far")


def far_main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    cases = [(K_P, km, (rk / max(K_P, abs(km)), z, zp))
             for km in FAR_K_M for rk in FAR_RHO_K for z, zp in FAR_HEIGHTS]
    build_table(far_six, cases, main_and_check(FAR_MAIN, FAR_CHECK),
                os.path.join(root, "tests", "data", "reference_far.json"),
                "tests/make_reference.py --far", FAR_MAIN["dps"])


# ---------------------------------------------------------------- high pairs (--high)
#
# Pairs whose height is comparable with their distance, nearly equal media (on the
# interface too, out to rho k = 1e7) and sources far down a lossy medium whose results are
# tiny (1e-121 and 1e-239). The product takes them along the steepest-descent path
# through the saddle point, or wraps close branch points as one cut. Here they go the far
# road (far_six) with each cut wrapped on its own straight line: the improper side of a
# cut grows up to exp(|k| h^2 / (4 rho cos(tilt))) against the result, and close branch
# points' wraps cancel, both absorbed by raising the working precision by as many digits.
# That bounds the road to moderate rho k (h/rho)^2; farther and higher pairs take the
# saddle road (--saddle).

HIGH_TILTS = (0.5, 0.25)  # main and check
HIGH_DIGITS = 30          # kept beyond what growth and cancellation take
NEARLY_EQUAL = (complex(1.0001, 0), complex(1, -1e-6))
HIGH_CASES = (
    # (k_m, rho k, (z - zp)/rho, share of the height above the interface); higher pairs
    # take 60 to 200 digits here, hours on a shared machine
    [(km, rk, hr, 0.5) for km in (complex(3, -0.5), complex(2, 0)) + NEARLY_EQUAL
     for rk, hr in ((1e3, 0.1), (1e3, 0.3), (1e4, 0.1))]
    + [(km, rk, hr, 0.5) for km in NEARLY_EQUAL + (complex(0.9999, 0),)
       for rk, hr in ((1e3, 1e-3), (1e5, 0.0), (1e5, 1e-3), (1e6, 0.0), (1e7, 0.0))]
    # pairs the saddle route serves in the angle whose wrapped cut is negligible (the
    # 1.0001 row: its two default runs disagreed by 1.6e-12, the main run short of digits;
    # the row kept was run with 10 more digits, checked at tilt 0.35 with 15 more)
    + [(km, 1e6, 0.01, 0.5) for km in (complex(2, 0), complex(0.5, 0), NEARLY_EQUAL[0])]
    + [(complex(2, 0), 1e7, 0.01, 0.5)]
    + [(complex(3, -0.5), rk, hr, 0.5) for rk, hr in ((1e4, 0.3), (1e5, 0.01))]
)
# Pairs given exactly: the nearly equal media on the interface, and deep sources
# in lossy ground.
EXACT_CASES = [
    (complex(1.0001, 0), 1e6, 0.0, 0.0),
    (complex(mp.sqrt(mp.mpc(-10, -1))), 4069.2031016262176, 162.76812406504874,
     -162.76812406504874),
    (complex(3, -0.5), 4241.493872478219, 508.9792646973862, -508.9792646973862),
    # nearly equal media a thousandth of rho over the interface, split unevenly, where no
    # saddle path serves: the joined cuts' improper side grows by exp(1.3) to exp(4)
    (complex(1, -1e-6), 3016382.8799160486, 512.5111691950492, -3316.19619370922),
    (complex(1, -1e-6), 6665342.879033109, 180.39913596800636, -6596.832408842384),
    (complex(1.0001, 0), 146446.70228041874, 1247.651626095176, -215.19630106687464),
    # nearly equal media 0.002 rho over the interface, most of it below: a step of the
    # saddle path's trace leapt onto a neighbouring line of steepest descent (2% off)
    (complex(1, -1e-6), 134970.8170088636, 3.0625301367688302, -259.0416183308288),
    # a thousandth of rho up: a TM root off the principal sheets lay in the region a saddle
    # path swept, with the reference branch point; the compiled route took the path, its
    # NumPy twin not
    (complex(1, -1e-6), 10142.846384632416, 11.188772318664718, 0.0),
    # sea water 2.3 down under an observer 27 up at rho k 2.9e6 (5e-307, a normal double):
    # panels below a floor of 1e-300 met their tests at once, 3.3e-8 off at rtol 1e-10
    (complex(300, -300), 6848.2904768517155, 27.119071162612734, -2.323694650388981),
]


def high_pairs():
    out = []
    for km, rk, hr, up in HIGH_CASES:
        rho = rk / max(K_P, abs(km))
        out.append((K_P, km, (rho, hr * rho * up, -hr * rho * (1.0 - up))))
    for km, rho, z, zp in EXACT_CASES:
        out.append((K_P, km, (rho, z, zp)))
    return out


def improper_exponent(k, h, rho, tilt, t):
    """Re(g h) - rho cos(tilt) t at t along a cut from k tilted by tilt: how far the
    improper side exp(+g h) rises above the cut's start."""
    d = -1j * complex(math.cos(tilt), math.sin(tilt))
    g = (t * d * (2 * k + t * d)) ** 0.5
    return abs(g.real) * h - rho * math.cos(tilt) * t


def high_setting(kp, km, geo, tilt, extra):
    """Precision and reach of the far road for one pair: the digits the improper sides'
    growth and the close branch points' cancellation take, plus HIGH_DIGITS + extra; the
    wraps run on until every improper side has fallen below that precision."""
    rho, z, zp = geo
    media = ((complex(kp), z), (complex(km), -zp))
    ts = [10.0 ** (e / 20.0) for e in range(-400, 121)]
    # a lossy medium's cut is smaller by exp(Im k rho) and may grow by as much
    growth = max(improper_exponent(k, h, rho, tilt, t) + k.imag * rho
                 for k, h in media for t in ts)
    gap = abs(complex(km) - kp)
    cancel = math.log(max(abs(kp), abs(km)) / gap) if gap else 0.0
    dps = int(HIGH_DIGITS + extra + (max(growth, 0.0) + cancel) / math.log(10))
    floor = -(dps + 5) * math.log(10)
    t_end = max(t for t in ts if any(improper_exponent(k, h, rho, tilt, t) + k.imag * rho
                                     > floor for k, h in media))
    return dict(dps=dps, tilt=tilt, reach=max(100.0, t_end * rho * math.cos(tilt)))


def high_main(only):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build_table(far_six, high_pairs(),
                lambda kp, km, geo, which: high_setting(kp, km, geo,
                                                        HIGH_TILTS[which == "check"],
                                                        10 * (which == "check")),
                os.path.join(root, "tests", "data", "reference_high.json"),
                "tests/make_reference.py --high", HIGH_DIGITS, only=only, table_dps=60,
                order=lambda kp, km, geo: high_setting(kp, km, geo, HIGH_TILTS[0], 0)["dps"])

# ---------------------------------------------------------------- window pairs (--window)
#
# Nearly equal media a hundredth to a thousandth of rho over the interface, where the saddle
# lies beside or between the close branch points: the far road's cuts grow by up to
# exp(200) there and would take 150 digits more. Here J0 stays whole on the real axis
# through a window [lam_a, end] over the saddle and both branch points, out to where the
# kernel's decay beyond them is below the working precision; left of lam_a each Hankel
# half is closed off vertically from lam_a (H1 up, H2 down), their pieces on the imaginary
# axes cancelling (the kernel is odd), the horizontal closures exp(-(dps + 12) ln 10 3/2)
# small (sampled). lam_a lies where the H2 half's exponent falls down the vertical at
# `share` of H2's own rate rho: two settings with different lam_a and precision agree to
# the table's err_est.

WINDOW_CASES = [
    # refused since the saddle route's path-continuity check; an earlier build answered
    # them 31% and 14% off
    (complex(1.0001, 0), 4336234.047233421, 2227.104440346793, -53913.26870739715),
    (complex(1.0001, 0), 5074927.804216835, 2181.9973565044947, -62941.694526618936),
    # refused at rho k 1.6e5 to 1e7 with the height split either way
    (complex(1.0001, 0), 156290.2738833349, 284.4661580332718, -1349.009762879384),
    (complex(1.0001, 0), 227042.76658174908, 2474.0176289125, -474.28765140237704),
    (complex(1.0001, 0), 9667827.649696412, 126145.36650025345, 0.0),
    (complex(1, -1e-6), 588749.375516545, 267.52537939326606, -516.8312438190083),
    (complex(1, -1e-6), 1689957.0550782164, 706.3662204185008, -1602.2587505843344),
    (complex(1, -1e-6), 7803032.128197404, 784.3503796107708, -12433.877164393429),
    # the saddle route wrapped a cut near the saddle and came back 2.7e-2, 1.2e-5, 5e-4 and
    # (at the default rtol) 1e3 off, without an error
    (complex(1.0001, 0), 35117.39671404897, 2.6915131634865084, -431.9912777514768),
    (complex(1.0001, 0), 31621.99898008177, 226.48933110573867, -30.08780249086745),
    (complex(1.0001, 0), 46417.04255184061, 11.744096982321125, -354.3404322139195),
    (complex(1.0001, 0), 8040866.48581265, 6289.778175164426, -106245.88105031551),
]
WINDOW_MAIN = dict(dps=32, share=0.5)
WINDOW_CHECK = dict(dps=40, share=0.3)


def window_six(kp, km, rho, z, zp, dps, share):
    """The window road (above) at working precision dps -> (values, info)."""
    mp.mp.dps = dps
    kp, km = mp.mpmathify(kp), mp.mpc(km)
    rho, z, zp = mp.mpf(rho), mp.mpf(z), mp.mpf(zp)
    Q = Quad(mp.mpf(10) ** (8 - dps))
    kmin, kmax = min(mp.re(kp), mp.re(km)), max(mp.re(kp), mp.re(km))

    def fall(lam):
        # how fast the H2 half's exponent falls down the vertical from real lam < kmin
        return rho - lam * (z / mp.re(mp.sqrt(kp ** 2 - lam ** 2))
                            - zp / mp.re(mp.sqrt(km ** 2 - lam ** 2)))
    lo, hi = mp.mpf(0), kmin
    for _ in range(200):
        mid = (lo + hi) / 2
        lo, hi = (mid, hi) if fall(mid) > share * rho else (lo, mid)
    la, decay = lo, fall(lo)
    c = 1.5 * (dps + 12) * mp.log(10) / decay
    total = [mp.mpc(0)] * NCOMP
    for kind, sg in ((1, 1), (2, -1)):
        # int_0^lam_a of K H_kind / 2 = the vertical from lam_a +- i c down or up to lam_a
        def F(s, kind=kind, sg=sg):
            lam = la + sg * J * s
            b = hankel0(lam * rho, kind) * (-sg * J / 2)
            return [x * b for x in kernel(lam, kp, km, z, zp)]
        s0 = mp.mpf(0)
        while s0 < c:
            piece, _ = Q.adapt(F, s0, min(c, s0 + 3 / decay))
            total = [total[i] + piece[i] for i in range(NCOMP)]
            s0 += 3 / decay
    closure = mp.mpf(0)
    for kind, sg in ((1, 1), (2, -1)):
        for i in range(1, 201):
            lam = la * i / 200 + sg * J * c
            closure = max(closure, abs(hankel0(lam * rho, kind))
                          * max(abs(x) for x in kernel(lam, kp, km, z, zp)))

    def size(lam):
        return max(abs(x) for x in kernel(lam, kp, km, z, zp))
    t, floor = mp.mpf(1e-12), size(la) * mp.mpf(10) ** (-(dps + 10))
    while size(kmax + t) > floor:
        t *= mp.mpf(1.3)
    brk = {la: False, kmax + t: False}
    for k in (kp, km):
        brk[mp.re(k)] = brk.get(mp.re(k), False) or mp.im(k) == 0

    def real_integrand(lam, dlam):
        b = mp.re(hankel0(lam * rho, 1)) * dlam
        return [x * b for x in kernel(lam, kp, km, z, zp)]
    window = real_axis(Q, real_integrand, brk, mp.pi / rho)
    total = [total[i] + window[i] for i in range(NCOMP)]
    scale = max(abs(x) for x in total)
    if not closure < mp.mpf(10) ** (-dps) * scale:
        raise RuntimeError("horizontal closure not negligible: %s" % mp.nstr(closure / scale, 3))
    return total, dict(evals=Q.evals, maxdepth=Q.maxdepth_hit, lam_a=float(la))


def window_validate():
    """The window road against the closed form (equal media) and against the high
    table's nearly equal rows (the far road at raised precision)."""
    closed = [(1.0, (2000.0, 10.0, -30.0)), (1.0, (3e5, 200.0, -2800.0))]
    return validate_road(window_six, (WINDOW_MAIN, WINDOW_CHECK), closed,
                         high_cases_nearly_equal(), "window")


def high_cases_nearly_equal():
    """The high table's nearly equal rows split unevenly a thousandth of rho up (the far
    road, where its growth is small)."""
    root = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(root, "data", "reference_high.json")) as fh:
        cases = json.load(fh)["cases"]
    return [c for c in cases if 0 < abs(complex(*c["k_m"]) - 1) < 1e-3 and c["rho"] >= 1e5
            and c["z"] != -c["zp"]]


def window_main(only=None):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build_table(window_six, [(K_P, km, (rho, z, zp)) for km, rho, z, zp in WINDOW_CASES],
                main_and_check(WINDOW_MAIN, WINDOW_CHECK),
                os.path.join(root, "tests", "data", "reference_window.json"),
                "tests/make_reference.py --window", WINDOW_MAIN["dps"], only=only)

# ---------------------------------------------------------------- saddle pairs (--saddle)
#
# High pairs out to rho k = 1e7, where the far road's improper sides would take hundreds of
# digits. The H1 half of J0 closes onto the positive imaginary axis and cancels the H2 half
# there, so I = 1/2 int K(lam) H2(lam rho) dlam from -i inf up to 0 and on along the real
# axis. That path is deformed onto a polyline through the saddle of the phase
# E = -i lam rho - g_p z + g_m zp, in the angle phi of the less dense medium (lam = k_s sin
# phi), whose root i k_s cos phi has no branch point; the other medium's root is continued
# along the path (each crossing of its principal cut found by bisection). From the saddle
# each arm steps along the steepest descent of Re E until Re E is (dps + 10) ln 10 below
# the saddle's. The main run takes the rarer medium's angle, the check the denser one's,
# where the other branch point lies elsewhere against the path, with its steps turned
# 0.3 rad off the steepest descent (each the other angle where its own does not serve).
# Lateral waves and poles the deformation might sweep are not added: a pair whose other
# branch point may lie beyond the path is refused unless that point's value is below the
# path's floor, the two runs would part by what is left, and the validation holds the
# road to the closed form, to the far road's rows a tenth and 0.3 of rho high and
# (saddle_real_check) to the real-axis road at rho k = 1e3, where the paths in phi have
# the shape they have farther out.

SADDLE_MAIN = dict(dps=40, paths=(("rarer", 0.0), ("denser", 0.0)))
SADDLE_CHECK = dict(dps=34, paths=(("denser", 0.3), ("rarer", 0.3)))
# (k_m, rho k, (z - zp)/rho, share of the height above the interface); lossy sources
# SADDLE_LOSSY_DEPTH down, so that their results stay within double range
SADDLE_MEDIA = (complex(2, 0), complex(0.5, 0)) + NEARLY_EQUAL
SADDLE_GRID = [(rk, hr) for rk in (1e5, 1e6, 1e7) for hr in (0.1, 1.0, 30.0)] + [
    (1e3, 1.0), (1e3, 30.0), (1e4, 1.0), (1e4, 30.0), (1e5, 0.3), (1e7, 3.0)]
SADDLE_CASES = [(km, rk, hr, 0.5) for rk, hr in SADDLE_GRID for km in SADDLE_MEDIA]
SADDLE_LOSSY = [(complex(3, -0.5), rk, hr) for rk, hr in SADDLE_GRID]
SADDLE_LOSSY_DEPTH = 10.0


def saddle_pairs():
    out = []
    for km, rk, hr, up in SADDLE_CASES:
        rho = rk / max(K_P, abs(km))
        out.append((K_P, km, (rho, hr * rho * up, -hr * rho * (1.0 - up))))
    for km, rk, hr in SADDLE_LOSSY:
        rho = rk / max(K_P, abs(km))
        out.append((K_P, km, (rho, hr * rho - SADDLE_LOSSY_DEPTH, -SADDLE_LOSSY_DEPTH)))
    return out


def saddle_h2e(x):
    """H0^(2)(x) exp(i x) for -pi < arg x < pi/2 (the path dips into the third quadrant
    when the saddle lies near lam = 0, where H2(x) = -H1(-x)); mpmath's own hankel2 loses
    20 digits at x = 30 - 30j."""
    if mp.re(x) >= 0:
        return hankel0(x, 2) * mp.exp(J * x)
    return -hankel0(-x, 1) * mp.exp(J * x)


def saddle_guess(kp, km, rho, z, zp):
    """The saddle's lam for the real parts of the wavenumbers: Snell's law, by bisection."""
    kmin = min(mp.re(kp), mp.re(km))

    def reach(lam):
        return (lam * z / mp.sqrt(mp.re(kp) ** 2 - lam ** 2)
                - lam * zp / mp.sqrt(mp.re(km) ** 2 - lam ** 2))
    lo, hi = mp.mpf(0), kmin
    for _ in range(mp.mp.prec + 20):
        mid = (lo + hi) / 2
        lo, hi = (mid, hi) if reach(mid) < rho else (lo, mid)
    return lo


def saddle_six(kp, km, rho, z, zp, dps, paths):
    """The saddle road (above) on the first of `paths` ((angle, turn): the angle of the
    "rarer" or the "denser" medium) that serves -> (values, info)."""
    for angle, turn in paths[:-1]:
        try:
            return saddle_path_six(kp, km, rho, z, zp, dps, angle, turn)
        except RuntimeError:
            pass
    return saddle_path_six(kp, km, rho, z, zp, dps, *paths[-1])


def saddle_path_six(kp, km, rho, z, zp, dps, angle, turn):
    """The saddle road in one medium's angle, its vertices stepping `turn` off the
    steepest descent."""
    kp, km = mp.mpmathify(kp), mp.mpmathify(km)
    # the phase lam rho and the exponents reach (rho + z - zp) max|k|: their digits on top
    mp.mp.dps = dps + int(math.log10(1 + float(max(abs(kp), abs(km))) * (rho + z - zp)))
    kp, km = mp.mpc(kp), mp.mpc(km)
    rho, z, zp = mp.mpf(rho), mp.mpf(z), mp.mpf(zp)
    in_upper = (abs(kp) <= abs(km)) == (angle == "rarer")
    ks, ko = (kp, km) if in_upper else (km, kp)
    drop = (dps + 10) * mp.log(10)
    rot = mp.expj(turn)

    def roots(phi, s):
        lam = ks * mp.sin(phi)
        gs, go = J * ks * mp.cos(phi), s * gamma(lam, ko)
        return (lam, gs, go) if in_upper else (lam, go, gs)

    def phase(phi, s):
        lam, gp, gm = roots(phi, s)
        return -J * lam * rho - gp * z + gm * zp

    def slope(phi, s):
        lam, gp, gm = roots(phi, s)
        return ks * mp.cos(phi) * (-J * rho - lam * z / gp + lam * zp / gm)

    def pieces(a, b, s):
        """[(t0, t1, sign)] along a -> b: the other root's sign flips where the path
        crosses its principal cut."""
        def other(t):
            return gamma(ks * mp.sin(a + t * (b - a)), ko)
        out, t_last = [], mp.mpf(0)

        def walk(t0, f0, t1, f1, depth):
            nonlocal s, t_last
            big = max(abs(f0), abs(f1))
            same, flip = abs(f1 - f0), abs(f1 + f0)
            if min(same, flip) > mp.mpf(0.2) * big:
                if depth > 40:
                    raise RuntimeError("root not continued along the path")
                tm = (t0 + t1) / 2
                fm = other(tm)
                walk(t0, f0, tm, fm, depth + 1)
                walk(tm, fm, t1, f1, depth + 1)
                return
            if flip < same:
                lo, hi = t0, t1
                for _ in range(mp.mp.prec):
                    mid = (lo + hi) / 2
                    fm = other(mid)
                    lo, hi = (mid, hi) if abs(fm - f0) < abs(fm + f0) else (lo, mid)
                out.append((t_last, lo, s))
                t_last, s = lo, -s
        ts = [mp.mpf(i) / 16 for i in range(17)]
        fs = [other(t) for t in ts]
        for i in range(16):
            walk(ts[i], fs[i], ts[i + 1], fs[i + 1], 0)
        out.append((t_last, mp.mpf(1), s))
        return out, s

    singular = [mp.mpf(0), mp.pi]
    for q in (ko / ks, -ko / ks):
        base = mp.asin(q)
        singular += [base, mp.pi - base, base - 2 * mp.pi, -mp.pi - base]

    # Newton on the phase's slope in phi, where it is smooth (in lam it is not, near k)
    phi_s = mp.asin(saddle_guess(kp, km, rho, z, zp) / mp.re(ks))
    for _ in range(200):
        lam, gp, gm = roots(phi_s, 1)
        slope_lam = -J * rho - lam * z / gp + lam * zp / gm
        step = slope_lam / (ks * mp.cos(phi_s) * (z * kp * kp / gp ** 3 - zp * km * km / gm ** 3))
        phi_s -= step if abs(step) < 0.1 else step * mp.mpf(0.1) / abs(step)
        if abs(step) < mp.mpf(10) ** (-mp.mp.dps):
            break
    else:
        raise RuntimeError("saddle point did not converge")
    e_s = phase(phi_s, 1)
    # The other medium's branch point, where the deformation may leave it on the far side
    # of the path (its lateral wave is not added): in the rarer medium's angle, above
    # where the forward arm crosses its abscissa (taking the arm as equal media's path from
    # the saddle), in the denser one's, left of the saddle (under the back arm). Such a
    # pair is refused unless the branch point's value lies below the path's floor.
    base = mp.asin(ko / ks)
    bp = base if mp.im(base) > 0 or abs(ko) < abs(ks) else mp.pi - base
    if abs(ko) > abs(ks):
        off = mp.re(bp) - mp.re(phi_s)
        swept = abs(off) >= mp.pi / 2 or mp.im(bp) > mp.acosh(1 / mp.cos(off))
    else:
        swept = mp.re(bp) < mp.re(phi_s)
    if ko != ks and swept and mp.re(phase(bp, 1) - e_s) > -drop:
        raise RuntimeError("the other medium's branch point lies beyond the path")
    lam1 = ks * mp.cos(phi_s)
    gp, gm = roots(phi_s, 1)[1:]
    curv = lam1 ** 2 * (z * kp * kp / gp ** 3 - zp * km * km / gm ** 3)
    width = 1 / mp.sqrt(abs(curv))
    d0 = mp.expj((mp.pi - mp.arg(curv)) / 2)
    arms = []
    for d in (d0, -d0):
        verts, signs, s = [phi_s], [], 1
        nxt = phi_s + 3 * width * d * rot
        while True:
            segs, s = pieces(verts[-1], nxt, s)
            signs.append(segs)
            verts.append(nxt)
            here = verts[-1]
            if mp.re(phase(here, s) - e_s) < -drop:
                break
            if len(verts) > 400:
                raise RuntimeError("saddle path did not descend")
            g = slope(here, s)
            step = min(15 / abs(g), mp.mpf(0.25),
                       mp.mpf(0.3) * min(abs(here - p) for p in singular))
            nxt = here - mp.conj(g) / abs(g) * rot * step
        arms.append((verts, signs))
    # the arm whose first step rises in Im phi ends towards lam -> +inf
    if mp.im(arms[0][0][1]) < mp.im(arms[1][0][1]):
        arms.reverse()
    fwd, back = arms
    segments = []
    for i in range(len(back[0]) - 1, 0, -1):
        a, b = back[0][i], back[0][i - 1]
        # the back arm's pieces run saddle-outwards: flip them onto the path's direction
        for t0, t1, s in reversed(back[1][i - 1]):
            segments.append((a, b, 1 - t1, 1 - t0, s))
    for i in range(len(fwd[0]) - 1):
        for t0, t1, s in fwd[1][i]:
            segments.append((fwd[0][i], fwd[0][i + 1], t0, t1, s))

    Q = Quad(mp.mpf(10) ** (6 - dps))
    total = [mp.mpc(0)] * NCOMP
    mass = mp.mpf(0)
    for a, b, t0, t1, s in segments:
        def F(t, a=a, b=b, s=s):
            phi = a + t * (b - a)
            lam, gp, gm = roots(phi, s)
            x = lam * rho
            fac = saddle_h2e(x) * mp.exp(-J * x) * (b - a) * ks * mp.cos(phi) / 2
            return [c * fac for c in far_kernel(lam, gp, gm, kp, km, z, zp)]
        part, l1 = Q.adapt(F, t0, t1)
        total = [total[c] + part[c] for c in range(NCOMP)]
        mass += l1
    size = max(abs(v) for v in total)
    return total, dict(evals=Q.evals, maxdepth=Q.maxdepth_hit, angle=angle, turn=turn,
                       gain=float(mass / size), vertices=len(segments))


def saddle_validate():
    """The saddle road against the closed form (equal media, lossless and lossy) and against
    the high table's far-road rows with heights of a tenth of rho and more."""
    closed = []
    for rk, hr, up in ((1e3, 0.1, 0.5), (1e3, 30.0, 0.3), (1e5, 1.0, 0.5), (1e7, 0.3, 0.9),
                       (1e7, 30.0, 1.0), (1e6, 0.1, 0.0)):
        closed.append((1.0, (rk, hr * rk * up, -hr * rk * (1 - up))))
    closed += [(complex(3, -0.5), (100.0, 30.0, -10.0)),
               (complex(3, -0.5), (32879.79746107146, 32869.79746107146, -10.0))]
    root = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(root, "data", "reference_high.json")) as fh:
        rows = [c for c in json.load(fh)["cases"]
                if c["z"] - c["zp"] >= 0.1 * c["rho"] and c["rho"] * max(
                    1.0, abs(complex(*c["k_m"]))) >= 999]
    return validate_road(saddle_six, (SADDLE_MAIN, SADDLE_CHECK), closed,
                         rows + saddle_real_check(), "saddle")


SADDLE_REAL = dict(dps=30, theta=30.0, la=1.25, lb=0.25, tol_digits=22)


def _real_axis_row(pair):
    kp, km, (rho, z, zp) = pair
    vals, _ = six_integrals(kp, km, rho, z, zp, **SADDLE_REAL)
    return {"k_p": kp, "k_m": [km.real, km.imag], "rho": rho, "z": z, "zp": zp,
            "values": [[mp.nstr(v.real, 28), mp.nstr(v.imag, 28)] for v in vals]}


def saddle_real_check():
    """The table's pairs at rho k = 1e3 on the real-axis road, in full digits (minutes)."""
    pairs = [p for p in saddle_pairs() if p[2][0] * max(K_P, abs(p[1])) < 1001]
    with multiprocessing.Pool(int(os.environ.get("REF_PROCS", "2"))) as pool:
        return pool.map(_real_axis_row, pairs)


def saddle_main(only=None):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build_table(saddle_six, saddle_pairs(), main_and_check(SADDLE_MAIN, SADDLE_CHECK),
                os.path.join(root, "tests", "data", "reference_saddle.json"),
                "tests/make_reference.py --saddle", SADDLE_MAIN["dps"], only=only,
                table_dps=60)

# ---------------------------------------------------------------- driver

def write_table(out, generator, dps, table):
    os.makedirs(os.path.dirname(out), exist_ok=True)
    # one case per line keeps diffs of a regenerated table readable
    with open(out, "w") as fh:
        fh.write('{"generator": "%s", "dps": %d, "cases": [\n' % (generator, dps))
        fh.write(",\n".join(json.dumps(c) for c in table))
        fh.write("\n]}\n")


def table_row(kp, km, rho, z, zp, main, check):
    """One pair's row of a table from its main and check runs, with the relative
    difference of the two as its error estimate."""
    a = [mp.mpmathify(v) for v in main]
    b = [mp.mpmathify(v) for v in check]
    err = float(max(abs(a[c] - b[c]) for c in range(NCOMP)) / max(abs(v) for v in a))
    return {"k_p": kp, "k_m": [km.real, km.imag], "rho": rho, "z": z, "zp": zp,
            "values": [[_to_double(v.real), _to_double(v.imag)] for v in a],
            "err_est": float("%.3g" % err)}, err


def _to_double(x):
    return libmp.to_float(mp.mpf(x)._mpf_, rnd=libmp.round_nearest)


def _task(args):
    idx, which, road, kp, km, geo, setting = args
    t = time.time()
    try:
        vals, info = road(kp, km, *geo, **setting)
    except RuntimeError as exc:
        # a road that cannot serve a pair says so; the pair is left out of the table
        return idx, which, None, dict(seconds=time.time() - t, evals=0, dps=setting["dps"],
                                      refused=str(exc))
    info["seconds"] = time.time() - t
    info["dps"] = setting["dps"]
    return idx, which, [mp.nstr(v, mp.mp.dps + 2) for v in vals], info


def build_table(road, cases, settings, out, generator, dps, only=None, table_dps=None,
                order=None):
    """Run `road` on every case (kp, km, (rho, z, zp)) with its main and check settings
    (`settings(kp, km, geo, which)`), in a pool of REF_PROCS, and write the table. With
    `only`, the other cases keep their rows from the table on disk; `order` puts the
    costly tasks first."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    kept = {}
    if only is not None and os.path.exists(out):
        with open(out) as fh:
            for c in json.load(fh)["cases"]:
                kept[(c["k_p"], complex(*c["k_m"]), c["rho"], c["z"], c["zp"])] = c
    tasks = [(i, which, road, kp, km, geo, settings(kp, km, geo, which))
             for i, (kp, km, geo) in enumerate(cases) for which in ("main", "check")
             if only is None or i in only]
    if order is not None:
        tasks.sort(key=lambda a: -order(a[3], a[4], a[5]))
    t0 = time.time()
    results = {}
    with multiprocessing.Pool(int(os.environ.get("REF_PROCS", "2"))) as pool:
        for idx, which, vals, info in pool.imap_unordered(_task, tasks):
            if vals is None:
                print("case %2d %-5s refused: %s" % (idx, which, info["refused"]), flush=True)
                continue
            results[(idx, which)] = (vals, info)
            print("case %2d %-5s %6.1fs %7d evals at %d digits%s%s" % (
                idx, which, info["seconds"], info["evals"], info["dps"],
                "  MAXDEPTH %d" % info["maxdepth"] if info.get("maxdepth") else "",
                "  pole" if info.get("pole") else ""), flush=True)
    mp.mp.dps = table_dps or dps
    table, worst = [], 0.0
    for i, (kp, km, geo) in enumerate(cases):
        if (i, "main") not in results or (i, "check") not in results:
            if (kp, km) + tuple(geo) in kept:
                table.append(kept[(kp, km) + tuple(geo)])
                worst = max(worst, table[-1]["err_est"])
            continue
        row, err = table_row(kp, km, *geo, results[(i, "main")][0], results[(i, "check")][0])
        worst = max(worst, err)
        table.append(row)
    write_table(out, generator, dps, table)
    print("%d cases, worst err_est %.3g, %.0fs -> %s"
          % (len(table), worst, time.time() - t0, os.path.relpath(out, root)))


def main_and_check(main, check):
    return lambda kp, km, geo, which: main if which == "main" else check


def validate_road(road, settings, closed_forms, table_cases, name):
    """A road against the closed form (equal media: (k, geo) pairs) and against table rows
    of another road, at each of its settings."""
    worst = 0.0
    for setting in settings:
        for k, geo in closed_forms:
            vals, _ = road(k, k, *geo, **setting)
            err = relative_gap(vals, homogeneous_closed_form(k, *geo))
            worst = max(worst, float(err))
            print("closed form k=%s geo=%s %s: %s" % (k, geo, setting, mp.nstr(err, 3)))
        for case in table_cases:
            km = complex(*case["k_m"])
            vals, _ = road(case["k_p"], km, case["rho"], case["z"], case["zp"], **setting)
            err = relative_gap(vals, [mp.mpc(*v) for v in case["values"]])
            worst = max(worst, float(err))
            print("table k_m=%s rho=%g: %s" % (km, case["rho"], mp.nstr(err, 3)))
    print("worst %s-road error: %.3g" % (name, worst))
    return worst


def _cost(kp, km, geo):
    rho, z, zp = geo
    return abs(km) * (1 + rho) + 10 / (z - zp + 0.5 * rho)


def validate():
    """Homogeneous pairs against the closed forms."""
    pairs = [(0.0, 0.5, -0.25), (0.5, 0.0, 0.0), (3.0, 0.0, 0.0), (0.05, 0.1, -0.05),
             (1.0, 0.5, -0.25), (20.0, 0.1, -0.05), (50.0, 0.05, -0.025)]
    worst = 0.0
    # the lossy wavenumbers exercise the branch choice off the real axis
    for k in (K_P, complex(3.0, -0.5), complex(10.0, -5.0)):
        for path in (PATH_CHECK, PATH_MAIN):
            for geo in pairs:
                if k != K_P and geo[0] > 5:
                    continue
                t = time.time()
                vals, info = six_integrals(k, complex(k), *geo, **path)
                ref = homogeneous_closed_form(k, *geo)
                err = relative_gap(vals, ref)
                worst = max(worst, float(err))
                print("homogeneous k=%s dps=%d geo=%s rel.err=%s  (%.1fs, %d evals)"
                      % (k, path["dps"], geo, mp.nstr(err, 3), time.time() - t,
                         info["evals"]))
    print("worst homogeneous error: %.3g" % worst)
    return worst


def main():
    only = None
    if "--cases" in sys.argv:
        only = {int(v) for v in sys.argv[sys.argv.index("--cases") + 1].split(",")}
    if "--high" in sys.argv:
        high_main(only)
        return
    if "--saddle" in sys.argv:
        saddle_validate() if "--validate" in sys.argv else saddle_main(only)
        return
    if "--window" in sys.argv:
        window_validate() if "--validate" in sys.argv else window_main(only)
        return
    if "--far" in sys.argv:
        far_validate() if "--validate" in sys.argv else far_main()
        return
    if "--validate" in sys.argv:
        validate()
        return
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if "--high-contrast" in sys.argv:
        out = os.path.join(root, "tests", "data", "reference_high_contrast.json")
        cases = [(K_P, km, (rho, z, zp)) for km, rho, z, zp in HIGH_CONTRAST]
        path_main, path_check = HC_MAIN, HC_CHECK
    elif "--deep" in sys.argv:
        out = os.path.join(root, "tests", "data", "reference_deep.json")
        cases = [(K_P, km, (rho, z, zp)) for km, rho, z, zp in DEEP]
        path_main, path_check = DEEP_MAIN, DEEP_CHECK
    else:
        out = os.path.join(root, "tests", "data", "reference_six.json")
        cases = []
        for km in CONTRASTS:
            geos = GEOMETRY_LOSSY if km.imag < -1 else GEOMETRY
            for geo in geos:
                cases.append((K_P, km, geo))
        path_main, path_check = PATH_MAIN, PATH_CHECK
    build_table(six_integrals, cases, main_and_check(path_main, path_check), out,
                "tests/make_reference.py", path_main["dps"], only=only, order=_cost)


if __name__ == "__main__":
    main()
