// Hankel factors by Chebyshev interpolation that checks itself, so that a piece of
// a path needs 9 or 17 xsf calls instead of one per node. A piece is sampled by xsf
// at Chebyshev points of degree 8, then 16, then 32 (nested grids) and kept only
// when its trailing coefficients are at rounding level; otherwise (and for any
// non-finite or zero sample) its nodes take xsf directly.
// - The rays (RayHankel): on a piece [t0, t1] of the up ray x(t) = rho (lam_top + t
//   e^{i pi/4}), g = H0(1)(x) e^{-ix} sqrt(t + lam_top) (close to a constant for large
//   x, analytic off x = 0) in y, an affine image of 1/(t + lam_top): far out along the
//   ray g is a slow series in 1/x, so its coefficients fall fast in that variable.
// - The far route's cut panels of the point batch (CutHankel): xsf's scaled H0(2), in
//   y affine in the abscissa over a panel, or over the short panels at a line's start
//   together; |lam rho| is large against its change there, so it is nearly constant.
//   (The far column rule keeps xsf at every node: interpolated there, far columns at
//   rho k up to 1e7 moved by up to 5e-14.)
// - The saddle route's arm panels (qn_saddle::ArmPiece) fit xsf's scaled H0(2) together
//   with the path's angle through checked_chebyshev_n.
// Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>

#include "_cpu_levels.h"
#include "_cut_lanes.h"
#include "_hankel_inline.h"
#include "_kernel_lanes.h"

namespace qn_hankel {

using cd = std::complex<double>;

// Degrees tried on a piece, each grid nested in the next.
constexpr int QN_CHEB_DEGREES[3] = {8, 16, 32};
constexpr int QN_CHEB_MAX = 32;
constexpr int QN_CHEB_STRIDE = QN_CHEB_MAX + 1;
// A piece is kept when its last quarter of coefficients sums to at most this much of
// the largest sample: a few times the samples' own rounding.
constexpr double QN_CHEB_TAIL = 1e-15;
constexpr int QN_RAY_PIECES = 128;
constexpr int QN_RAY_COEFS = 1536;

// cos(pi i / 32), i = 0..63: the Chebyshev points of every degree tried and the
// cosine transform's entries.
constexpr double QN_COS_32[64] = {
    1.0,
    0.99518472667219693,
    0.98078528040323043,
    0.95694033573220882,
    0.92387953251128674,
    0.88192126434835505,
    0.83146961230254524,
    0.77301045336273699,
    0.70710678118654757,
    0.63439328416364549,
    0.55557023301960218,
    0.47139673682599764,
    0.38268343236508978,
    0.29028467725446233,
    0.19509032201612828,
    0.098017140329560604,
    0.0,
    -0.098017140329560604,
    -0.19509032201612828,
    -0.29028467725446233,
    -0.38268343236508978,
    -0.47139673682599764,
    -0.55557023301960218,
    -0.63439328416364549,
    -0.70710678118654757,
    -0.77301045336273699,
    -0.83146961230254524,
    -0.88192126434835505,
    -0.92387953251128674,
    -0.95694033573220882,
    -0.98078528040323043,
    -0.99518472667219693,
    -1.0,
    -0.99518472667219693,
    -0.98078528040323043,
    -0.95694033573220882,
    -0.92387953251128674,
    -0.88192126434835505,
    -0.83146961230254524,
    -0.77301045336273699,
    -0.70710678118654757,
    -0.63439328416364549,
    -0.55557023301960218,
    -0.47139673682599764,
    -0.38268343236508978,
    -0.29028467725446233,
    -0.19509032201612828,
    -0.098017140329560604,
    0.0,
    0.098017140329560604,
    0.19509032201612828,
    0.29028467725446233,
    0.38268343236508978,
    0.47139673682599764,
    0.55557023301960218,
    0.63439328416364549,
    0.70710678118654757,
    0.77301045336273699,
    0.83146961230254524,
    0.88192126434835505,
    0.92387953251128674,
    0.95694033573220882,
    0.98078528040323043,
    0.99518472667219693,
};

// H0(1)(x) e^{-ix} sqrt(t + lam_top): g from xsf's value; the lanes' phase_lanes takes
// it back.
inline cd hankel_unphase(const cd& x, double t_lam) {
    const double m = std::exp(x.imag()) * std::sqrt(t_lam);
    return cd(m * std::cos(x.real()), -m * std::sin(x.real()));
}

// Chebyshev coefficients of N complex functions sampled together on [-1, 1] (function
// f's at ar + f * QN_CHEB_STRIDE, and ai), sample(y, q, size) filling q[0..N-1] at y =
// cos(pi g / 32) for the grid points g the degree uses, and size[f], the magnitude to
// which q[f] is known (|q[f]|, or more where q[f] is a difference of larger numbers);
// the count kept (degree + 1), the least whose check every function passes against
// its largest size, or 0 when none tried does. sample returns false for values that
// cannot be used.
template <int N, class Sample>
inline int checked_chebyshev_n(const Sample& sample, double* ar, double* ai) {
    double qr[N][QN_CHEB_MAX + 1], qi[N][QN_CHEB_MAX + 1];
    bool have[QN_CHEB_MAX + 1] = {};
    double qmax[N] = {};
    for (const int m : QN_CHEB_DEGREES) {
        const int stride = QN_CHEB_MAX / m;
        for (int j = 0; j <= m; ++j) {
            const int g = j * stride;
            if (have[g]) continue;
            cd q[N];
            double size[N];
            if (!sample(QN_COS_32[g], q, size)) return 0;
            for (int f = 0; f < N; ++f) {
                if (!(std::isfinite(q[f].real()) && std::isfinite(q[f].imag()))) return 0;
                qr[f][g] = q[f].real();
                qi[f][g] = q[f].imag();
                qmax[f] = std::max(qmax[f], size[f]);
            }
            have[g] = true;
        }
        bool kept = true;
        for (int f = 0; f < N && kept; ++f) {
            if (!(qmax[f] > 0.0)) return 0;
            // Cosine transform: coefficient k = (2/m) sum'' q_j cos(pi j k / m).
            double tail = 0.0;
            for (int k = 0; k <= m; ++k) {
                double sr = 0.0, si = 0.0;
                for (int j = 0; j <= m; ++j) {
                    const double w =
                        (j == 0 || j == m ? 0.5 : 1.0) * QN_COS_32[(j * k * stride) & 63];
                    sr += w * qr[f][j * stride];
                    si += w * qi[f][j * stride];
                }
                const double norm = (k == 0 || k == m ? 1.0 : 2.0) / m;
                double& cr = ar[f * QN_CHEB_STRIDE + k];
                double& ci = ai[f * QN_CHEB_STRIDE + k];
                cr = norm * sr;
                ci = norm * si;
                if (4 * k >= 3 * m) tail += std::fabs(cr) + std::fabs(ci);
            }
            kept = tail <= QN_CHEB_TAIL * qmax[f];
        }
        if (kept) return m + 1;
    }
    return 0;
}

// One function: checked_chebyshev_n for N = 1.
template <class Sample>
inline int checked_chebyshev(const Sample& sample, double* ar, double* ai) {
    return checked_chebyshev_n<1>(
        [&](double y, cd* q, double* size) {
            const bool ok = sample(y, q[0]);
            size[0] = std::fabs(q[0].real()) + std::fabs(q[0].imag());
            return ok;
        },
        ar, ai);
}

// The interpolant at one y (Clenshaw's recurrence).
inline cd chebyshev_at(const double* ar, const double* ai, int n, double y) {
    const double y2 = 2.0 * y;
    double r1 = 0.0, r2 = 0.0, i1 = 0.0, i2 = 0.0;
    for (int k = n - 1; k >= 1; --k) {
        const double r0 = y2 * r1 - r2 + ar[k];
        const double i0 = y2 * i1 - i2 + ai[k];
        r2 = r1;
        r1 = r0;
        i2 = i1;
        i1 = i0;
    }
    return cd(y * r1 - r2 + ar[0], y * i1 - i2 + ai[0]);
}

// xsf's scaled H0(2) along a piece [v0, v1] (0 <= v0 < v1) of a far-route cut line,
// lam(v) given by the caller, in y affine in v^2: lam is affine in v^2 along the line,
// so the fit needs about half the degree it would in v. n = 0 when the piece is left to
// xsf.
struct CutHankel {
    double mid = 0.0, half = 0.0;
    int n = 0;
    double ar[QN_CHEB_MAX + 1], ai[QN_CHEB_MAX + 1];

