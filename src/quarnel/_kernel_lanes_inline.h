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

// The end of the whole groups of QN_LANE_GROUP lanes among np; the lanes after it
// (a multiple of the register width) go one register at a time.
static inline int group_end(int np) { return np / QN_LANE_GROUP * QN_LANE_GROUP; }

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
// fall below 1e-20 (its running sums then stay as they are). Groups of G lanes
// from lane `from` are held in registers.
template <class V, int G>
inline void pq_lanes(const double* izr, const double* izi, int from, int np, double m4,
                     double* pr, double* pi, double* qr, double* qi) {
    using reg = typename V::reg;
    using mask = typename V::mask;
    constexpr int R = G / V::W;
    static_assert(G % V::W == 0, "a group fills whole registers");
    const reg one = V::set1(1.0), tiny = V::set1(1e-40), none = V::zero();
    for (int g = from; g < np; g += G) {
        reg zr[R], zi[R], cr[R], ci[R], prev[R], p_r[R], p_i[R], q_r[R], q_i[R];
        mask live[R];
        for (int r = 0; r < R; ++r) {
            zr[r] = V::load(izr + g + r * V::W);
            zi[r] = V::load(izi + g + r * V::W);
            cr[r] = p_r[r] = one;
            ci[r] = p_i[r] = q_r[r] = q_i[r] = V::zero();
            prev[r] = V::set1(__builtin_inf());
            live[r] = V::less(none, one);
        }
        for (int k = 1; k < 41; ++k) {
            const double kk = 2.0 * k - 1.0;
            const reg a = V::set1(((m4 - kk * kk) * 0.125) * (1.0 / k));
            // Odd terms go to Q, even ones to P (with the signs of k mod 4): adding the
            // other's zero would change neither.
            const bool to_p = k % 2 == 0;
            const reg sign = V::set1(k % 4 < 2 ? 1.0 : -1.0);
            bool any = false;
            for (int r = 0; r < R; ++r) {
                const reg tr = V::mul(a, zr[r]), ti = V::mul(a, zi[r]);
                const reg nr = V::mul_sub(tr, cr[r], V::mul(ci[r], ti));
                const reg ni = V::mul_add(ti, cr[r], V::mul(ci[r], tr));
                const reg m = V::mul_add(nr, nr, V::mul(ni, ni));
                const mask on = V::both(live[r], V::less(m, prev[r]));
                const reg w = V::select(on, sign, none);
                if (to_p) {
                    p_r[r] = V::mul_add(w, nr, p_r[r]);
                    p_i[r] = V::mul_add(w, ni, p_i[r]);
                } else {
                    q_r[r] = V::mul_add(w, nr, q_r[r]);
                    q_i[r] = V::mul_add(w, ni, q_i[r]);
                }
                // A finished lane keeps its last term: carried on, its terms would
                // shrink into the subnormals, which cost the whole loop a microcode
                // assist per step.
                cr[r] = V::select(live[r], nr, cr[r]);
                ci[r] = V::select(live[r], ni, ci[r]);
                prev[r] = m;
                live[r] = V::both(on, V::less_eq(tiny, m));
                any = any || V::any(live[r]);
            }
            if (!any) break;
        }
        for (int r = 0; r < R; ++r) {
            V::store(pr + g + r * V::W, p_r[r]);
            V::store(pi + g + r * V::W, p_i[r]);
            V::store(qr + g + r * V::W, q_r[r]);
            V::store(qi + g + r * V::W, q_i[r]);
        }
    }
}

