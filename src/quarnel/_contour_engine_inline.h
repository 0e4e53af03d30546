// Contour quadrature engine: complex J0 and J1/x, six-vector segment rules,
// the detoured head contour and the real-axis wrapper. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <type_traits>
#include <utility>

#include "_cpu_levels.h"
#include "_kernel_lanes.h"

namespace qn_contour {

using cd = std::complex<double>;

constexpr double QN_PI = 3.141592653589793;
constexpr int QN_TAIL_KEEP = 41;

// 1/n for n = 1..81, each the correctly rounded double (constant-folded division).
struct InverseTable {
    double v[82];
    constexpr InverseTable() : v{} {
        v[0] = 0.0;
        for (int n = 1; n < 82; ++n) v[n] = 1.0 / n;
    }
    constexpr double operator[](int n) const { return v[n]; }
};
inline constexpr InverseTable QN_INV{};

inline double qn_norm2(double v) { return v * v; }
inline double qn_norm2(const cd& v) { return v.real() * v.real() + v.imag() * v.imag(); }
inline double qn_mag(double v) { return std::fabs(v); }
inline double qn_mag(const cd& v) { return std::max(std::fabs(v.real()), std::fabs(v.imag())); }

// |v| for the error tests, which take several per panel: the plain root where
// its squares neither overflow nor lose digits, libm's scaled hypot elsewhere
// (and for NaN and infinity).
inline double qn_abs(const cd& v) {
    const double m = qn_mag(v);
    if (m > 1e-150 && m < 1e150) return std::sqrt(v.real() * v.real() + v.imag() * v.imag());
    return std::abs(v);
}

// Ascending series; the stopping test watches both series so J1 is as good as J0.
template <class T>
inline void qn_bessel_series(const T& z, T& b0, T& b1) {
    const T w = (z * z) * (-0.25);
    T t0 = 1.0, s0 = 1.0, t1 = 0.5, s1 = 0.5;
    double p0 = 1.0, p1 = 0.25;
    for (int m = 1; m <= 79; ++m) {
        const double rm = QN_INV[m];
        t0 = t0 * (w * (rm * rm));
        t1 = t1 * (w * (QN_INV[m + 1] * rm));
        s0 += t0;
        s1 += t1;
        const double a0 = qn_norm2(t0), a1 = qn_norm2(t1);
        p0 = std::max(p0, a0);
        p1 = std::max(p1, a1);
        if (a0 <= 1e-38 * p0 && a1 <= 1e-38 * p1) break;
    }
    b0 = s0;
    b1 = z * s1;
}

// Miller's backward recurrence normalised by J0 + 2(J2 + J4 + ...) = 1.
template <class T>
inline void qn_bessel_miller(const T& z, double az, T& b0, T& b1) {
    const int M = 2 * static_cast<int>(std::trunc(16.0 + 0.75 * az));
    const T inv2z = 2.0 / z;
    T fp1 = 0.0, fn = 1e-280, s = 0.0, j0v = 0.0, j1v = 0.0;
    for (int n = M; n >= 1; --n) {
        if (n % 2 == 0) s += 2.0 * fn;
        const T fm1 = (static_cast<double>(n) * inv2z) * fn - fp1;
        fp1 = fn;
        fn = fm1;
        if (n == 2) j1v = fm1;
        if (n == 1) j0v = fm1;
        if (qn_mag(fn) > 1e250) {
            fn *= 1e-250;
            fp1 *= 1e-250;
            s *= 1e-250;
            j1v *= 1e-250;
            j0v *= 1e-250;
        }
    }
    s += j0v;
    const T inv_s = 1.0 / s;
    b0 = j0v * inv_s;
    b1 = j1v * inv_s;
}

// Hankel's asymptotic P and Q, cut where the terms stop shrinking.
template <class T>
inline void qn_bessel_pq(const T& z, double mu, T& P, T& Q) {
    P = 1.0;
    Q = 0.0;
    T c = 1.0;
    const double m4 = 4.0 * mu * mu;
    const T iz = 1.0 / z;
    double prev = std::numeric_limits<double>::infinity();
    for (int k = 1; k < QN_TAIL_KEEP; ++k) {
        const double kk = 2.0 * k - 1.0;
        c = c * ((((m4 - kk * kk) * 0.125) * QN_INV[k]) * iz);
        const double m = qn_norm2(c);
        if (!(m < prev)) break;
        switch (k % 4) {
            case 1: Q += c; break;
            case 2: P -= c; break;
            case 3: Q -= c; break;
            default: P += c; break;
        }
        if (m < 1e-40) break;
        prev = m;
    }
}

template <class T>
inline void qn_bessel_asymptotic(const T& z, T& b0, T& b1) {
    T P0, Q0, P1, Q1;
    qn_bessel_pq(z, 0.0, P0, Q0);
    qn_bessel_pq(z, 1.0, P1, Q1);
    using std::cos;
    using std::sin;
    using std::sqrt;
    const T cz = cos(z), sz = sin(z);
    const T pref = sqrt(1.0 / (QN_PI * z));
    b0 = pref * ((P0 + Q0) * cz + (P0 - Q0) * sz);
    b1 = pref * ((P1 + Q1) * sz + (Q1 - P1) * cz);
}

// Regimes by squared modulus; a NaN fails both tests and lands in the expansion.
template <class T>
inline void qn_bessel_j0_j1(const T& z, double nz, T& b0, T& b1) {
    if (nz < 64.0) {
        qn_bessel_series(z, b0, b1);
    } else if (nz < 625.0) {
        qn_bessel_miller(z, std::sqrt(nz), b0, b1);
    } else {
        qn_bessel_asymptotic(z, b0, b1);
    }
}

// The size a panel's test takes at least, and the floor of a batch's last test of a
// row: the smallest normal double. Below it a result holds ever fewer digits, or none.
constexpr double QN_SIZE_FLOOR = std::numeric_limits<double>::min();

// Whether the panels that ran out of depth left an error (their summed
// estimates) within rtol of the point's largest component.
inline bool depth_met(double unmet, double rtol, const cd* out) {
    double size = 0.0;
    for (int c = 0; c < 6; ++c) size = std::max(size, qn_abs(out[c]));
    return unmet <= rtol * size;
}

// A batch's last test of a row, after every route it has: depth_met, or an error
// within rtol of QN_SIZE_FLOOR, for a result below the smallest normal double that
// no route resolves relative to itself (nor is a route chosen by this floor).
inline bool row_met(double unmet, double rtol, const cd* out) {
    return depth_met(unmet, rtol, out) || unmet <= rtol * QN_SIZE_FLOOR;
}

// J0(x) and J1(x)/x; the quotient form stays finite at x = 0.
inline void bessel_j0_j1x(const cd& x, cd& j0, cd& j1x) {
    const double re = x.real(), im = x.imag();
    const double nx = re * re + im * im;
    if (nx < 1e-12) {
        const cd xx = x * x;
        j0 = 1.0 - 0.25 * xx;
        j1x = 0.5 - xx / 16.0;
        return;
    }
    if (im == 0.0) {
        // Real arguments stay in real arithmetic so imaginary parts are exactly zero.
        const double ax = std::fabs(re);
        double b0, b1;
        qn_bessel_j0_j1(ax, nx, b0, b1);
        j0 = cd(b0, 0.0);
        j1x = cd(b1 / ax, 0.0);
        return;
    }
    const cd z = re < 0.0 ? -x : x;
    cd b0, b1;
    qn_bessel_j0_j1(z, nx, b0, b1);
    j0 = b0;
    j1x = b1 / z;
}

using qn_kernel_lanes::QN_LANES;

// Room for N complex values that are all written before they are read: an
// array of std::complex would be cleared first, on every panel.
template <int N>
struct UnsetComplex {
    alignas(16) double raw[2 * N];
    operator cd*() { return reinterpret_cast<cd*>(raw); }
    operator const cd*() const { return reinterpret_cast<const cd*>(raw); }
};

// Whether an integrand also evaluates many abscissae at once:
// g.panel(t, n, out) writes out[NC j + c] for t[0 .. n-1], n <= QN_LANES.
template <class G, class = void>
struct has_panel : std::false_type {};
template <class G>
struct has_panel<G, std::void_t<decltype(std::declval<const G&>().panel(
                        static_cast<const double*>(nullptr), 0, static_cast<cd*>(nullptr)))>>
    : std::true_type {};

// One application of the Gauss rule on [z0, z1], summed in node order; an
// integrand with a panel form gets its nodes QN_LANES at a time.
template <int NC, class G>
inline void gauss_segment(const G& g, double z0, double z1, const double* gx, const double* gw,
                          int ng, cd* out) {
    const double mid = (z0 + z1) * 0.5;
    const double half = (z1 - z0) * 0.5;
    for (int c = 0; c < NC; ++c) out[c] = 0.0;
    if constexpr (has_panel<G>::value) {
        double t[QN_LANES];
        UnsetComplex<QN_LANES * NC> fv;
        for (int i0 = 0; i0 < ng; i0 += QN_LANES) {
            const int nb = std::min(QN_LANES, ng - i0);
            for (int j = 0; j < nb; ++j) t[j] = mid + half * gx[i0 + j];
            g.panel(t, nb, fv);
            for (int j = 0; j < nb; ++j) {
                const double w = half * gw[i0 + j];
                for (int c = 0; c < NC; ++c) out[c] += w * fv[NC * j + c];
            }
        }
    } else {
        cd fv[NC];
        for (int i = 0; i < ng; ++i) {
            g(mid + half * gx[i], fv);
            const double w = half * gw[i];
            for (int c = 0; c < NC; ++c) out[c] += w * fv[c];
        }
    }
}

// The largest component change of a bisection and the largest component of
// the finer estimate; NaN components never enter either.
template <int NC>
inline void bisection_change(const cd* better, const cd* whole, double& err, double& bmax) {
    err = 0.0;
    bmax = 0.0;
    for (int c = 0; c < NC; ++c) {
        const double d = qn_abs(better[c] - whole[c]);
        const double b = qn_abs(better[c]);
        if (d > err) err = d;
        if (b > bmax) bmax = b;
    }
}

// The joint test of a bisection: the largest component change against rtol
// times the largest component, so NaN components never force subdivision.
template <int NC>
inline bool bisection_converged(const cd* better, const cd* whole, double rtol) {
    double err, bmax;
    bisection_change<NC>(better, whole, err, bmax);
    return err <= rtol * std::max(bmax, QN_SIZE_FLOOR);
}

// Bisection until the two-panel estimate agrees with the one-panel estimate,
// tested jointly over the six-vector; NaN components never force subdivision.
// With *spent, the error estimates of the panels that met the test are added to it:
// each test is relative to its own panel, so where panels cancel, only their sum
// against the whole result tells whether the result meets rtol.
template <int NC, class G>
inline void adaptive_segment(const G& g, double z0, double z1, double rtol, int depth,
                             const double* gx, const double* gw, int ng, const cd* whole,
                             double ref, cd* out, double* unmet = nullptr,
                             double* spent = nullptr) {
    cd wh[NC];
    if (whole == nullptr) {
        gauss_segment<NC>(g, z0, z1, gx, gw, ng, wh);
        whole = wh;
    }
    const double mid = (z0 + z1) * 0.5;
    cd left[NC], right[NC], better[NC];
    gauss_segment<NC>(g, z0, mid, gx, gw, ng, left);
    gauss_segment<NC>(g, mid, z1, gx, gw, ng, right);
    for (int c = 0; c < NC; ++c) better[c] = left[c] + right[c];
    if (depth <= 0 && unmet == nullptr) {
        for (int c = 0; c < NC; ++c) out[c] = better[c];
        return;
    }
    double err, bmax;
    bisection_change<NC>(better, whole, err, bmax);
    const bool met = err <= rtol * std::max(bmax, QN_SIZE_FLOOR);
    if (met || depth <= 0) {
        // Out of depth with the test still failing: the estimate is kept and its
        // error estimate added to *unmet, so the caller can judge it against its
        // whole result instead of passing a wrong row off as converged.
        if (!met) {
            *unmet += err;
        } else if (spent) {
            *spent += err;
        }
        for (int c = 0; c < NC; ++c) out[c] = better[c];
        return;
    }
    cd la[NC], rb[NC];
    adaptive_segment<NC>(g, z0, mid, rtol, depth - 1, gx, gw, ng, left, ref, la, unmet, spent);
    adaptive_segment<NC>(g, mid, z1, rtol, depth - 1, gx, gw, ng, right, ref, rb, unmet, spent);
    for (int c = 0; c < NC; ++c) out[c] = la[c] + rb[c];
}

// The arch lam(t) = t + iH sin(pi t / a) and lam'(t) at n <= QN_LANES abscissae,
// the sines and cosines by the CPU level's lanes (libm's where an angle is not finite).
inline void arch_nodes(double a, double H, const double* t, int n, cd* lam, cd* dl) {
    alignas(64) double arg[QN_LANES], zero[QN_LANES], one[QN_LANES], cs[QN_LANES], sn[QN_LANES];
    bool finite = true;
    for (int j = 0; j < n; ++j) {
        arg[j] = (QN_PI * t[j]) / a;
        zero[j] = 0.0;
        one[j] = 1.0;
        finite = finite && std::isfinite(arg[j]);
    }
    if (finite) {
        // e^{i arg}: the phase of a real argument.
        qn_cpu::active_kernel_lanes->phase_lanes(arg, zero, one, n, cs, sn);
    } else {
        for (int j = 0; j < n; ++j) {
            sn[j] = std::sin(arg[j]);
            cs[j] = std::cos(arg[j]);
        }
    }
    const double slope = (QN_PI / a) * H;
    for (int j = 0; j < n; ++j) {
        lam[j] = cd(t[j], H * sn[j]);
        dl[j] = cd(1.0, slope * cs[j]);
    }
}

// lam(t) = t + iH sin(pi t / a); returns F(lam(t)) lam'(t).
template <int NC, class F>
struct HeadWrap {
    const F& f;
    double a;
    double H;
    HeadWrap(const F& f_, double a_, double H_) : f(f_), a(a_), H(H_) {}
    void operator()(double t, cd* out) const {
        cd lam, dl;
        point(t, lam, dl);
        f(lam, out);
        for (int k = 0; k < NC; ++k) out[k] = out[k] * dl;
    }