    template <class Lam>
    void fit(double v0, double v1, double rho, const Lam& lam_at) {
        mid = 0.5 * (v0 * v0 + v1 * v1);
        half = 0.5 * (v1 * v1 - v0 * v0);
        n = checked_chebyshev(
            [&](double y, cd& q) {
                q = cyl_hankel_2e(0.0, lam_at(std::sqrt(std::max(0.0, mid + half * y))) * rho);
                return true;
            },
            ar, ai);
    }
    bool value(double v, cd& h) const {
        const double y = (v * v - mid) / half;
        if (n == 0 || !(std::fabs(y) <= 1.0)) return false;
        h = chebyshev_at(ar, ai, n, y);
        return true;
    }
    // value() at n <= QN_LANES abscissae at once, by the level's recurrence: bit j of the
    // result is set when (hr[j], hi[j]) was written.
    std::uint64_t values(const double* v, int n, double* hr, double* hi,
                         const qn_cut_lanes::CutLaneFns& lanes) const {
        constexpr int L = qn_kernel_lanes::QN_LANES;
        if (this->n == 0 || n <= 0) return 0;
        alignas(64) double y[L];
        std::uint64_t got = 0;
        for (int j = 0; j < n; ++j) {
            y[j] = (v[j] * v[j] - mid) / half;
            if (std::fabs(y[j]) <= 1.0) {
                got |= std::uint64_t(1) << j;
            } else {
                y[j] = 0.0;  // left to xsf; keeps the recurrence finite
            }
        }
        lanes.chebyshev_lanes(ar, ai, this->n, y, n, hr, hi);
        return got;
    }
};

struct RayHankel {
    struct Piece {
        double t0, t1, a, b;  // a = t0 + lam_top, b = t1 + lam_top
        int first, n;         // coefficients; n = 0: xsf at every node
    };
    double lam_top = 0.0, rho = 0.0;
    // Another CPU level than the installed one (already checked against the CPU).
    const qn_kernel_lanes::KernelLaneFns* level = nullptr;
    Piece piece[QN_RAY_PIECES];
    double cr[QN_RAY_COEFS], ci[QN_RAY_COEFS];
    int count = 0, used = 0, last = 0;