// The ascending series where |z|^2 < 64, each lane stopping where the scalar
// code does: both J0's and J1's series have gone quiet. Groups of G lanes from
// lane `from` are held in registers.
template <class V, int G>
inline void series_lanes(const double* zr, const double* zi, int from, int np, double* b0r,
                         double* b0i) {
    using reg = typename V::reg;
    using mask = typename V::mask;
    constexpr int R = G / V::W;
    static_assert(G % V::W == 0, "a group fills whole registers");
    const reg one = V::set1(1.0), none = V::zero(), quiet = V::set1(1e-38);
    for (int g = from; g < np; g += G) {
        reg wr[R], wi[R], t0r[R], t0i[R], t1r[R], t1i[R], p0[R], p1[R], sr[R], si[R];
        mask live[R];
        for (int r = 0; r < R; ++r) {
            const reg x = V::load(zr + g + r * V::W), y = V::load(zi + g + r * V::W);
            const reg q = V::set1(-0.25);
            wr[r] = V::mul(V::mul_sub(x, x, V::mul(y, y)), q);
            wi[r] = V::mul(V::add(V::mul(x, y), V::mul(y, x)), q);
            t0r[r] = sr[r] = p0[r] = one;
            t0i[r] = t1i[r] = si[r] = V::zero();
            t1r[r] = V::set1(0.5);
            p1[r] = V::set1(0.25);
            live[r] = V::less(none, one);
        }
        for (int m = 1; m <= 79; ++m) {
            const double rm = 1.0 / m;
            const reg a0 = V::set1(rm * rm), a1 = V::set1((1.0 / (m + 1)) * rm);
            bool any = false;
            for (int r = 0; r < R; ++r) {
                const reg x0r = V::mul(wr[r], a0), x0i = V::mul(wi[r], a0);
                const reg x1r = V::mul(wr[r], a1), x1i = V::mul(wi[r], a1);
                const reg n0r = V::mul_sub(x0r, t0r[r], V::mul(t0i[r], x0i));
                const reg n0i = V::mul_add(x0i, t0r[r], V::mul(t0i[r], x0r));
                const reg n1r = V::mul_sub(x1r, t1r[r], V::mul(t1i[r], x1i));
                const reg n1i = V::mul_add(x1i, t1r[r], V::mul(t1i[r], x1r));
                const reg on = V::select(live[r], one, none);
                sr[r] = V::mul_add(on, n0r, sr[r]);
                si[r] = V::mul_add(on, n0i, si[r]);
                // A finished lane keeps its last terms (see pq_lanes).
                t0r[r] = V::select(live[r], n0r, t0r[r]);
                t0i[r] = V::select(live[r], n0i, t0i[r]);
                t1r[r] = V::select(live[r], n1r, t1r[r]);
                t1i[r] = V::select(live[r], n1i, t1i[r]);
                const reg m0 = V::mul_add(n0r, n0r, V::mul(n0i, n0i));
                const reg m1 = V::mul_add(n1r, n1r, V::mul(n1i, n1i));
                p0[r] = V::max(m0, p0[r]);
                p1[r] = V::max(m1, p1[r]);
                live[r] = V::but_not(live[r], V::both(V::less_eq(m0, V::mul(quiet, p0[r])),
                                                      V::less_eq(m1, V::mul(quiet, p1[r]))));
                any = any || V::any(live[r]);
            }
            if (!any) break;
        }
        for (int r = 0; r < R; ++r) {
            V::store(b0r + g + r * V::W, sr[r]);
            V::store(b0i + g + r * V::W, si[r]);
        }
    }
}

// Miller's recurrence (see miller_lanes) for groups of G lanes from lane `from`,
// held in registers: f_1 into (jr, ji), the sums 2 (f_2 + f_4 + ...) into (sr, si).
template <class V, int G>
inline void miller_groups(const long long* start, const double* ir, const double* ii, int from,
                          int np, double* jr, double* ji, double* sr, double* si) {
    using reg = typename V::reg;
    constexpr int R = G / V::W;
    static_assert(G % V::W == 0, "a group fills whole registers");
    alignas(64) double seed[G];
    const reg two = V::set1(2.0);
    for (int g = from; g < np; g += G) {
        long long top = 0, low = start[g];
        for (int q = 0; q < G; ++q) {
            top = start[g + q] > top ? start[g + q] : top;
            low = start[g + q] < low ? start[g + q] : low;
        }
        // f_n and f_(n+1), and the sums 2 (f_2 + f_4 + ...)
        reg fr[R], fi[R], pr[R], pi[R], s_r[R], s_i[R];
        for (int r = 0; r < R; ++r) fr[r] = fi[r] = pr[r] = pi[r] = s_r[r] = s_i[r] = V::zero();
        for (long long n = top; n >= 1; --n) {
            bool starts = false;
            if (n >= low)
                for (int q = 0; q < G; ++q) {
                    const bool here = start[g + q] == n;
                    seed[q] = here ? 1e-280 : 0.0;
                    starts = starts || here;
                }
            const reg dn = V::set1(static_cast<double>(n));
            for (int r = 0; r < R; ++r) {
                if (starts) fr[r] = V::add(fr[r], V::load(seed + r * V::W));
                if (n % 2 == 0) {
                    s_r[r] = V::mul_add(two, fr[r], s_r[r]);
                    s_i[r] = V::mul_add(two, fi[r], s_i[r]);
                }
                const reg ar = V::mul(dn, V::load(ir + g + r * V::W));
                const reg ai = V::mul(dn, V::load(ii + g + r * V::W));
                const reg mr = V::sub(V::neg_mul_add(ai, fi[r], V::mul(ar, fr[r])), pr[r]);
                const reg mi = V::sub(V::mul_add(ai, fr[r], V::mul(ar, fi[r])), pi[r]);
                pr[r] = fr[r];
                pi[r] = fi[r];
                fr[r] = mr;
                fi[r] = mi;
            }
        }
        for (int r = 0; r < R; ++r) {
            V::store(jr + g + r * V::W, fr[r]);
            V::store(ji + g + r * V::W, fi[r]);
            V::store(sr + g + r * V::W, s_r[r]);
            V::store(si + g + r * V::W, s_i[r]);
        }
    }
}

