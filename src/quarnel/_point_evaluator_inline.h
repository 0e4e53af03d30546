// Point evaluator: the six-component spectral kernel, the rotated-ray tail and
// the adaptive assembly of one (rho, z, zp) point. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "_branch_cut_inline.h"
#include "_contour_engine_inline.h"
#include "_hankel_inline.h"

namespace qn680 {

using cd = std::complex<double>;

#ifdef QN_COUNT_KERNEL_CALLS
// Cost accounting for the test-support module only; the product never counts.
inline thread_local long kernel_calls = 0;
#endif

// The six components from the TE factor u, the TM factor v and the two
// vertical wavenumbers; every route to the kernel ends here.
inline void six_components(const cd& u, const cd& v, const cd& g_p, const cd& g_m, cd* out) {
    const cd w = (g_p - g_m) * v;
    out[0] = u;
    out[1] = v;
    out[2] = w;
    out[3] = (-g_p) * w;
    out[4] = -(g_p * g_m) * v;
    out[5] = g_m * w;
}

// The kernel's two factors without the height factor: u = 2 lam/(g_p + g_m)
// and v = 2 lam/(kp2 g_m + km2 g_p). With residue, v is the residue factor
// at a zero of its denominator (2 lam over the derivative) and u, which has no
// pole there, contributes nothing.
inline void unit_factors(const cd& lam, const cd& g_p, const cd& g_m, const cd& kp2,
                         const cd& km2, bool residue, cd& u, cd& v) {
    if (residue) {
        u = 0.0;
        v = (2.0 * lam) / (lam * (kp2 / g_m + km2 / g_p));
    } else {
        u = (2.0 * lam) / (g_p + g_m);
        v = (2.0 * lam) / (kp2 * g_m + km2 * g_p);
    }
}

// The six-component kernel of one height pair. z enters only through
// exp(-g_p z) and zp only through exp(g_m zp), so components 3 and 5 are the
// z and zp derivatives of component 2, and 4 the mixed one of component 1.
struct CoreSix {
    double z = 0.0;
    double zp = 0.0;
    cd k_p{0.0, 0.0};
    cd k_m{0.0, 0.0};
    cd kp2{0.0, 0.0};
    cd km2{0.0, 0.0};

    void operator()(const cd& lam, cd* out) const {
#ifdef QN_COUNT_KERNEL_CALLS
        ++kernel_calls;
#endif
        const cd g_p = qn_branch::gamma_cut(lam, k_p);
        const cd g_m = qn_branch::gamma_cut(lam, k_m);
        const cd e = 2.0 * std::exp(g_m * zp - g_p * z) * lam;
        six_components(e / (g_p + g_m), e / (kp2 * g_m + km2 * g_p), g_p, g_m, out);
    }
};

// The kernel of one height pair between media k_p (real) and k_m.
inline CoreSix core_six(double k_p, const cd& k_m, double z, double zp) {
    CoreSix core;
    core.z = z;
    core.zp = zp;
    core.k_p = cd(k_p, 0.0);
    core.k_m = k_m;
    core.kp2 = core.k_p * core.k_p;
    core.km2 = k_m * k_m;
    return core;
}

// The kernel times J0(lam rho): the integrand of the head and the middle.
struct J0Core {
    const CoreSix& core;
    double rho;
    J0Core(const CoreSix& c, double r) : core(c), rho(r) {}

    void operator()(const cd& lam, cd* out) const {
        core(lam, out);
        cd b0, b1x;
        qn_contour::bessel_j0_j1x(lam * rho, b0, b1x);
        for (int c = 0; c < 6; ++c) out[c] = out[c] * b0;
    }
};

enum RayKind { RAY_ONE = 0, RAY_H1 = 1, RAY_H2 = 2 };

constexpr int QN_MAX_RAY_PANELS = 90;

// Kernel along a ray lam0 + t dir, times one Hankel half of J0 (or nothing for
// rho = 0): H1 decays upwards, H2 downwards, so each ray carries the half that
// decays along it.
struct RayIntegrand {
    const CoreSix& core;
    cd lam0;
    cd dir;
    double rho;
    int kind;