    void start(double lam_top_, double rho_) {
        lam_top = lam_top_;
        rho = rho_;
        count = used = last = 0;
    }

    cd x_at(double t) const {
        const cd up(0.7071067811865476, 0.7071067811865475);
        return (cd(lam_top, 0.0) + t * up) * rho;
    }

    // Fits [t0, t1] once; a piece met again (the down ray's march repeats the up
    // ray's panels) is reused. Pieces are kept in increasing order: one that would
    // overlap those kept is left to xsf. With t2 > t1 the fit first tries [t0, t2],
    // which then also holds the march's panels up to t2: doubling panels in
    // 1/(t + lam_top) add less than [t0, t1] spans, so the piece needs at most 33 xsf
    // calls where three panels took 17 each.
    void cover(double t0, double t1, double t2 = 0.0) {
        for (int i = 0; i < count; ++i)
            if (piece[i].t0 <= t0 && t1 <= piece[i].t1) return;
        if (count == QN_RAY_PIECES || !(t1 > t0) || (count > 0 && t0 < piece[count - 1].t1))
            return;
        Piece& p = piece[count];
        ++count;
        if (t2 > t1) {
            p = Piece{t0, t2, t0 + lam_top, t2 + lam_top, used, 0};
            fit(p);
            if (p.n > 0) return;
        }
        p = Piece{t0, t1, t0 + lam_top, t1 + lam_top, used, 0};
        fit(p);
    }

    // H0(1)(x(t[j])) for the nodes that kept pieces hold: bit j of the result is set
    // when h[j] was written. n <= QN_LANES.
    std::uint64_t values(const double* t, int n, cd* h) {
        if (n <= 0) return 0;
        double lo = t[0], hi = t[0];
        for (int j = 1; j < n; ++j) {
            lo = std::min(lo, t[j]);
            hi = std::max(hi, t[j]);
        }
        const int i = find(lo);
        if (i >= 0 && hi <= piece[i].t1) {  // one piece holds them all
            if (piece[i].n == 0) return 0;
            evaluate(piece[i], t, n, h);
            return (std::uint64_t(1) << n) - 1;
        }
        std::uint64_t got = 0;
        for (int j = 0; j < n; ++j) {
            const int k = find(t[j]);
            if (k < 0 || piece[k].n == 0) continue;
            evaluate(piece[k], t + j, 1, h + j);
            got |= std::uint64_t(1) << j;
        }
        return got;
    }

  private:
    // The piece holding t, or -1.
    int find(double t) {
        if (count == 0) return -1;
        if (piece[last].t0 <= t && t <= piece[last].t1) return last;
        if (!(piece[0].t0 <= t)) return -1;
        int lo = 0, hi = count - 1;  // the last piece with t0 <= t
        while (lo < hi) {
            const int mid = (lo + hi + 1) / 2;
            if (piece[mid].t0 <= t) lo = mid; else hi = mid - 1;
        }
        if (!(t <= piece[lo].t1)) return -1;
        last = lo;
        return lo;
    }

    // The series and the phase at the CPU level's width.
    void evaluate(const Piece& p, const double* t, int n, cd* h) const {
        constexpr int L = qn_kernel_lanes::QN_LANES;
        alignas(64) double xr[L], xi[L], hr[L], hi[L];
        // x as the samples took it: fused in the lanes, it would move the phase of
        // x ~ 1e3 by an ulp of it.
        for (int j = 0; j < n; ++j) {
            const cd x = x_at(t[j]);
            xr[j] = x.real();
            xi[j] = x.imag();
        }
        const qn_kernel_lanes::RayPiece lanes{p.t0, p.t1,        p.a,         p.b, lam_top,
                                              rho,  cr + p.first, ci + p.first, p.n};
        (level ? level : qn_cpu::active_kernel_lanes)->ray_lanes(lanes, t, xr, xi, n, hr, hi);
        for (int j = 0; j < n; ++j) h[j] = cd(hr[j], hi[j]);
    }

    void fit(Piece& p) {
        if (used + QN_CHEB_MAX + 1 > QN_RAY_COEFS) return;
        const double d = p.t0 - p.t1;
        p.n = checked_chebyshev(
            [&](double y, cd& q) {
                // y = 1 at t1, -1 at t0
                const double t = (p.b * p.t0 + p.a * p.t1 - y * d * lam_top) / (p.a + p.b + y * d);
                const cd x = x_at(t);
                q = cyl_hankel_1(0.0, x) * hankel_unphase(x, t + lam_top);
                return true;
            },
            cr + used, ci + used);
        p.first = used;
        used += p.n;
    }
};

}  // namespace qn_hankel