// Miller's backward recurrence where 64 <= |z|^2 < 625, from each lane's own start
// 2 trunc(16 + 0.75 |z|), normalised by J0 + 2(J2 + J4 + ...) = 1. A lane waits at
// zero, which the recurrence keeps, until its start, where it takes 1e-280. For
// |z| >= 8 its values then grow by less than a factor 18 a step over at most 68
// steps: far from overflow, so no lane needs the scalar code's rescaling.
template <class V>
inline void miller_lanes(const double* zr, const double* zi, int np, double* b0r, double* b0i) {
    using reg = typename V::reg;
    constexpr int L = QN_LANES;
    alignas(64) double ir[L], ii[L], sr[L], si[L], jr[L], ji[L];
    long long start[L];
    for (int j = 0; j < np; ++j) {
        const double az = __builtin_sqrt(zr[j] * zr[j] + zi[j] * zi[j]);
        start[j] = 2 * static_cast<long long>(__builtin_trunc(16.0 + 0.75 * az));
        const double inv = 1.0 / (zr[j] * zr[j] + zi[j] * zi[j]);
        ir[j] = 2.0 * zr[j] * inv;
        ii[j] = -2.0 * zi[j] * inv;
    }
    const int full = group_end(np);
    miller_groups<V, QN_LANE_GROUP>(start, ir, ii, 0, full, jr, ji, sr, si);
    miller_groups<V, V::W>(start, ir, ii, full, np, jr, ji, sr, si);
    // The sums may sit anywhere in 1e-280 .. 1e250: bring them to 1 first; then the
    // quotient as lane_divide forms it.
    const reg one = V::set1(1.0);
    for (int j = 0; j < np; j += V::W) {
        const reg xr = V::load(jr + j), xi = V::load(ji + j);
        const reg dr0 = V::add(xr, V::load(sr + j)), di0 = V::add(xi, V::load(si + j));
        const reg unit = V::div(one, V::max(V::abs(dr0), V::abs(di0)));
        const reg dr = V::mul(dr0, unit), di = V::mul(di0, unit);
        const reg ur = V::mul(unit, xr), ui = V::mul(unit, xi);
        const reg inv = V::div(one, V::mul_add(di, di, V::mul(dr, dr)));
        const reg q0r = V::mul(V::mul_add(di, ui, V::mul(ur, dr)), inv);
        const reg q0i = V::mul(V::neg_mul_add(di, ur, V::mul(ui, dr)), inv);
        const reg er = V::sub(ur, V::neg_mul_add(di, q0i, V::mul(q0r, dr)));
        const reg ei = V::sub(ui, V::mul_add(dr, q0i, V::mul(q0r, di)));
        V::store(b0r + j, V::mul_add(inv, V::mul_add(dr, er, V::mul(ei, di)), q0r));
        V::store(b0i + j, V::mul_add(V::neg_mul_add(di, er, V::mul(ei, dr)), inv, q0i));
    }
}

// J0 = sqrt(1/(pi z)) ((P + Q) cos z + (P - Q) sin z) for every lane (iz = 1/z).
template <class V>
inline void hankel_asymptotic_lanes(const double* xr, const double* xi, const double* izr,
                                    const double* izi, int np, double* br, double* bi) {
    constexpr int L = QN_LANES;
    alignas(64) double p0r[L], p0i[L], q0r[L], q0i[L], ey[L], sx[L], cx[L];
    const int full = group_end(np);
    pq_lanes<V, QN_LANE_GROUP>(izr, izi, 0, full, 0.0, p0r, p0i, q0r, q0i);
    pq_lanes<V, V::W>(izr, izi, full, np, 0.0, p0r, p0i, q0r, q0i);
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
        const int np = (c + V::W - 1) / V::W * V::W;
        for (int q = 0; q < np; ++q) {
            const int j = lanes[g][q < c ? q : 0];
            xr[q] = xr_in[j];
            xi[q] = xi_in[j];
        }
        if (g == SERIES) {
            const int full = group_end(np);
            series_lanes<V, QN_LANE_GROUP>(xr, xi, 0, full, br, bi);
            series_lanes<V, V::W>(xr, xi, full, np, br, bi);
        } else if (g == MILLER) {
            miller_lanes<V>(xr, xi, np, br, bi);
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
