// The far route's cut wraps over a panel's abscissae at once, written as plain
// loops over lanes that the compiler vectorises at the level the including
// translation unit is built for (_level_<name>.cpp), with that level's libmvec
// exp, sin and cos. The arithmetic is the scalar route's (cut_point, kernel_at
// and CutIntegrand in _far_route_inline.h) on real and imaginary parts, with the
// kernel's square roots and quotients (_kernel_lanes_inline.h), except that the
// line's phase exp(-i t dir rho) joins each side's height factor in one
// exponential. Lanes outside the range those keep, or with non-finite values,
// are handed back to the scalar code. Python-free and free of the standard
// library's templates (see _kernel_lanes_inline.h).
#pragma once

#include <stdint.h>

#include "_cut_lanes.h"
#include "_kernel_lanes_inline.h"

namespace qn_cut_lanes {

using qn_kernel_lanes::QN_LANE_EXP_MAX;
using qn_kernel_lanes::QN_LANE_GROUP;
using qn_kernel_lanes::QN_LANES;

// The six components of one side at zero heights, at lane j of c·QN_LANES + j.
static inline void side_components(double lr, double li, double gpr, double gpi, double gmr,
                                   double gmi, const CutLine& m, double* sr, double* si, int j,
                                   long long& bad) {
    constexpr int L = QN_LANES;
    const double tr = 2.0 * lr, ti = 2.0 * li;
    double ur, ui, vr, vi;
    qn_kernel_lanes::lane_divide(tr, ti, gpr + gmr, gpi + gmi, ur, ui, bad);
    const double d2r = (m.kp2r * gmr - m.kp2i * gmi) + (m.km2r * gpr - m.km2i * gpi);
    const double d2i = (m.kp2r * gmi + m.kp2i * gmr) + (m.km2r * gpi + m.km2i * gpr);
    qn_kernel_lanes::lane_divide(tr, ti, d2r, d2i, vr, vi, bad);
    const double dr = gpr - gmr, di = gpi - gmi;
    const double wr = dr * vr - di * vi, wi = dr * vi + di * vr;
    const double pr = -(gpr * gmr - gpi * gmi), pi = -(gpr * gmi + gpi * gmr);
    sr[0 * L + j] = ur;
    si[0 * L + j] = ui;
    sr[1 * L + j] = vr;
    si[1 * L + j] = vi;
    sr[2 * L + j] = wr;
    si[2 * L + j] = wi;
    sr[3 * L + j] = (-gpr) * wr - (-gpi) * wi;
    si[3 * L + j] = (-gpr) * wi + (-gpi) * wr;
    sr[4 * L + j] = pr * vr - pi * vi;
    si[4 * L + j] = pr * vi + pi * vr;
    sr[5 * L + j] = gmr * wr - gmi * wi;
    si[5 * L + j] = gmr * wi + gmi * wr;
}

// g of medium k where it jumps across the line: (-d u) sqrt(conj(d) (2 k + t d)) on
// the left, its negative on the right.
static inline void jump_gamma(const CutLine& m, int k, double u, double t, double& gr,
                              double& gi, long long& bad) {
    const double ar = 2.0 * m.kr[k] + t * m.cr, ai = 2.0 * m.ki[k] + t * m.ci;
    const double sr = m.cr * ar + m.ci * ai, si = m.cr * ai - m.ci * ar;
    bad |= qn_kernel_lanes::lane_in_range(sr, si) ^ 1;
    double qr, qi;
    qn_kernel_lanes::lane_sqrt(sr, si, qr, qi);
    const double nr = -m.cr * u, ni = -m.ci * u;
    gr = nr * qr - ni * qi;
    gi = nr * qi + ni * qr;
}

// g of medium k where it does not jump: (i d) sqrt(-conj(d) (lam - k)) sqrt(conj(d) (lam + k)).
static inline void tilt_gamma(const CutLine& m, int k, double lam_r, double lam_i, double& gr,
                              double& gi, long long& bad) {
    const double ar = lam_r - m.kr[k], ai = lam_i - m.ki[k];
    const double s1r = -m.cr * ar - m.ci * ai, s1i = -m.cr * ai + m.ci * ar;
    const double br = lam_r + m.kr[k], bi = lam_i + m.ki[k];
    const double s2r = m.cr * br + m.ci * bi, s2i = m.cr * bi - m.ci * br;
    bad |= (qn_kernel_lanes::lane_in_range(s1r, s1i) &
            qn_kernel_lanes::lane_in_range(s2r, s2i)) ^ 1;
    double q1r, q1i, q2r, q2i;
    qn_kernel_lanes::lane_sqrt(s1r, s1i, q1r, q1i);
    qn_kernel_lanes::lane_sqrt(s2r, s2i, q2r, q2i);
    const double pr = q1r * q2r - q1i * q2i, pi = q1r * q2i + q1i * q2r;
    gr = -m.ci * pr - m.cr * pi;
    gi = -m.ci * pi + m.cr * pr;
}

// wrap_lanes for one line's pattern of jumps (JP: k_p's g jumps, JM: k_m's).
template <class V, bool JP, bool JM>
inline uint64_t wrap_lanes_of(const CutLine& m, const double* v_in, const double* hr_in,
                              const double* hi_in, int n_in, double* out_r, double* out_i) {
    constexpr int L = QN_LANES;
    const int n = n_in < L ? n_in : L;
    const int np = (n + QN_LANE_GROUP - 1) / QN_LANE_GROUP * QN_LANE_GROUP;
    alignas(64) double v[L], hr[L], hi[L], fr[L], fi[L];
    alignas(64) double rr[6 * L], ri[6 * L], lr[6 * L], li[6 * L];
    // Exponents and exponentials, the right side's at j, the left side's at L + j.
    alignas(64) double xr[2 * L], xi[2 * L], er[2 * L], ei[2 * L];
    alignas(64) long long bad[L];
    // Padding lanes get a node inside the line.
    for (int j = 0; j < np; ++j) {
        const bool in = j < n;
        v[j] = in ? v_in[j] : m.sigma;
        hr[j] = in ? hr_in[j] : 1.0;
        hi[j] = in ? hi_in[j] : 0.0;
    }
#pragma omp simd
    for (int j = 0; j < np; ++j) {
        long long out = (qn_kernel_lanes::lane_below(v[j], 0.0) &
                         qn_kernel_lanes::lane_below(hr[j], hi[j])) ^ 1;
        const double u = v[j] / m.sigma, t = u * u;
        const double lam_r = m.apr + t * m.dr, lam_i = m.api + t * m.di;
        // Each medium's g on the left of the line; on the right a jumping g changes sign.
        double gpr, gpi, gmr, gmi;
        if constexpr (JP) {
            jump_gamma(m, 0, u, t, gpr, gpi, out);
        } else {
            tilt_gamma(m, 0, lam_r, lam_i, gpr, gpi, out);
        }
        if constexpr (JM) {
            jump_gamma(m, 1, u, t, gmr, gmi, out);
        } else {
            tilt_gamma(m, 1, lam_r, lam_i, gmr, gmi, out);
        }
        const double gpr_r = JP ? -gpr : gpr, gpi_r = JP ? -gpi : gpi;
        const double gmr_r = JM ? -gmr : gmr, gmi_r = JM ? -gmi : gmi;
        side_components(lam_r, lam_i, gpr_r, gpi_r, gmr_r, gmi_r, m, rr, ri, j, out);
        side_components(lam_r, lam_i, gpr, gpi, gmr, gmi, m, lr, li, j, out);
        // exp(gm zp - gp z) exp(-i t rho dir) for each side
        const double tp = t * m.rho;
        const double pr = m.di * tp, pi = -(m.dr * tp);
        const double x0r = (gmr_r * m.zp - gpr_r * m.z) + pr;
        const double x0i = (gmi_r * m.zp - gpi_r * m.z) + pi;
        const double x1r = (gmr * m.zp - gpr * m.z) + pr;
        const double x1i = (gmi * m.zp - gpi * m.z) + pi;
        out |= ((x0r <= QN_LANE_EXP_MAX) & (x0r >= -QN_LANE_EXP_MAX) &
                (x1r <= QN_LANE_EXP_MAX) & (x1r >= -QN_LANE_EXP_MAX)) ^ 1;
        // A lane the scalar code takes gets harmless exponents.
        xr[j] = out ? 0.0 : x0r;
        xi[j] = out ? 0.0 : x0i;
        xr[L + j] = out ? 0.0 : x1r;
        xi[L + j] = out ? 0.0 : x1i;
        // d/2 exp(-i apex rho) H2e dt/dv
        const double s = 2.0 * u / m.sigma;
        const double hfr = m.f0r * hr[j] - m.f0i * hi[j], hfi = m.f0r * hi[j] + m.f0i * hr[j];
        fr[j] = hfr * s;
        fi[j] = hfi * s;
        bad[j] = out;
    }
    for (int half = 0; half < 2; ++half)
        for (int j = 0; j < np; j += V::W) {
            const typename V::reg x = V::load(xr + half * L + j), y = V::load(xi + half * L + j);
            const typename V::reg ex = V::exp(x);
            V::store(er + half * L + j, V::mul(ex, V::cos(y)));
            V::store(ei + half * L + j, V::mul(ex, V::sin(y)));
        }
    // Infinities and NaN from overflowing products go to the scalar code too.
    for (int c = 0; c < 6; ++c) {
        const double* ar = rr + c * L;
        const double* ai = ri + c * L;
        const double* br = lr + c * L;
        const double* bi = li + c * L;
        double* yr = out_r + c * L;
        double* yi = out_i + c * L;
#pragma omp simd
        for (int j = 0; j < np; ++j) {
            const double e0r = er[j], e0i = ei[j], e1r = er[L + j], e1i = ei[L + j];
            const double dr = (ar[j] * e0r - ai[j] * e0i) - (br[j] * e1r - bi[j] * e1i);
            const double di = (ar[j] * e0i + ai[j] * e0r) - (br[j] * e1i + bi[j] * e1r);
            const double pr = dr * fr[j] - di * fi[j], pi = dr * fi[j] + di * fr[j];
            yr[j] = pr;
            yi[j] = pi;
            bad[j] |= (qn_kernel_lanes::lane_below(ar[j], ai[j]) &
                       qn_kernel_lanes::lane_below(br[j], bi[j]) &
                       qn_kernel_lanes::lane_below(pr, pi)) ^ 1;
        }
    }
    uint64_t mask = 0;
    for (int j = 0; j < n; ++j)
        if (bad[j]) mask |= uint64_t(1) << j;
    return mask;
}

template <class V>
inline uint64_t wrap_lanes(const CutLine& m, const double* v, const double* hr, const double* hi,
                           int n, double* out_r, double* out_i) {
    if (m.jumps[0] && m.jumps[1])
        return wrap_lanes_of<V, true, true>(m, v, hr, hi, n, out_r, out_i);
    if (m.jumps[0]) return wrap_lanes_of<V, true, false>(m, v, hr, hi, n, out_r, out_i);
    if (m.jumps[1]) return wrap_lanes_of<V, false, true>(m, v, hr, hi, n, out_r, out_i);
    // No medium jumps: no wrap.
    uint64_t all = 0;
    for (int j = 0; j < n && j < QN_LANES; ++j) all |= uint64_t(1) << j;
    return all;
}

template <class V>
inline void chebyshev_lanes(const double* ar, const double* ai, int terms, const double* y_in,
                            int n_in, double* hr, double* hi) {
    constexpr int L = QN_LANES;
    const int n = n_in < L ? n_in : L;
    const int np = (n + QN_LANE_GROUP - 1) / QN_LANE_GROUP * QN_LANE_GROUP;
    alignas(64) double y[L], sr[L], si[L];
    for (int j = 0; j < np; ++j) y[j] = j < n ? y_in[j] : 0.0;
    qn_kernel_lanes::clenshaw_lanes<V>(ar, ai, terms, y, np, sr, si);
    for (int j = 0; j < n; ++j) {
        hr[j] = sr[j];
        hi[j] = si[j];
    }
}

}  // namespace qn_cut_lanes
