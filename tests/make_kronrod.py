#!/usr/bin/env python3
"""Write the Kronrod extensions of the Gauss-Legendre rules of orders 1 to KRONROD_MAX_ORDER:
src/quarnel/_kronrod_table_inline.h for the compiled column rule and
src/quarnel/_kronrod_table.py for its NumPy twin (the same digits in both).

For order n the extension adds the n + 1 zeros of the Stieltjes polynomial E_{n+1} (the
polynomial of degree n + 1 orthogonal to every polynomial of degree <= n against P_n on
[-1, 1]) to the n Gauss nodes; its 2n + 1 weights make the rule interpolatory. Everything
is computed in mpmath at PRECISION digits, independently of NumPy's Gauss rule:

* the Gauss nodes by Newton's method on P_n from the usual cosine guesses;
* E_{n+1} = P_{n+1} + sum of c_j P_j (j = n-1, n-3, ...) from the orthogonality conditions
  against the odd P_k, k <= n (the others hold by parity), the integrals of P_n P_j P_k taken
  by a Gauss rule exact for their degree;
* its zeros by bisection refined with the secant method, one between each two neighbouring
  Gauss nodes and one beyond each end (they interlace for the Legendre weight);
* the weights from sum_k w_k P_j(y_k) = 2 delta_j0, j = 0 .. 2n.

The script checks every rule against the exactness it must have (degree 3n + 1, 3n + 2 for
odd n: the integral of P_j for j up to that degree is 2 delta_j0 to 1e-30) and that its
weights are positive, and stops otherwise. The tables hold the nodes and weights of x >= 0
(the rules are symmetric), in ascending order, rounded to the nearest double.

Run from the repo root:  python tests/make_kronrod.py
"""

import pathlib
import sys

import mpmath as mp

ROOT = pathlib.Path(__file__).resolve().parent.parent
KRONROD_MAX_ORDER = 64
PRECISION = 80


def legendre_all(m, x):
    """P_0(x) .. P_m(x) by the three-term recurrence."""
    p = [mp.mpf(1), x]
    for j in range(1, m):
        p.append(((2 * j + 1) * x * p[j] - j * p[j - 1]) / (j + 1))
    return p[:m + 1]


def gauss_legendre(n):
    """Nodes (ascending) and weights of the n-point Gauss-Legendre rule."""
    nodes, weights = [], []
    for i in range(1, n + 1):
        x = mp.cos(mp.pi * (i - mp.mpf(1) / 4) / (n + mp.mpf(1) / 2))
        for _ in range(100):
            p = legendre_all(n, x)
            dp = n * (x * p[n] - p[n - 1]) / (x * x - 1)
            step = p[n] / dp
            x -= step
            if abs(step) < mp.mpf(10) ** (-PRECISION + 5):
                break
        p = legendre_all(n, x)
        dp = n * (x * p[n] - p[n - 1]) / (x * x - 1)
        nodes.append(x)
        weights.append(2 / ((1 - x * x) * dp * dp))
    order = sorted(range(n), key=lambda i: nodes[i])
    return [nodes[i] for i in order], [weights[i] for i in order]


def stieltjes(n):
    """Coefficients c[j] (j = 0 .. n+1, c[n+1] = 1) of E_{n+1} in the Legendre basis."""
    qx, qw = gauss_legendre(2 * n + 2)  # exact to degree 4n + 3 > 3n + 1
    tables = [legendre_all(n + 1, x) for x in qx]
    unknowns = list(range(n - 1, -1, -2))
    # P_n P_j P_k integrates to zero unless n + j + k is even; j has the parity of n + 1.
    rows = [k for k in range(n + 1) if (n + (n + 1) + k) % 2 == 0]
    assert len(rows) == len(unknowns)
    c = [mp.mpf(0)] * (n + 2)
    c[n + 1] = mp.mpf(1)
    if not unknowns:
        return c

    def moment(j, k):
        return mp.fsum(w * t[n] * t[j] * t[k] for w, t in zip(qw, tables))

    a = mp.matrix(len(rows), len(unknowns))
    b = mp.matrix(len(rows), 1)
    for r, k in enumerate(rows):
        b[r] = -moment(n + 1, k)
        for u, j in enumerate(unknowns):
            a[r, u] = moment(j, k)
    sol = mp.lu_solve(a, b)
    for u, j in enumerate(unknowns):
        c[j] = sol[u]
    return c