    void operator()(double t, cd* out) const {
        const cd lam = lam0 + t * dir;
        core(lam, out);
        cd fac = dir;
        if (kind == RAY_H1) {
            fac = fac * (0.5 * qn_hankel::cyl_hankel_1(0.0, lam * rho));
        } else if (kind == RAY_H2) {
            fac = fac * (0.5 * qn_hankel::cyl_hankel_2(0.0, lam * rho));
        }
        for (int c = 0; c < 6; ++c) out[c] = out[c] * fac;
    }
};

// The panel budget: QN_MAX_RAY_PANELS, or as many doubling panels as reach 60
// decay lengths (and a few more to go quiet) for a pair so close to the
// interface that its integrand decays only that far out.
inline int ray_panel_budget(double step, double scale) {
    const double needed = std::log2(std::max(1.0, 60.0 * scale / step)) + 8.0;
    return needed < QN_MAX_RAY_PANELS ? QN_MAX_RAY_PANELS
                                      : static_cast<int>(std::min(needed, 4096.0));
}

// Marches panels of doubling length until two consecutive panels add less
// than rtol of the running sum; false when the panel budget runs out.
inline bool ray_integral(const RayIntegrand& g, double lam0, double scale, double rtol, int depth,
                         const double* gx, const double* gw, int ng, cd* acc,
                         double* unmet = nullptr) {
    for (int c = 0; c < 6; ++c) acc[c] = 0.0;
    double t_lo = 0.0;
    double step = lam0 < 0.25 * scale ? lam0 : 0.25 * scale;
    int quiet = 0;
    cd part[6];
    const int budget = ray_panel_budget(step, scale);
    for (int panel = 0; panel < budget; ++panel) {
        const double t_hi = t_lo + step;
        qn_contour::adaptive_segment<6>(g, t_lo, t_hi, rtol, depth, gx, gw, ng, nullptr, 0.0,
                                        part, unmet);
        double ref = 0.0, pmax = 0.0;
        bool acc_nan = false;
        for (int c = 0; c < 6; ++c) {
            acc[c] += part[c];
            const double a = std::abs(acc[c]);
            const double p = std::abs(part[c]);
            if (a > ref) ref = a;
            if (p > pmax) pmax = p;
            acc_nan = acc_nan || std::isnan(a);
        }
        // ref = 0 means quiet only for a truly zero sum: sums that are all NaN
        // (xsf gives NaN once |lam rho| passes its range) have not gone quiet.
        if ((ref == 0.0 && !acc_nan) || pmax < rtol * ref) {
            if (++quiet == 2) return true;
        } else {
            quiet = 0;
        }
        t_lo = t_hi;
        step = 2.0 * step;
    }
    return false;
}

// Beyond lam = 60/s the height factor is below about exp(-60).
constexpr double QN_FAR_PAIR_KILL = 60.0;

// Head length and start of the rays. The head passes over both branch points;
// when the height factor exp(-lam s) is dead (below e^-60) before lam_top, the
// range is cut there, keeping the head over the upper medium's branch point.
inline void spectral_extents(double k_p, const cd& k_m, double s, double lam_mult, double& a_head,
                             double& lam_top) {
    const double kk = std::max(k_p, std::abs(k_m));
    a_head = 1.1 * kk;
    // The rays never start inside the head's reach, whatever lam_mult asks.
    lam_top = std::max(kk * lam_mult, a_head);
    if (s > 0.0) {
        const double lam_kill = QN_FAR_PAIR_KILL / s;
        if (lam_top > lam_kill) {
            a_head = std::max(2.2 * k_p, std::min(a_head, lam_kill));
            lam_top = std::max(1.5 * a_head, lam_kill);
        }
    }
}

// rho, or 0 when J0(lam rho) is 1 to rounding along the whole path (out to
// far beyond the e^-60 decay): then the rho = 0 path is exact, while a Hankel
// split at such tiny arguments overflows.
inline double rho_on_path(double rho, double lam_top, double s) {
    const double reach = lam_top + 1000.0 * (1.4142135623730951 / (s + rho));
    return rho * reach < 1e-8 ? 0.0 : rho;
}

// The six integrals of one point: head arch over the branch points, real-axis
// middle, then 45-degree rays. False when a ray exhausts its panel budget.
inline bool six_point_one(double k_p, const cd& k_m, double rho, double z, double zp, double rtol,
                          double lam_mult, int depth, double detour, const double* gx,
                          const double* gw, int ng, cd* out, double* unmet = nullptr) {
    if (!(std::isfinite(k_p) && std::isfinite(k_m.real()) && std::isfinite(k_m.imag()) &&
          std::isfinite(rho))) {
        // Non-finite media or distance: a NaN row, not a ray march that cannot end.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (int c = 0; c < 6; ++c) out[c] = cd(nan, nan);
        return true;
    }
    const double s = z - zp;
    double a_head, lam_top;
    spectral_extents(k_p, k_m, s, lam_mult, a_head, lam_top);
    rho = rho_on_path(rho, lam_top, s);

    const CoreSix core = core_six(k_p, k_m, z, zp);
    const J0Core f_j0(core, rho);

    cd head[6] = {}, mid[6] = {};
    const double marks[2] = {k_p, std::fabs(k_m.real())};
    qn_contour::head_contour<6>(f_j0, a_head, rho, marks, 2, rtol, depth, detour, gx, gw, ng, head,
                                unmet);

    const qn_contour::TailWrap<6, J0Core> f_mid(f_j0);
    qn_contour::adaptive_segment<6>(f_mid, a_head, lam_top, rtol, depth, gx, gw, ng, nullptr, 0.0,
                                    mid, unmet);

    const double scale = 1.4142135623730951 / (rho + s);
    const cd ray_dir(0.7071067811865476, 0.7071067811865475);
    cd tail[6] = {};
    if (rho == 0.0) {
        const RayIntegrand g{core, cd(lam_top, 0.0), ray_dir, rho, RAY_ONE};
        if (!ray_integral(g, lam_top, scale, rtol, depth, gx, gw, ng, tail, unmet)) return false;
    } else {
        const RayIntegrand up{core, cd(lam_top, 0.0), ray_dir, rho, RAY_H1};
        const RayIntegrand dn{core, cd(lam_top, 0.0), std::conj(ray_dir), rho, RAY_H2};
        cd dn_acc[6] = {};
        if (!ray_integral(up, lam_top, scale, rtol, depth, gx, gw, ng, tail, unmet)) return false;
        if (!ray_integral(dn, lam_top, scale, rtol, depth, gx, gw, ng, dn_acc, unmet))
            return false;
        for (int c = 0; c < 6; ++c) tail[c] += dn_acc[c];
    }
    for (int c = 0; c < 6; ++c) out[c] = (head[c] + mid[c]) + tail[c];
    return true;
}

}  // namespace qn680
