// Window route: nearly equal media whose saddle lies between or beside their close
// branch points, where no steepest-descent path can be traced past them and the joined
// cut's improper side grows too far. J0 = (H1 + H2)/2 makes the integral half of the H2
// half over the whole real axis; only its left part is moved, onto the vertical down from
// lam_a left of the saddle, where the exponent falls (the Hankel halves' pieces further
// left cancel on the imaginary axis), and its far right part onto the vertical down from
// lam_b right of both branch points. Between them the real axis is kept: a window over
// the saddle and both branch points, where the integrand stays near its size at the
// saddle and cancels little. Every lam is held as its offset from k_p, so that g keeps
// its digits next to the branch points, and the phase exp(-i k_p rho) is rounded once.
// Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>

#include "_branch_cut_inline.h"
#include "_contour_engine_inline.h"
#include "_hankel_inline.h"
#include "_point_evaluator_inline.h"

namespace qn_window {

using cd = std::complex<double>;
using qn_branch::principal_sqrt;

// The left vertical starts where the exponent falls down it at this share of H2's rate.
constexpr double QN_WINDOW_SHARE = 0.25;
// Panel edges of a vertical in s rho; its end is checked to lie QN_WINDOW_NEGLIGIBLE
// nepers below its start.
constexpr int QN_WINDOW_VERTICAL_PANELS = 10;
constexpr double QN_WINDOW_VERTICAL_EDGES[QN_WINDOW_VERTICAL_PANELS + 1] = {
    0.0, 0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 64.0, 128.0, 192.0};
constexpr double QN_WINDOW_NEGLIGIBLE = 40.0;
// A window panel per this much swing of the phase (radians, about a turn and a quarter;
// 16 Gauss points resolve it, the adaptive rule splits what they do not).
constexpr double QN_WINDOW_PANEL_SWING = 2.5 * qn_contour::QN_PI;
// Most panels of the window: its phase swing sets its cost.
constexpr int QN_WINDOW_MAX_PANELS = 20000;
// The window starts at most this far (relative to k_p) left of k_p: further left its values
// would cancel by more than the branch points' neighbourhood does (height/rho up to 0.1).
constexpr double QN_WINDOW_REACH = 0.01;

// The window of one pair: its verticals' offsets from k_p, its pieces between the marks
// (the verticals and the branch points' real parts), each with its panel count.
struct WindowPath {
    double k_p = 0.0;
    cd k_m;
    double rho = 0.0, z = 0.0, zp = 0.0;
    double a = 0.0, b = 0.0;
    int n_pieces = 0;
    double lo[3] = {}, hi[3] = {};
    int panels[3] = {};
    cd phase;
    bool usable = false;
};

// g_p and g_m at lam = k_p + d, from offsets to both branch points.
inline void window_gammas(const WindowPath& p, const cd& d, cd& g_p, cd& g_m) {
    const cd j(0.0, 1.0);
    const cd dm = d + (p.k_p - p.k_m);
    g_p = principal_sqrt(-j * d) * principal_sqrt(j * (d + 2.0 * p.k_p));
    g_m = principal_sqrt(-j * dm) * principal_sqrt(j * (dm + 2.0 * p.k_m));
}

// -i (lam - k_p) rho - g_p z + g_m zp: the exponent less its phase at k_p.
inline cd window_exponent(const WindowPath& p, const cd& d, const cd& g_p, const cd& g_m) {
    return cd(0.0, -1.0) * (d * p.rho) - g_p * p.z + g_m * p.zp;
}

// Half the H2 half's integrand at offset d, times d lam along the path (dd).
inline void window_six(const WindowPath& p, const cd& d, const cd& dd, cd* out) {
#ifdef QN_COUNT_KERNEL_CALLS
    ++qn680::kernel_calls;
#endif
    cd g_p, g_m, te, tm;
    window_gammas(p, d, g_p, g_m);
    const cd lam = p.k_p + d;
    qn680::unit_factors(lam, g_p, g_m, cd(p.k_p * p.k_p, 0.0), p.k_m * p.k_m, false, te, tm);
    const cd fac = (0.5 * p.phase) * qn_hankel::cyl_hankel_2e(0.0, lam * p.rho) *
                   std::exp(window_exponent(p, d, g_p, g_m)) * dd;
    qn680::six_components(te * fac, tm * fac, g_p, g_m, out);
}

// How fast the exponent falls down the vertical from the real offset x, per unit s.
inline double window_fall(const WindowPath& p, double x) {
    cd g_p, g_m;
    window_gammas(p, cd(x, 0.0), g_p, g_m);
    return p.rho - (cd(0.0, 1.0) * (p.k_p + x) * (p.z / g_p - p.zp / g_m)).real();
}

// The layout of one pair: lam_a left of the saddle and both branch points, where the
// exponent falls down the vertical at QN_WINDOW_SHARE of H2's rate, lam_b right of them
// where the heights' phase turns no faster than H2 falls, both verticals falling off,
// lam_a within QN_WINDOW_REACH of k_p, at most QN_WINDOW_MAX_PANELS panels. Not usable
// otherwise. Which pairs take it (close
// branch points, no TM pole on the way) the caller decides.
inline void window_path(double k_p, const cd& k_m, double rho, double z, double zp,
                        WindowPath& p) {
    p = WindowPath{};
    if (!(k_p > 0.0 && k_m.real() > 0.0 && k_m.imag() <= 0.0 && rho > 0.0 && z - zp > 0.0 &&
          std::isfinite(k_p) && std::isfinite(k_m.real()) && std::isfinite(k_m.imag()) &&
          std::isfinite(rho) && std::isfinite(z - zp)))
        return;
    p.k_p = k_p;
    p.k_m = k_m;
    p.rho = rho;
    p.z = z;
    p.zp = zp;
    p.phase = std::exp(cd(0.0, -k_p * rho));
    const double gap = (k_m - k_p).real();
    const double left_bp = std::min(0.0, gap), right_bp = std::max(0.0, gap);
    // lam_a by bisection on the fall, which slows towards the branch points.
    double lo = -std::min(k_p, k_m.real()), hi = left_bp;
    if (!(window_fall(p, lo) > QN_WINDOW_SHARE * rho)) return;
    for (int it = 0; it < 200; ++it) {
        const double mid = 0.5 * (lo + hi);
        if (window_fall(p, mid) > QN_WINDOW_SHARE * rho) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    p.a = lo;
    if (!(p.a >= -QN_WINDOW_REACH * k_p)) return;
    const double h = (z - zp) / rho;
    p.b = right_bp + std::max(0.5 * h * h / k_p, 8.0 / rho);
    double marks[4] = {p.a, left_bp, right_bp, p.b};
    std::sort(marks, marks + 4);
    int total = 0;
    for (int i = 0; i < 3; ++i) {
        if (!(marks[i + 1] > marks[i])) continue;
        cd gp0, gm0, gp1, gm1;
        window_gammas(p, cd(marks[i], 0.0), gp0, gm0);
        window_gammas(p, cd(marks[i + 1], 0.0), gp1, gm1);
        const double swing = rho * (marks[i + 1] - marks[i]) +
                             std::fabs(z) * std::max(std::abs(gp0), std::abs(gp1)) +
                             std::fabs(zp) * std::max(std::abs(gm0), std::abs(gm1));
        const double n = std::ceil(swing / QN_WINDOW_PANEL_SWING) + 2.0;
        if (!(n <= QN_WINDOW_MAX_PANELS)) return;
        p.lo[p.n_pieces] = marks[i];
        p.hi[p.n_pieces] = marks[i + 1];
        p.panels[p.n_pieces++] = static_cast<int>(n);
        total += static_cast<int>(n);
    }
    if (total > QN_WINDOW_MAX_PANELS) return;
    // Both verticals fall off by their last edge.
    const double s_end = QN_WINDOW_VERTICAL_EDGES[QN_WINDOW_VERTICAL_PANELS] / rho;
    for (double x : {p.a, p.b}) {
        cd g_p, g_m;
        window_gammas(p, cd(x, 0.0), g_p, g_m);
        const double e0 = window_exponent(p, cd(x, 0.0), g_p, g_m).real();
        const cd d_end(x, -s_end);
        window_gammas(p, d_end, g_p, g_m);
        const double e1 =
            window_exponent(p, d_end, g_p, g_m).real() +
            std::log(std::abs(qn_hankel::cyl_hankel_2e(0.0, (k_p + d_end) * rho)) + 1e-300);
        if (!(e1 <= e0 - QN_WINDOW_NEGLIGIBLE)) return;
    }
    p.usable = true;
}

// Up the left vertical (sign +1: d lam = i ds from its end) or down the right one (-1).
struct VerticalIntegrand {
    const WindowPath& p;
    double x, sign;
    void operator()(double s, cd* out) const {
        window_six(p, cd(x, -s), cd(0.0, sign), out);
    }
};

// A piece [lo, hi] of the window in tau: lam - k_p = lo + (hi - lo) sin^2(pi tau / 2),
// so that square-root ends become smooth; each node's offset from its nearer end, where
// a branch point may lie.
struct WindowIntegrand {
    const WindowPath& p;
    double lo, hi;
    void operator()(double tau, cd* out) const {
        const double width = hi - lo, h = 0.5 * qn_contour::QN_PI;
        double d;
        if (tau < 0.5) {
            const double s = std::sin(h * tau);
            d = lo + width * (s * s);
        } else {
            const double s = std::sin(h * (1.0 - tau));
            d = hi - width * (s * s);
        }
        window_six(p, cd(d, 0.0), cd(h * width * std::sin(qn_contour::QN_PI * tau), 0.0), out);
    }
};

// The six integrals of one pair along the window and its two verticals; each panel
// adaptive to rtol, the error of panels that ran out of depth added to *unmet.
inline void six_point_window(const WindowPath& p, double rtol, int depth, const double* gx,
                             const double* gw, int ng, cd* out, double* unmet = nullptr) {
    for (int c = 0; c < 6; ++c) out[c] = 0.0;
    cd part[6];
    const double sides[2][2] = {{p.a, 1.0}, {p.b, -1.0}};
    for (const auto& side : sides) {
        const VerticalIntegrand g{p, side[0], side[1]};
        for (int i = 0; i < QN_WINDOW_VERTICAL_PANELS; ++i) {
            qn_contour::adaptive_segment<6>(g, QN_WINDOW_VERTICAL_EDGES[i] / p.rho,
                                            QN_WINDOW_VERTICAL_EDGES[i + 1] / p.rho, rtol, depth,
                                            gx, gw, ng, nullptr, 0.0, part, unmet);
            for (int c = 0; c < 6; ++c) out[c] += part[c];
        }
    }
    for (int k = 0; k < p.n_pieces; ++k) {
        const WindowIntegrand g{p, p.lo[k], p.hi[k]};
        const int n = p.panels[k];
        for (int i = 0; i < n; ++i) {
            qn_contour::adaptive_segment<6>(g, double(i) / n, double(i + 1) / n, rtol, depth, gx,
                                            gw, ng, nullptr, 0.0, part, unmet);
            for (int c = 0; c < 6; ++c) out[c] += part[c];
        }
    }
}

}  // namespace qn_window