def kronrod(n):
    """The 2n + 1 nodes (ascending) and weights of the Kronrod extension of order n."""
    gx, _ = gauss_legendre(n)
    c = stieltjes(n)

    def e(x):
        return mp.fsum(cj * pj for cj, pj in zip(c, legendre_all(n + 1, x)))

    edges = [mp.mpf(-1)] + gx + [mp.mpf(1)]
    new = []
    for lo, hi in zip(edges[:-1], edges[1:]):
        flo, fhi = e(lo), e(hi)
        if flo * fhi > 0:
            sys.exit(f"order {n}: no sign change of E_{n + 1} on [{lo}, {hi}]")
        for _ in range(60):  # bisection to a safe bracket, then the secant's quick end
            mid = (lo + hi) / 2
            fm = e(mid)
            if fm * flo > 0:
                lo, flo = mid, fm
            else:
                hi, fhi = mid, fm
        new.append(mp.findroot(e, (lo, hi), solver="anderson"))
    nodes = sorted(gx + new)
    nodes[n] = mp.mpf(0)  # the middle node, by symmetry
    m = 2 * n + 1
    a = mp.matrix(m, m)
    for k, y in enumerate(nodes):
        for j, pj in enumerate(legendre_all(m - 1, y)):
            a[j, k] = pj
    b = mp.matrix(m, 1)
    b[0] = 2
    w = mp.lu_solve(a, b)
    weights = [w[k] for k in range(m)]
    degree = 3 * n + 1 + (n % 2)
    values = [legendre_all(degree, y) for y in nodes]
    for j in range(degree + 1):
        got = mp.fsum(wk * p[j] for wk, p in zip(weights, values))
        if abs(got - (2 if j == 0 else 0)) > mp.mpf(10) ** -30:
            sys.exit(f"order {n}: not exact for P_{j} ({mp.nstr(got, 5)})")
    if min(weights) <= 0:
        sys.exit(f"order {n}: a weight is not positive")
    return nodes, weights


def halves(n):
    """Nodes and weights of x >= 0, ascending, as doubles' shortest reprs."""
    nodes, weights = kronrod(n)
    keep = range(n, 2 * n + 1)  # the middle node (0) and those above it
    return [repr(float(nodes[k])) for k in keep], [repr(float(weights[k])) for k in keep]


def main():
    mp.mp.dps = PRECISION
    rules = []
    for n in range(1, KRONROD_MAX_ORDER + 1):
        rules.append(halves(n))
        print(f"order {n} done", file=sys.stderr, flush=True)
    head = ("Generated by tests/make_kronrod.py from mpmath at {} digits; do not edit.\n"
            "Order n's Kronrod extension of the n-point Gauss-Legendre rule: the n + 1 nodes\n"
            "and weights of x >= 0 in ascending order (x = 0 first; the rule is symmetric),\n"
            "from offset (n - 1)(n + 2)/2 of the flat arrays; the Gauss nodes are every\n"
            "other one down from the second largest.").format(PRECISION)
    offsets, x_flat, w_flat = [], [], []
    for x, w in rules:
        offsets.append(len(x_flat))
        x_flat += x
        w_flat += w

    def rows(values, indent):
        return (",\n" + indent).join(", ".join(values[i:i + 3]) for i in range(0, len(values), 3))

    header = "\n".join("// " + line for line in head.splitlines()) + f"""
#pragma once

namespace qn_kronrod {{

constexpr int QN_KRONROD_MAX_ORDER = {KRONROD_MAX_ORDER};
constexpr double QN_KRONROD_X[] = {{
    {rows(x_flat, '    ')}}};
constexpr double QN_KRONROD_W[] = {{
    {rows(w_flat, '    ')}}};

}}  // namespace qn_kronrod
"""
    (ROOT / "src" / "quarnel" / "_kronrod_table_inline.h").write_text(header)
    module = '"""' + head + '"""\n' + f"""
KRONROD_MAX_ORDER = {KRONROD_MAX_ORDER}
KRONROD_X = (
    {rows(x_flat, '    ')},
)
KRONROD_W = (
    {rows(w_flat, '    ')},
)
"""
    (ROOT / "src" / "quarnel" / "_kronrod_table.py").write_text(module)


if __name__ == "__main__":
    main()
