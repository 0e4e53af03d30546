// The six-component kernel over a panel's nodes at once, written as plain loops
// over lanes that the compiler vectorises at the level the including
// translation unit is built for (_level_<name>.cpp), with that level's libmvec
// exp, sin and cos. Python-free and free of the standard library's templates:
// everything here is a template over the level's V (see _member_sums_inline.h),
// which lives in an anonymous namespace, so no copy built for a wide level can
// stand in for a portable one at link time.
//
// The arithmetic is the scalar kernel's (_point_evaluator_inline.h) written out
// on real and imaginary parts: the branch rule's products with -i and i keep
// their signed zeros, square roots and quotients are the plain formulas, valid
// where nothing overflows or underflows. Lanes outside that range, or with
// non-finite values, are handed back to the scalar code.
#pragma once

#include <stdint.h>

#include "_kernel_lanes.h"

namespace qn_kernel_lanes {

// Nodes are processed in groups of this many lanes (the widest register);
// lanes from n up to the next multiple are padding.
constexpr int QN_LANE_GROUP = 8;

// Squares and quotients of values inside this range neither overflow nor
// underflow to a loss of digits.
constexpr double QN_LANE_TINY = 1e-150;
constexpr double QN_LANE_HUGE = 1e150;
// exp() beyond this overflows; the scalar path keeps libm's infinities.
constexpr double QN_LANE_EXP_MAX = 700.0;

static inline long long lane_in_range(double x, double y) {
    const double ax = __builtin_fabs(x), ay = __builtin_fabs(y);
    const double m = ax > ay ? ax : ay;
    return (m > QN_LANE_TINY) & (m < QN_LANE_HUGE);
}

// Both parts below QN_LANE_HUGE; false for NaN and infinity.
static inline long long lane_below(double x, double y) {
    return (__builtin_fabs(x) < QN_LANE_HUGE) & (__builtin_fabs(y) < QN_LANE_HUGE);
}

// The principal square root of x + iy (in range).
static inline void lane_sqrt(double x, double y, double& re, double& im) {
    const double r = __builtin_sqrt(x * x + y * y);
    const double t = __builtin_sqrt(0.5 * (r + __builtin_fabs(x)));
    const double q = 0.5 / t;
    const double across = __builtin_fabs(y) * q, along = y * q, signed_t = __builtin_copysign(t, y);
    const bool right = x >= 0.0;
    re = right ? t : across;
    im = right ? along : signed_t;
}

// gamma_cut(lam, k) = sqrt(-i (lam - k)) sqrt(i (lam + k)); bad when a root's
// argument is out of range.
static inline void lane_gamma(double lr, double li, double kr, double ki, double& gr, double& gi,
                              long long& bad) {
    const double a = lr - kr, b = li - ki;
    const double x1 = (-0.0) * a - (-1.0) * b, y1 = (-0.0) * b + (-1.0) * a;
    const double c = lr + kr, d = li + ki;
    const double x2 = 0.0 * c - 1.0 * d, y2 = 0.0 * d + 1.0 * c;
    bad |= (lane_in_range(x1, y1) & lane_in_range(x2, y2)) ^ 1;
    double s1r, s1i, s2r, s2i;
    lane_sqrt(x1, y1, s1r, s1i);
    lane_sqrt(x2, y2, s2r, s2i);
    gr = s1r * s2r - s1i * s2i;
    gi = s1r * s2i + s1i * s2r;
}

// (ur + i ui) / (dr + i di) with the divisor in range: the quotient by the
// reciprocal of |d|^2, then one correction by its residual, which brings it to
// about the accuracy of libgcc's scaled division (the far route's cut wraps
// subtract two such quotients that nearly agree).
static inline void lane_divide(double ur, double ui, double dr, double di, double& qr, double& qi,
                               long long& bad) {
    bad |= lane_in_range(dr, di) ^ 1;
    const double inv = 1.0 / (dr * dr + di * di);
    const double q0r = (ur * dr + ui * di) * inv, q0i = (ui * dr - ur * di) * inv;
    const double er = ur - (q0r * dr - q0i * di), ei = ui - (q0r * di + q0i * dr);
    qr = q0r + (er * dr + ei * di) * inv;
    qi = q0i + (ei * dr - er * di) * inv;
}

template <class V>
inline uint64_t six_lanes(const LaneMedia& m, const LaneBatch& b) {
    constexpr int L = QN_LANES;
    const int n = b.n < L ? b.n : L;
    const int np = (n + QN_LANE_GROUP - 1) / QN_LANE_GROUP * QN_LANE_GROUP;
    alignas(64) double lr[L], li[L], fr[L], fi[L], gin[4 * L];
    alignas(64) double cr_own[6 * L], ci_own[6 * L], kr_own[6 * L], ki_own[6 * L];
    alignas(64) double ar[L], ai[L], er[L], ei[L];
    alignas(64) long long bad[L];
    // Outputs go straight to the caller's arrays (QN_LANES each, padding
    // lanes included), to the lane's own where the caller wants none.
    double* const gpr = b.g_given ? gin : b.gpr;
    double* const gpi = b.g_given ? gin + L : b.gpi;
    double* const gmr = b.g_given ? gin + 2 * L : b.gmr;
    double* const gmi = b.g_given ? gin + 3 * L : b.gmi;
    double* const cr = b.fr_out ? b.fr_out : cr_own;
    double* const ci = b.fr_out ? b.fi_out : ci_own;
    double* const kr = b.kr ? b.kr : kr_own;
    double* const ki = b.kr ? b.ki : ki_own;
    // Padding lanes get a harmless node.
    for (int j = n; j < np; ++j) {
        lr[j] = fr[j] = 1.0;
        li[j] = fi[j] = 0.0;
    }
    for (int j = 0; j < n; ++j) {
        lr[j] = b.lr[j];
        li[j] = b.li[j];
    }
    if (b.fr) {
        for (int j = 0; j < n; ++j) {
            fr[j] = b.fr[j];
            fi[j] = b.fi[j];
        }
    } else {
        for (int j = 0; j < n; ++j) {
            fr[j] = 1.0;
            fi[j] = 0.0;
        }
    }
    if (b.g_given) {
        for (int j = 0; j < np; ++j) {
            const bool in = j < n;
            gpr[j] = in ? b.gpr[j] : 1.0;
            gpi[j] = in ? b.gpi[j] : 0.0;
            gmr[j] = in ? b.gmr[j] : 1.0;
            gmi[j] = in ? b.gmi[j] : 0.0;
        }
#pragma omp simd
        for (int j = 0; j < np; ++j)
            bad[j] = (lane_below(gpr[j], gpi[j]) & lane_below(gmr[j], gmi[j])) ^ 1;
    } else {
#pragma omp simd
        for (int j = 0; j < np; ++j) {
            bad[j] = 0;
            lane_gamma(lr[j], li[j], m.kpr, m.kpi, gpr[j], gpi[j], bad[j]);
            lane_gamma(lr[j], li[j], m.kmr, m.kmi, gmr[j], gmi[j], bad[j]);
        }
    }
#pragma omp simd
    for (int j = 0; j < np; ++j) {
        long long out = bad[j] | ((lane_below(lr[j], li[j]) & lane_below(fr[j], fi[j])) ^ 1);
        const double gp_r = gpr[j], gp_i = gpi[j], gm_r = gmr[j], gm_i = gmi[j];
        // u = 2 lam / (gp + gm), v = 2 lam / (kp2 gm + km2 gp), w = (gp - gm) v.
        const double tr = 2.0 * lr[j], ti = 2.0 * li[j];
        double ur, ui, vr, vi;
        lane_divide(tr, ti, gp_r + gm_r, gp_i + gm_i, ur, ui, out);
        const double d2r = (m.kp2r * gm_r - m.kp2i * gm_i) + (m.km2r * gp_r - m.km2i * gp_i);
        const double d2i = (m.kp2r * gm_i + m.kp2i * gm_r) + (m.km2r * gp_i + m.km2i * gp_r);
        lane_divide(tr, ti, d2r, d2i, vr, vi, out);
        const double dr = gp_r - gm_r, di = gp_i - gm_i;
        const double wr = dr * vr - di * vi, wi = dr * vi + di * vr;
        const double pr = -(gp_r * gm_r - gp_i * gm_i), pi = -(gp_r * gm_i + gp_i * gm_r);
        const double comp_r[6] = {ur, vr, wr, (-gp_r) * wr - (-gp_i) * wi, pr * vr - pi * vi,
                                  gm_r * wr - gm_i * wi};
        const double comp_i[6] = {ui, vi, wi, (-gp_r) * wi + (-gp_i) * wr, pr * vi + pi * vr,
                                  gm_r * wi + gm_i * wr};
        for (int c = 0; c < 6; ++c) {
            cr[c * L + j] = comp_r[c] * fr[j] - comp_i[c] * fi[j];
            ci[c * L + j] = comp_r[c] * fi[j] + comp_i[c] * fr[j];
        }
        const double xr = gm_r * m.zp - gp_r * m.z;
        out |= (xr <= QN_LANE_EXP_MAX) ^ 1;
        // A lane the scalar code takes gets a harmless exponent.
        ar[j] = out ? 0.0 : xr;
        ai[j] = out ? 0.0 : gm_i * m.zp - gp_i * m.z;
        bad[j] = out;
    }
    for (int j = 0; j < np; j += V::W) {
        const typename V::reg x = V::load(ar + j), y = V::load(ai + j);
        const typename V::reg ex = V::exp(x);
        V::store(er + j, V::mul(ex, V::cos(y)));
        V::store(ei + j, V::mul(ex, V::sin(y)));
    }
    // Infinities and NaN from overflowing products go to the scalar code too.
#pragma omp simd
    for (int j = 0; j < np; ++j) {
        long long ok = 1;
        for (int c = 0; c < 6; ++c) {
            const double xr = cr[c * L + j], xi = ci[c * L + j];
            const double yr = xr * er[j] - xi * ei[j], yi = xr * ei[j] + xi * er[j];
            kr[c * L + j] = yr;
            ki[c * L + j] = yi;
            ok &= lane_below(xr, xi) & lane_below(yr, yi);
        }
        bad[j] |= ok ^ 1;
    }
    uint64_t mask = 0;
    for (int j = 0; j < n; ++j)
        if (bad[j]) mask |= uint64_t(1) << j;
    return mask;
}

// Hankel's asymptotic P and Q of order mu (m4 = 4 mu^2) for every lane: the
// scalar code's terms, each lane stopping where its terms stop shrinking or
// fall below 1e-20 (its running sums then stay as they are).
template <class V>
inline void pq_lanes(const double* izr, const double* izi, int np, double m4, double* pr,
                     double* pi, double* qr, double* qi) {
    constexpr int L = QN_LANES;
    alignas(64) double cr[L], ci[L], prev[L];
    alignas(64) long long live[L];
    for (int j = 0; j < np; ++j) {
        pr[j] = 1.0;
        pi[j] = qr[j] = qi[j] = 0.0;
        cr[j] = 1.0;
        ci[j] = 0.0;
        prev[j] = __builtin_inf();
        live[j] = 1;
    }
    for (int k = 1; k < 41; ++k) {
        const double kk = 2.0 * k - 1.0;
        const double a = ((m4 - kk * kk) * 0.125) * (1.0 / k);
        const double sp = (k % 4 == 0) ? 1.0 : (k % 4 == 2 ? -1.0 : 0.0);
        const double sq = (k % 4 == 1) ? 1.0 : (k % 4 == 3 ? -1.0 : 0.0);
        long long any = 0;
#pragma omp simd reduction(| : any)
        for (int j = 0; j < np; ++j) {
            const double tr = a * izr[j], ti = a * izi[j];
            const double nr = cr[j] * tr - ci[j] * ti, ni = cr[j] * ti + ci[j] * tr;
            const double m = nr * nr + ni * ni;
            const long long on = live[j] & (m < prev[j]);
            const double w = on ? 1.0 : 0.0;
            pr[j] += (sp * w) * nr;
            pi[j] += (sp * w) * ni;
            qr[j] += (sq * w) * nr;
            qi[j] += (sq * w) * ni;
            // A finished lane keeps its last term: carried on, its terms would
            // shrink into the subnormals, which cost the whole loop a microcode
            // assist per step.
            cr[j] = live[j] ? nr : cr[j];
            ci[j] = live[j] ? ni : ci[j];
            prev[j] = m;
            live[j] = on & (m >= 1e-40);
            any |= live[j];
        }
        if (!any) break;
    }
}

// The ascending series where |z|^2 < 64 (live[j]), each lane stopping where the
// scalar code does: both J0's and J1's series have gone quiet.
static inline void series_lanes(const double* zr, const double* zi, const long long* in, int np,
                                double* b0r, double* b0i) {
    constexpr int L = QN_LANES;
    alignas(64) double wr[L], wi[L], t0r[L], t0i[L], t1r[L], t1i[L], p0[L], p1[L];
    alignas(64) long long live[L];
    for (int j = 0; j < np; ++j) {
        wr[j] = (zr[j] * zr[j] - zi[j] * zi[j]) * -0.25;
        wi[j] = (zr[j] * zi[j] + zi[j] * zr[j]) * -0.25;
        t0r[j] = 1.0;
        t0i[j] = t1i[j] = 0.0;
        b0r[j] = in[j] ? 1.0 : b0r[j];
        b0i[j] = in[j] ? 0.0 : b0i[j];
        t1r[j] = 0.5;
        p0[j] = 1.0;
        p1[j] = 0.25;
        live[j] = in[j];
    }
    for (int m = 1; m <= 79; ++m) {
        const double rm = 1.0 / m, a0 = rm * rm, a1 = (1.0 / (m + 1)) * rm;
        long long any = 0;
#pragma omp simd reduction(| : any)
        for (int j = 0; j < np; ++j) {
            const double x0r = wr[j] * a0, x0i = wi[j] * a0, x1r = wr[j] * a1, x1i = wi[j] * a1;
            const double n0r = t0r[j] * x0r - t0i[j] * x0i, n0i = t0r[j] * x0i + t0i[j] * x0r;
            const double n1r = t1r[j] * x1r - t1i[j] * x1i, n1i = t1r[j] * x1i + t1i[j] * x1r;
            const double on = live[j] ? 1.0 : 0.0;
            b0r[j] += on * n0r;
            b0i[j] += on * n0i;
            // A finished lane keeps its last terms (see pq_lanes).
            t0r[j] = live[j] ? n0r : t0r[j];
            t0i[j] = live[j] ? n0i : t0i[j];
            t1r[j] = live[j] ? n1r : t1r[j];
            t1i[j] = live[j] ? n1i : t1i[j];
            const double m0 = n0r * n0r + n0i * n0i, m1 = n1r * n1r + n1i * n1i;
            p0[j] = m0 > p0[j] ? m0 : p0[j];
            p1[j] = m1 > p1[j] ? m1 : p1[j];
            live[j] &= ((m0 <= 1e-38 * p0[j]) & (m1 <= 1e-38 * p1[j])) ^ 1;
            any |= live[j];
        }
        if (!any) break;
    }
}

// Miller's backward recurrence where 64 <= |z|^2 < 625 (in[j]), from each lane's
// own start 2 trunc(16 + 0.75 |z|), normalised by J0 + 2(J2 + J4 + ...) = 1.
static inline void miller_lanes(const double* zr, const double* zi, const long long* in, int np,
                                double* b0r, double* b0i) {
    constexpr int L = QN_LANES;
    alignas(64) double ir[L], ii[L], fpr[L], fpi[L], fnr[L], fni[L], sr[L], si[L], jr[L], ji[L];
    alignas(64) long long start[L], grown[L];
    long long top = 0;
    for (int j = 0; j < np; ++j) {
        const double az = __builtin_sqrt(zr[j] * zr[j] + zi[j] * zi[j]);
        start[j] = in[j] ? 2 * static_cast<long long>(__builtin_trunc(16.0 + 0.75 * az)) : 0;
        top = start[j] > top ? start[j] : top;
        const double inv = 1.0 / (zr[j] * zr[j] + zi[j] * zi[j]);
        ir[j] = 2.0 * zr[j] * inv;
        ii[j] = -2.0 * zi[j] * inv;
        fpr[j] = fpi[j] = fni[j] = sr[j] = si[j] = jr[j] = ji[j] = 0.0;
        fnr[j] = 1e-280;
    }
    for (long long n = top; n >= 1; --n) {
        const double dn = static_cast<double>(n), even = n % 2 == 0 ? 2.0 : 0.0;
        const double last = n == 1 ? 1.0 : 0.0;
        long long any_grown = 0;
#pragma omp simd reduction(| : any_grown)
        for (int j = 0; j < np; ++j) {
            const double on = n <= start[j] ? 1.0 : 0.0;
            const double ar = dn * ir[j], ai = dn * ii[j];
            const double mr = (ar * fnr[j] - ai * fni[j]) - fpr[j];
            const double mi = (ar * fni[j] + ai * fnr[j]) - fpi[j];
            sr[j] += on * (even * fnr[j]);
            si[j] += on * (even * fni[j]);
            const double nr = on ? mr : fnr[j], ni = on ? mi : fni[j];
            fpr[j] = on ? fnr[j] : fpr[j];
            fpi[j] = on ? fni[j] : fpi[j];
            fnr[j] = nr;
            fni[j] = ni;
            jr[j] = last * on > 0.0 ? nr : jr[j];
            ji[j] = last * on > 0.0 ? ni : ji[j];
            const double big = __builtin_fabs(nr) > __builtin_fabs(ni) ? __builtin_fabs(nr)
                                                                        : __builtin_fabs(ni);
            grown[j] = big > 1e250;
            any_grown |= grown[j];
        }
        // Rarely needed, and apart: the vector loop would form both arms of the
        // scaling, and 1e-280 times 1e-250 underflows through a microcode assist.
        if (any_grown)
            for (int j = 0; j < np; ++j) {
                if (!grown[j]) continue;
                fnr[j] *= 1e-250;
                fni[j] *= 1e-250;
                fpr[j] *= 1e-250;
                fpi[j] *= 1e-250;
                sr[j] *= 1e-250;
                si[j] *= 1e-250;
                jr[j] *= 1e-250;
                ji[j] *= 1e-250;
            }
    }
#pragma omp simd
    for (int j = 0; j < np; ++j) {
        // The sums may sit anywhere in 1e-280 .. 1e250: bring them to 1 first.
        const double dr0 = sr[j] + jr[j], di0 = si[j] + ji[j];
        const double big = __builtin_fabs(dr0) > __builtin_fabs(di0) ? __builtin_fabs(dr0)
                                                                      : __builtin_fabs(di0);
        const double unit = 1.0 / big;
        long long unused = 0;
        double qr, qi;
        lane_divide(jr[j] * unit, ji[j] * unit, dr0 * unit, di0 * unit, qr, qi, unused);
        b0r[j] = in[j] ? qr : b0r[j];
        b0i[j] = in[j] ? qi : b0i[j];
    }
}

// J0 = sqrt(1/(pi z)) ((P + Q) cos z + (P - Q) sin z) for every lane (iz = 1/z).
template <class V>
inline void hankel_asymptotic_lanes(const double* xr, const double* xi, const double* izr,
                                    const double* izi, int np, double* br, double* bi) {
    constexpr int L = QN_LANES;
    alignas(64) double p0r[L], p0i[L], q0r[L], q0i[L], ey[L], sx[L], cx[L];
    pq_lanes<V>(izr, izi, np, 0.0, p0r, p0i, q0r, q0i);
    for (int j = 0; j < np; j += V::W) {
        const typename V::reg x = V::load(xr + j);
        V::store(ey + j, V::exp(V::load(xi + j)));
        V::store(sx + j, V::sin(x));
        V::store(cx + j, V::cos(x));
    }
#pragma omp simd
    for (int j = 0; j < np; ++j) {
        // cos z = cos x cosh y - i sin x sinh y, sin z = sin x cosh y + i cos x sinh y
        const double e = ey[j], ie = 1.0 / e;
        const double ch = 0.5 * (e + ie), sh = 0.5 * (e - ie);
        const double czr = cx[j] * ch, czi = -(sx[j] * sh);
        const double szr = sx[j] * ch, szi = cx[j] * sh;
        // sqrt(1 / (pi z))
        const double dr = 3.141592653589793 * xr[j], di = 3.141592653589793 * xi[j];
        const double inv = 1.0 / (dr * dr + di * di);
        double fr, fi;
        lane_sqrt(dr * inv, -di * inv, fr, fi);
        const double ar = p0r[j] + q0r[j], ai = p0i[j] + q0i[j];
        const double cr = p0r[j] - q0r[j], ci = p0i[j] - q0i[j];
        const double sr = (ar * czr - ai * czi) + (cr * szr - ci * szi);
        const double si = (ar * czi + ai * czr) + (cr * szi + ci * szr);
        br[j] = fr * sr - fi * si;
        bi[j] = fr * si + fi * sr;
    }
}

// J0(x) by the scalar code's three regimes (|x|^2 below 64, below 625, beyond),
// for Re x >= 0; tiny, huge, non-finite and left half-plane lanes are handed back.
// Each regime runs on its own lanes only, gathered side by side (and padded with
// copies of its first), so a panel across a regime's edge pays each loop only
// for the lanes that need it; no lane's value depends on its neighbours.
template <class V>
inline uint64_t j0_lanes(const double* xr_in, const double* xi_in, int n_in, double* j0r,
                         double* j0i) {
    constexpr int L = QN_LANES;
    constexpr int SERIES = 0, MILLER = 1, FAR = 2, BAD = 3;
    const int n = n_in < L ? n_in : L;
    alignas(64) double xr[L], xi[L], izr[L], izi[L], br[L], bi[L];
    alignas(64) long long all[L];
    int regime[L], count[3] = {0, 0, 0}, lanes[3][L];
    uint64_t mask = 0;
    for (int j = 0; j < n; ++j) {
        const double r = xr_in[j], i = xi_in[j];
        const double nz = r * r + i * i;
        const bool ok = (nz >= 1e-12) & (nz < 1e30) & (r >= 0.0) & (__builtin_fabs(i) < 700.0);
        regime[j] = !ok ? BAD : nz < 64.0 ? SERIES : nz < 625.0 ? MILLER : FAR;
        if (regime[j] == BAD) {
            mask |= uint64_t(1) << j;
            continue;
        }
        lanes[regime[j]][count[regime[j]]++] = j;
    }
    for (int g = 0; g < 3; ++g) {
        const int c = count[g];
        if (c == 0) continue;
        const int np = (c + QN_LANE_GROUP - 1) / QN_LANE_GROUP * QN_LANE_GROUP;
        for (int q = 0; q < np; ++q) {
            const int j = lanes[g][q < c ? q : 0];
            xr[q] = xr_in[j];
            xi[q] = xi_in[j];
            all[q] = 1;
        }
        if (g == SERIES) {
            series_lanes(xr, xi, all, np, br, bi);
        } else if (g == MILLER) {
            miller_lanes(xr, xi, all, np, br, bi);
        } else {
#pragma omp simd
            for (int q = 0; q < np; ++q) {
                const double inv = 1.0 / (xr[q] * xr[q] + xi[q] * xi[q]);
                izr[q] = xr[q] * inv;
                izi[q] = -xi[q] * inv;
            }
            hankel_asymptotic_lanes<V>(xr, xi, izr, izi, np, br, bi);
        }
        for (int q = 0; q < c; ++q) {
            j0r[lanes[g][q]] = br[q];
            j0i[lanes[g][q]] = bi[q];
        }
    }
    for (int j = 0; j < n; ++j)
        if (regime[j] == BAD) j0r[j] = j0i[j] = 0.0;
    return mask;
}

// m e^{ix} = m e^{-xi} (cos xr + i sin xr) for n <= QN_LANES finite arguments: the
// phase that takes the rays' interpolated Hankel factors back to H0(1).
template <class V>
inline void phase_lanes(const double* xr_in, const double* xi_in, const double* m, int n_in,
                        double* pr, double* pi) {
    constexpr int L = QN_LANES;
    const int n = n_in < L ? n_in : L;
    const int np = (n + QN_LANE_GROUP - 1) / QN_LANE_GROUP * QN_LANE_GROUP;
    alignas(64) double xr[L], xi[L], ey[L], sx[L], cx[L];
    for (int j = 0; j < np; ++j) {
        xr[j] = j < n ? xr_in[j] : 0.0;
        xi[j] = j < n ? -xi_in[j] : 0.0;
    }
    for (int j = 0; j < np; j += V::W) {
        const typename V::reg x = V::load(xr + j);
        V::store(ey + j, V::exp(V::load(xi + j)));
        V::store(sx + j, V::sin(x));
        V::store(cx + j, V::cos(x));
    }
    for (int j = 0; j < n; ++j) {
        const double a = m[j] * ey[j];
        pr[j] = a * cx[j];
        pi[j] = a * sx[j];
    }
}

// The Chebyshev series of `terms` complex coefficients (ar + i ai) at np points y
// in [-1, 1], np a multiple of QN_LANE_GROUP, into (sr + i si): Clenshaw's
// recurrence over groups of QN_LANE_GROUP lanes held in registers, with the
// level's fused multiply-add where it has one.
template <class V>
inline void clenshaw_lanes(const double* ar, const double* ai, int terms, const double* y,
                           int np, double* sr, double* si) {
    using reg = typename V::reg;
    constexpr int G = QN_LANE_GROUP, R = G / V::W;
    static_assert(G % V::W == 0, "a group fills whole registers");
    for (int g = 0; g < np; g += G) {
        reg y2[R], r1[R], r2[R], i1[R], i2[R];
        for (int r = 0; r < R; ++r) {
            y2[r] = V::mul(V::set1(2.0), V::load(y + g + r * V::W));
            r1[r] = r2[r] = i1[r] = i2[r] = V::zero();
        }
        for (int k = terms - 1; k >= 1; --k) {
            const reg a = V::set1(ar[k]), b = V::set1(ai[k]);
            for (int r = 0; r < R; ++r) {
                const reg r0 = V::mul_add(y2[r], r1[r], V::sub(a, r2[r]));
                const reg i0 = V::mul_add(y2[r], i1[r], V::sub(b, i2[r]));
                r2[r] = r1[r];
                r1[r] = r0;
                i2[r] = i1[r];
                i1[r] = i0;
            }
        }
        const reg a = V::set1(ar[0]), b = V::set1(ai[0]);
        for (int r = 0; r < R; ++r) {
            const reg y1 = V::load(y + g + r * V::W);
            V::store(sr + g + r * V::W, V::mul_add(y1, r1[r], V::sub(a, r2[r])));
            V::store(si + g + r * V::W, V::mul_add(y1, i1[r], V::sub(b, i2[r])));
        }
    }
}

// H0(1)(x) at n <= QN_LANES nodes t of one interpolated piece of an up ray (see
// RayPiece), given x = x(t) as the piece's samples took it: y per node, the series
// (clenshaw_lanes), then e^{ix} / sqrt(t + lam_top) by the level's exp, sin and
// cos. Padding lanes take the piece's start.
template <class V>
inline void ray_lanes(const RayPiece& p, const double* t_in, const double* xr_in,
                      const double* xi_in, int n_in, double* hr, double* hi) {
    using reg = typename V::reg;
    constexpr int L = QN_LANES, G = QN_LANE_GROUP;
    const int n = n_in < L ? n_in : L;
    const int np = (n + G - 1) / G * G;
    alignas(64) double t[L], y[L], xr[L], xi[L], m[L], ey[L], sx[L], cx[L], gr[L], gi[L];
    for (int j = 0; j < np; ++j) {
        t[j] = j < n ? t_in[j] : p.t0;
        xr[j] = j < n ? xr_in[j] : 0.0;
        xi[j] = j < n ? xi_in[j] : 0.0;
    }
    const double d = p.t0 - p.t1;
#pragma omp simd
    for (int j = 0; j < np; ++j) {
        const double u = t[j] + p.lam_top;
        // y written without the cancellation of 1/u against its mean on short pieces.
        y[j] = (p.b * (p.t0 - t[j]) + p.a * (p.t1 - t[j])) / (d * u);
        m[j] = 1.0 / __builtin_sqrt(u);
    }
    clenshaw_lanes<V>(p.ar, p.ai, p.nc, y, np, gr, gi);
    for (int j = 0; j < np; j += V::W) {
        const reg x = V::load(xr + j);
        V::store(ey + j, V::exp(V::sub(V::zero(), V::load(xi + j))));
        V::store(sx + j, V::sin(x));
        V::store(cx + j, V::cos(x));
    }
#pragma omp simd
    for (int j = 0; j < np; ++j) {
        const double e = m[j] * ey[j];
        const double pr = e * cx[j], pi = e * sx[j];
        ey[j] = gr[j] * pr - gi[j] * pi;
        sx[j] = gr[j] * pi + gi[j] * pr;
    }
    for (int j = 0; j < n; ++j) {
        hr[j] = ey[j];
        hi[j] = sx[j];
    }
}

}  // namespace qn_kernel_lanes
