// Saddle route: J0 = (H1 + H2)/2 turns the integral into half of one of the
// kernel times H2(lam rho) over the whole real axis (below the origin), which is
// deformed onto the steepest-descent path of the exponent
// -i lam rho - g_p z + g_m zp through its saddle point. Along that path the
// integrand is exp(-u^2) times a slowly varying amplitude: nothing cancels, and
// the rule is the same at every height and distance. The path is traced in the
// upper medium's angle (lam = k_p sin a, g_p = i k_p cos a), which takes that
// medium's branch point in its stride; the lower medium's g keeps its principal
// branch, and a path that would cross its cut is not used. A TM pole between the
// real axis and the path is passed by its residue. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>

#include "_branch_cut_inline.h"
#include "_contour_engine_inline.h"
#include "_hankel_inline.h"
#include "_point_evaluator_inline.h"

namespace qn_saddle {

using cd = std::complex<double>;
using qn_branch::gamma_cut;

// exp(-u^2) at the ends of the two arms: 1.6e-28.
constexpr double QN_SADDLE_SPAN = 8.0;
// Spacing in u of the traced path from which every node's Newton solve starts.
constexpr double QN_SADDLE_STEP = 0.125;
constexpr int QN_SADDLE_TRACK = 64;  // SPAN / STEP points per arm
constexpr int QN_SADDLE_NEWTON = 40;
// Tracing beyond the quadrature's reach, for the checks only: at most this change
// of the angle per step, and this many steps.
constexpr double QN_SADDLE_REACH_ANGLE = 0.05;
constexpr int QN_SADDLE_REACH_STEPS = 2000;
// Below this many wavelengths between the points (k R) the route is not taken.
constexpr double QN_SADDLE_MIN_K_R = 30.0;
// Panel edges of each arm in u; the adaptive rule refines them.
constexpr int QN_SADDLE_PANELS = 8;
constexpr double QN_SADDLE_EDGES[QN_SADDLE_PANELS + 1] = {0.0, 0.5, 1.0, 1.5, 2.0,
                                                          3.0, 4.0, 5.5, 8.0};

struct Pair {
    double k_p;
    cd k_m;
    double rho, z, zp;
};

// The saddle's angle and its lam, g_p, g_m.
struct Saddle {
    cd alpha, lam, g_p, g_m;
};

// lam, g_p, g_m at an angle, the exponent's rise above the saddle and its slope.
struct Rise {
    cd lam, g_p, g_m, rise, slope;
};

// Both the rise and its slope are formed from differences to the saddle's values,
// each accurate to rounding relative to itself: near the saddle the rise is small
// against the exponent (which grows with k R), and the path keeps its accuracy.
inline Rise rise_at(const cd& alpha, const Saddle& s, const Pair& q) {
    const cd half_w = 0.5 * (alpha - s.alpha), mean = 0.5 * (alpha + s.alpha);
    const cd sin_w = std::sin(half_w);
    const cd d_lam = (2.0 * q.k_p) * std::cos(mean) * sin_w;
    const cd d_gp = cd(0.0, -2.0 * q.k_p) * std::sin(mean) * sin_w;
    Rise r;
    r.lam = s.lam + d_lam;
    r.g_p = s.g_p + d_gp;
    r.g_m = gamma_cut(r.lam, q.k_m);
    const cd d_gm = d_lam * (r.lam + s.lam) / (r.g_m + s.g_m);
    const cd j(0.0, 1.0);
    r.rise = -j * q.rho * d_lam - q.z * d_gp + q.zp * d_gm;
    const cd d_ratio =
        (s.g_m * (d_lam * r.g_p + s.lam * d_gp) - s.lam * s.g_p * d_gm) / (r.g_m * s.g_m);
    r.slope = -q.rho * d_gp + j * q.z * d_lam - j * q.zp * d_ratio;
    return r;
}

// Newton on rise(alpha) = -u^2 from alpha; false if it does not settle.
inline bool solve(cd& alpha, double u, const Saddle& s, const Pair& q) {
    for (int it = 0; it < QN_SADDLE_NEWTON; ++it) {
        const Rise r = rise_at(alpha, s, q);
        const cd step = (r.rise + u * u) / r.slope;
        alpha -= step;
        if (!(std::abs(step) > 1e-14 * (1.0 + std::abs(alpha)))) return std::isfinite(alpha.real());
    }
    return false;
}

// The exponent and its first two derivatives in alpha, for the saddle's Newton.
inline void exponent_at(const cd& alpha, const Pair& q, cd& lam, cd& g_p, cd& g_m, cd& e, cd& e1,
                        cd& e2) {
    const cd j(0.0, 1.0);
    lam = q.k_p * std::sin(alpha);
    g_p = j * q.k_p * std::cos(alpha);
    g_m = gamma_cut(lam, q.k_m);
    e = -j * q.rho * lam - g_p * q.z + g_m * q.zp;
    e1 = -q.rho * g_p + j * lam * q.z - j * q.zp * lam * g_p / g_m;
    const cd lg = lam * g_p;
    e2 = j * q.rho * lam + q.z * g_p -
         q.zp * ((g_p * g_p + lam * lam) / g_m - lg * lg / (g_m * g_m * g_m));
}

// Even-odd crossings of the horizontal ray from p to the right with segment a-b.
inline int crossings(const cd& p, const cd& a, const cd& b) {
    if ((a.imag() > p.imag()) == (b.imag() > p.imag())) return 0;
    const double x = a.real() + (p.imag() - a.imag()) * (b.real() - a.real()) / (b.imag() - a.imag());
    return p.real() < x ? 1 : 0;
}

// The traced path of one pair and what its checks found.
struct SaddlePath {
    Pair q;
    Saddle s;
    cd e_s;                                // exponent at the saddle
    cd alpha[2 * QN_SADDLE_TRACK + 1];     // angle at u = STEP * (i - TRACK)
    cd slope[2 * QN_SADDLE_TRACK + 1];     // d alpha / du there
    bool has_pole = false;
    cd pole;
    double pole_sign = 0.0;                // -1 below the real axis, +1 above
    bool usable = false;
};

// Accumulates the checks over consecutive points of the whole traced path.
struct PathChecks {
    cd pole_candidate, upper_branch;
    int pole_cross = 0, branch_cross = 0;
    bool ok = true;
    bool started = false;
    cd last_lam, last_gm;
    void add(const cd& lam, const cd& g_m) {
        // The path stays off the negative real axis (the H2 cut).
        if (lam.real() < 0.0 && lam.imag() >= 0.0) ok = false;
        if (started) {
            // The lower medium's g must not jump (cross its cut) along the path.
            if (!(std::abs(g_m - last_gm) < std::abs(g_m + last_gm))) ok = false;
            pole_cross += crossings(pole_candidate, last_lam, lam);
            branch_cross += crossings(upper_branch, last_lam, lam);
        }
        started = true;
        last_lam = lam;
        last_gm = g_m;
    }
    void segment(const cd& a, const cd& b) {
        pole_cross += crossings(pole_candidate, a, b);
        branch_cross += crossings(upper_branch, a, b);
    }
};

// The path beyond the quadrature's reach from (u, alpha) on, until lam is well
// beyond both branch points where both g are proper, as at the ends of the real
// axis; false if it does not get there. Feeds every point to the checks.
inline bool reach_end(cd alpha, cd slope, double u, double direction, const SaddlePath& p,
                      PathChecks& checks, cd& end_lam) {
    const double reach = 4.0 * std::max(p.q.k_p, std::abs(p.q.k_m));
    for (int i = 0; i < QN_SADDLE_REACH_STEPS; ++i) {
        const double step =
            direction * std::min(QN_SADDLE_REACH_ANGLE / std::max(std::abs(slope), 1e-300),
                                 0.5 * std::fabs(u) + 1.0);
        cd a = alpha + slope * step;
        if (!solve(a, u + step, p.s, p.q)) return false;
        alpha = a;
        u += step;
        const Rise r = rise_at(alpha, p.s, p.q);
        slope = -2.0 * u / r.slope;
        checks.add(r.lam, r.g_m);
        if (std::abs(r.lam) > reach && r.g_p.real() > 0.0 && r.g_m.real() > 0.0) {
            end_lam = r.lam;
            return true;
        }
    }
    return false;
}

// The TM pole on the principal sheets, if it is one there.
inline bool tm_pole(const Pair& q, cd& l0) {
    const cd kp2 = q.k_p * q.k_p, km2 = q.k_m * q.k_m;
    if (kp2 + km2 == 0.0) return false;
    l0 = std::sqrt(kp2 * km2 / (kp2 + km2));
    if (l0.real() < 0.0) l0 = -l0;
    const cd gp = gamma_cut(l0, cd(q.k_p, 0.0)), gm = gamma_cut(l0, q.k_m);
    return std::abs(kp2 * gm + km2 * gp) <= 1e-6 * (std::abs(kp2 * gm) + std::abs(km2 * gp));
}

// Saddle, traced path and checks of one pair. Not usable where the saddle is not
// found, the path crosses the lower medium's cut or the H2 cut, does not reach
// proper ground on both sides, or passes a pole where the sheets are ambiguous.
inline void saddle_path(double k_p, const cd& k_m, double rho, double z, double zp,
                        SaddlePath& p) {
    p.usable = false;
    p.has_pole = false;
    p.q = Pair{k_p, k_m, rho, z, zp};
    if (!(k_p > 0.0 && rho > 0.0 && k_m.imag() <= 0.0 && k_m.real() > 0.0 &&
          std::isfinite(k_p) && std::isfinite(k_m.real()) && std::isfinite(k_m.imag()) &&
          std::isfinite(rho) && std::isfinite(z) && std::isfinite(zp)))
        return;
    cd alpha(std::atan2(rho, z - zp), 0.0), lam, g_p, g_m, e, e1, e2;
    bool found = false;
    for (int it = 0; it < QN_SADDLE_NEWTON && !found; ++it) {
        exponent_at(alpha, p.q, lam, g_p, g_m, e, e1, e2);
        cd step = e1 / e2;
        if (std::abs(step) > 0.5) step *= 0.5 / std::abs(step);
        alpha -= step;
        found = std::abs(step) <= 1e-13 * (1.0 + std::abs(alpha));
    }
    if (!found) return;
    exponent_at(alpha, p.q, lam, g_p, g_m, e, e1, e2);
    if (!(std::isfinite(e.real()) && std::isfinite(e.imag()) && std::isfinite(std::abs(e2))))
        return;
    p.s = Saddle{alpha, lam, g_p, g_m};
    p.e_s = e;
    cd c = std::sqrt(-2.0 / e2);
    if ((c * (k_p * std::cos(alpha))).real() < 0.0) c = -c;

    const int n = QN_SADDLE_TRACK;
    p.alpha[n] = alpha;
    p.slope[n] = c;
    for (int direction = 1; direction >= -1; direction -= 2) {
        cd a = alpha, da = c;
        for (int j = 1; j <= n; ++j) {
            const int i = n + direction * j;
            const double u = QN_SADDLE_STEP * (i - n);
            a = a + da * (direction * QN_SADDLE_STEP);
            if (!solve(a, u, p.s, p.q)) return;
            da = -2.0 * u / rise_at(a, p.s, p.q).slope;
            p.alpha[i] = a;
            p.slope[i] = da;
        }
    }
    cd l0;
    const bool pole_there = tm_pole(p.q, l0);
    PathChecks left, checks;
    left.pole_candidate = checks.pole_candidate = pole_there ? l0 : cd(0.0, 0.0);
    left.upper_branch = checks.upper_branch = cd(k_p, -1e-300);
    // The whole path: each arm's continuation beyond the track, joined to it.
    cd left_end, right_end;
    const Rise first = rise_at(p.alpha[0], p.s, p.q);
    left.add(first.lam, first.g_m);
    if (!reach_end(p.alpha[0], p.slope[0], -QN_SADDLE_SPAN, -1.0, p, left, left_end)) return;
    for (int i = 0; i <= 2 * n; ++i) {
        const Rise r = rise_at(p.alpha[i], p.s, p.q);
        checks.add(r.lam, r.g_m);
    }
    if (!reach_end(p.alpha[2 * n], p.slope[2 * n], QN_SADDLE_SPAN, 1.0, p, checks, right_end))
        return;
    checks.ok = checks.ok && left.ok;
    checks.pole_cross += left.pole_cross;
    checks.branch_cross += left.branch_cross;
    if (!checks.ok) return;
    if (!(left_end.real() < 0.0 && 0.0 < right_end.real())) return;
    // Close the region: from the right end up to the real axis, back along it, and
    // down to the left end.
    const cd right_foot(right_end.real(), 0.0), left_foot(left_end.real(), 0.0);
    checks.segment(right_end, right_foot);
    checks.segment(right_foot, left_foot);
    checks.segment(left_foot, left_end);
    if (pole_there && checks.pole_cross % 2 == 1) {
        // On the region's sheets g are principal unless it holds the upper branch point.
        if (checks.branch_cross % 2 == 1) return;
        p.has_pole = true;
        p.pole = l0;
        p.pole_sign = l0.imag() < 0.0 ? -1.0 : 1.0;
    }
    p.usable = true;
}

// Whether a pair is far enough apart in wavelengths for the route to pay.
inline bool saddle_worth(double k_p, const cd& k_m, double rho, double z, double zp) {
    const double kk = std::max(k_p, std::abs(k_m));
    return kk * std::hypot(rho, z - zp) >= QN_SADDLE_MIN_K_R;
}

// Half the H2 half's integrand along the path at abscissa u: the height factor
// and H2's phase are the exact exp(e_s - u^2), so no node rounds a large phase.
struct SaddleIntegrand {
    const SaddlePath& p;
    void operator()(double u, cd* out) const {
#ifdef QN_COUNT_KERNEL_CALLS
        ++qn680::kernel_calls;
#endif
        int i = static_cast<int>(std::lround(u / QN_SADDLE_STEP)) + QN_SADDLE_TRACK;
        i = std::min(std::max(i, 0), 2 * QN_SADDLE_TRACK);
        cd alpha = p.alpha[i] + p.slope[i] * (u - QN_SADDLE_STEP * (i - QN_SADDLE_TRACK));
        solve(alpha, u, p.s, p.q);
        const Rise r = rise_at(alpha, p.s, p.q);
        const cd dlam = (cd(0.0, -1.0) * r.g_p) * (-2.0 * u / r.slope);
        cd te, tm;
        qn680::unit_factors(r.lam, r.g_p, r.g_m, cd(p.q.k_p * p.q.k_p, 0.0), p.q.k_m * p.q.k_m,
                            false, te, tm);
        const cd fac = (0.5 * std::exp(p.e_s - u * u)) *
                       qn_hankel::cyl_hankel_2e(0.0, r.lam * p.q.rho) * dlam;
        qn680::six_components(te * fac, tm * fac, r.g_p, r.g_m, out);
    }
};

// The six integrals of one pair along its path, each panel adaptive to rtol; the
// error of panels that ran out of depth is added to *unmet.
inline void six_point_saddle(const SaddlePath& p, double rtol, int depth, const double* gx,
                             const double* gw, int ng, cd* out, double* unmet = nullptr) {
    for (int c = 0; c < 6; ++c) out[c] = 0.0;
    const SaddleIntegrand g{p};
    cd part[6];
    for (int arm = -1; arm <= 1; arm += 2) {
        for (int i = 0; i < QN_SADDLE_PANELS; ++i) {
            const double a = arm * QN_SADDLE_EDGES[i], b = arm * QN_SADDLE_EDGES[i + 1];
            qn_contour::adaptive_segment<6>(g, std::min(a, b), std::max(a, b), rtol, depth, gx,
                                            gw, ng, nullptr, 0.0, part, unmet);
            for (int c = 0; c < 6; ++c) out[c] += part[c];
        }
    }
    if (p.has_pole) {
        const Pair& q = p.q;
        const cd gp = gamma_cut(p.pole, cd(q.k_p, 0.0)), gm = gamma_cut(p.pole, q.k_m);
        cd te, tm, r[6];
        qn680::unit_factors(p.pole, gp, gm, cd(q.k_p * q.k_p, 0.0), q.k_m * q.k_m, true, te, tm);
        const cd e = std::exp(gm * q.zp - gp * q.z);
        qn680::six_components(te * e, tm * e, gp, gm, r);
        const cd w = cd(0.0, p.pole_sign * qn_contour::QN_PI) *
                     qn_hankel::cyl_hankel_2(0.0, p.pole * q.rho);
        for (int c = 0; c < 6; ++c) out[c] += r[c] * w;
    }
}

}  // namespace qn_saddle