    // Present when F has a panel form, f.panel(lam, fac, n, out): F(lam[j]) fac[j].
    template <class FF = F>
    auto panel(const double* t, int n, cd* out) const
        -> decltype(std::declval<const FF&>().panel(static_cast<const cd*>(nullptr),
                                                    static_cast<const cd*>(nullptr), 0, out)) {
        UnsetComplex<QN_LANES> lam, dl;
        arch_nodes(a, H, t, n, lam, dl);
        return f.panel(lam, dl, n, out);
    }

    void point(double t, cd& lam, cd& dl) const {
        const double arg = (QN_PI * t) / a;
        const double s = std::sin(arg), c = std::cos(arg);
        lam = cd(t, H * s);
        dl = cd(1.0, ((QN_PI / a) * H) * c);
    }
};

template <int NC, class F>
struct TailWrap {
    const F& f;
    explicit TailWrap(const F& f_) : f(f_) {}
    void operator()(double z, cd* out) const { f(cd(z, 0.0), out); }

    template <class FF = F>
    auto panel(const double* t, int n, cd* out) const
        -> decltype(std::declval<const FF&>().panel(static_cast<const cd*>(nullptr),
                                                    static_cast<const cd*>(nullptr), 0, out)) {
        UnsetComplex<QN_LANES> lam;
        for (int j = 0; j < n; ++j) lam[j] = cd(t[j], 0.0);
        return f.panel(lam, nullptr, n, out);
    }
};

// Arch height: H·rho stays within the detour budget so J0(lam·rho) does not
// grow past exp(detour); capped at 0.35a and floored at 1e-6a.
inline double head_arch_height(double a, double rho, double detour) {
    double H = std::min(detour / std::max(rho, 1e-12), 0.35 * a);
    return std::max(H, 1e-6 * a);
}

constexpr int QN_HEAD_MAX_EDGES = 28;

// Sorted, distinct panel edges of the head: sevenths of a plus each mark scaled
// by {1, 0.85, 1.15, 0.6, 1.4} where it falls strictly inside (0, a). Candidates
// beyond the list's capacity are dropped. Returns the edge count.
inline int head_edges(double a, const double* marks, int nmarks, double* e) {
    static constexpr double ws[5] = {1.0, 0.85, 1.15, 0.6, 1.4};
    e[0] = 0.0;
    e[1] = a;
    for (int i = 1; i <= 6; ++i) e[1 + i] = (a * i) / 7.0;
    int ne = 8;
    for (int m = 0; m < nmarks; ++m) {
        for (double w : ws) {
            const double v = marks[m] * w;
            if (0.0 < v && v < a && ne < QN_HEAD_MAX_EDGES) e[ne++] = v;
        }
    }
    // Insertion sort: its indices never leave the list, even with NaN entries
    // (which break the ordering that library sorts rely on).
    for (int i = 1; i < ne; ++i) {
        const double v = e[i];
        int j = i;
        while (j > 0 && v < e[j - 1]) {
            e[j] = e[j - 1];
            --j;
        }
        e[j] = v;
    }
    int nd = ne > 0 ? 1 : 0;
    for (int i = 1; i < ne; ++i)
        if (e[i] != e[nd - 1]) e[nd++] = e[i];
    return nd;
}

// Integral of f from 0 to a along the arch, one adaptive rule per panel,
// each with the full tolerance and depth. A NaN head length gives NaN.
template <int NC, class F>
inline void head_contour(const F& f, double a, double rho, const double* marks, int nmarks,
                         double rtol, int depth, double detour, const double* gx,
                         const double* gw, int ng, cd* out, double* unmet = nullptr,
                         double* spent = nullptr) {
    if (std::isnan(a)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (int c = 0; c < NC; ++c) out[c] = cd(nan, nan);
        return;
    }
    const double H = head_arch_height(a, rho, detour);
    const HeadWrap<NC, F> g(f, a, H);
    double e[QN_HEAD_MAX_EDGES];
    const int ne = head_edges(a, marks, nmarks, e);
    for (int c = 0; c < NC; ++c) out[c] = 0.0;
    cd part[NC];
    for (int i = 0; i + 1 < ne; ++i) {
        adaptive_segment<NC>(g, e[i], e[i + 1], rtol, depth, gx, gw, ng, nullptr, 0.0, part,
                             unmet, spent);
        if (i == 0) {
            for (int c = 0; c < NC; ++c) out[c] = part[c];
        } else {
            for (int c = 0; c < NC; ++c) out[c] += part[c];
        }
    }
}

}  // namespace qn_contour
