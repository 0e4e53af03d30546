// Point evaluator: the six-component spectral kernel, the rotated-ray tail and
// the adaptive assembly of one (rho, z, zp) point. Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>

#include "_branch_cut_inline.h"
#include "_contour_engine_inline.h"
#include "_cpu_levels.h"
#include "_hankel_inline.h"
#include "_kernel_lanes.h"
#include "_hankel_interpolant_inline.h"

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
        with_heights(lam, qn_branch::gamma_cut(lam, k_p), qn_branch::gamma_cut(lam, k_m), out);
    }

    // The kernel at lam for given wavenumbers (gamma_cut's, or a side of a cut).
    void with_heights(const cd& lam, const cd& g_p, const cd& g_m, cd* out) const {
        const cd e = 2.0 * std::exp(g_m * zp - g_p * z) * lam;
        six_components(e / (g_p + g_m), e / (kp2 * g_m + km2 * g_p), g_p, g_m, out);
    }

    // The kernel at n <= QN_LANES nodes at once, each times fac[j]: see six_panel.
    void panel(const cd* lam, const cd* fac, int n, cd* out) const;
};

// The kernel at n <= QN_LANES nodes lam[j], each times fac[j] (all 1 when fac
// is null), by the CPU level installed at import; the nodes it hands back
// (non-finite or extreme values) take the scalar code, so NaN and infinity
// come out as they do there. Outputs, each optional: kv[6j + c] the kernel,
// f[6j + c] its components at zero heights (the column factors), gp[j] and
// gm[j] the wavenumbers: gamma_cut's, or the given ones (a side of a cut).
// `level` names another level than the installed one (already checked
// against the CPU).
inline void six_panel(const CoreSix& core, int n, const cd* lam, const cd* fac, cd* kv,
                      cd* f = nullptr, cd* gp = nullptr, cd* gm = nullptr,
                      const cd* gp_given = nullptr, const cd* gm_given = nullptr,
                      const qn_kernel_lanes::KernelLaneFns* level = nullptr) {
    using qn_kernel_lanes::QN_LANES;
#ifdef QN_COUNT_KERNEL_CALLS
    kernel_calls += n;
#endif
    const bool given = gp_given != nullptr;
    // A cut rule adds the two sides of a cut, whose kernels nearly agree near
    // its start; they keep libm's exp and libgcc's quotients, as node by node.
    std::uint64_t redo = n < 64 ? (std::uint64_t(1) << n) - 1 : ~std::uint64_t(0);
    if (!given) {
        alignas(64) double lr[QN_LANES], li[QN_LANES], fr[QN_LANES], fi[QN_LANES];
        alignas(64) double gpr[QN_LANES], gpi[QN_LANES], gmr[QN_LANES], gmi[QN_LANES];
        alignas(64) double kr[6 * QN_LANES], ki[6 * QN_LANES], cr[6 * QN_LANES],
            ci[6 * QN_LANES];
        for (int j = 0; j < n; ++j) {
            lr[j] = lam[j].real();
            li[j] = lam[j].imag();
        }
        if (fac)
            for (int j = 0; j < n; ++j) {
                fr[j] = fac[j].real();
                fi[j] = fac[j].imag();
            }
        const qn_kernel_lanes::LaneMedia m{core.z,          core.zp,         core.k_p.real(),
                                           core.k_p.imag(), core.k_m.real(), core.k_m.imag(),
                                           core.kp2.real(), core.kp2.imag(), core.km2.real(),
                                           core.km2.imag()};
        const qn_kernel_lanes::LaneBatch b{n,
                                           lr,
                                           li,
                                           fac ? fr : nullptr,
                                           fac ? fi : nullptr,
                                           gpr,
                                           gpi,
                                           gmr,
                                           gmi,
                                           false,
                                           f ? cr : nullptr,
                                           f ? ci : nullptr,
                                           kv ? kr : nullptr,
                                           kv ? ki : nullptr};
        redo = (level ? level : qn_cpu::active_kernel_lanes)->six_lanes(m, b);
        // Every lane's values, then the scalar code's over those it handed back.
        if (kv)
            for (int j = 0; j < n; ++j)
                for (int c = 0; c < 6; ++c)
                    kv[6 * j + c] = cd(kr[c * QN_LANES + j], ki[c * QN_LANES + j]);
        if (f)
            for (int j = 0; j < n; ++j)
                for (int c = 0; c < 6; ++c)
                    f[6 * j + c] = cd(cr[c * QN_LANES + j], ci[c * QN_LANES + j]);
        if (gp)
            for (int j = 0; j < n; ++j) gp[j] = cd(gpr[j], gpi[j]);
        if (gm)
            for (int j = 0; j < n; ++j) gm[j] = cd(gmr[j], gmi[j]);
    }
    for (; redo != 0; redo &= redo - 1) {
        const int j = __builtin_ctzll(redo);
        const cd x = fac ? fac[j] : cd(1.0, 0.0);
        const cd g_p = given ? gp_given[j] : qn_branch::gamma_cut(lam[j], core.k_p);
        const cd g_m = given ? gm_given[j] : qn_branch::gamma_cut(lam[j], core.k_m);
        if (kv) {
            core.with_heights(lam[j], g_p, g_m, kv + 6 * j);
            for (int c = 0; c < 6; ++c) kv[6 * j + c] *= x;
        }
        if (f) {
            cd u, v;
            unit_factors(lam[j], g_p, g_m, core.kp2, core.km2, false, u, v);
            six_components(u, v, g_p, g_m, f + 6 * j);
            for (int c = 0; c < 6; ++c) f[6 * j + c] *= x;
        }
        if (gp) gp[j] = g_p;
        if (gm) gm[j] = g_m;
    }
}

inline void CoreSix::panel(const cd* lam, const cd* fac, int n, cd* out) const {
    six_panel(*this, n, lam, fac, out);
}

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

// b[j] = J0(lam[j] rho) for n <= QN_LANES nodes: Hankel's asymptotic regime by
// the installed CPU level, the rest (and anything odd) by bessel_j0_j1x.
inline void j0_panel(const cd* lam, double rho, int n, cd* b) {
    using qn_kernel_lanes::QN_LANES;
    alignas(64) double xr[QN_LANES], xi[QN_LANES], jr[QN_LANES], ji[QN_LANES];
    for (int j = 0; j < n; ++j) {
        xr[j] = lam[j].real() * rho;
        xi[j] = lam[j].imag() * rho;
    }
    const std::uint64_t redo = qn_cpu::active_kernel_lanes->j0_lanes(xr, xi, n, jr, ji);
    for (int j = 0; j < n; ++j) {
        if ((redo >> j) & 1u) {
            cd b1x;
            qn_contour::bessel_j0_j1x(lam[j] * rho, b[j], b1x);
        } else {
            b[j] = cd(jr[j], ji[j]);
        }
    }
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

    void panel(const cd* lam, const cd* fac, int n, cd* out) const {
        qn_contour::UnsetComplex<qn_kernel_lanes::QN_LANES> radial;
        j0_panel(lam, rho, n, radial);
        if (fac)
            for (int j = 0; j < n; ++j) radial[j] = fac[j] * radial[j];
        core.panel(lam, radial, n, out);
    }
};

enum RayKind { RAY_ONE = 0, RAY_H1 = 1, RAY_H2 = 2 };

constexpr int QN_MAX_RAY_PANELS = 90;

// H0(1) at the up ray's nodes, kept for the down ray. Both rays leave the real
// axis at one point, so the down ray's node at t is the conjugate of the up
// ray's, and for real order H0(2)(conj x) = conj(H0(1)(x)), bit for bit in xsf:
// the down ray takes its Hankel factors from here instead of calling xsf again.
// Nodes are looked up in the order they were recorded (the two marches mostly
// take the same panels); a node not found is computed as before. Where the up
// ray's pieces are interpolated (ray), both rays read the interpolant instead.
constexpr int QN_HANKEL_LOG = 2048;
struct HankelLog {
    double t[QN_HANKEL_LOG];
    qn_contour::UnsetComplex<QN_HANKEL_LOG> h1;
    int count = 0, cursor = 0;
    qn_hankel::RayHankel ray;

    void record(double tj, const cd& h) {
        if (count == QN_HANKEL_LOG) return;
        t[count] = tj;
        h1[count] = h;
        ++count;
    }
    // H0(2) at the down ray's node tj, if the up ray recorded tj within a few
    // panels' nodes of the last one found.
    bool replay(double tj, cd& h2) {
        const int end = std::min(count, cursor + 128);
        for (int i = cursor; i < end; ++i)
            if (t[i] == tj) {
                h2 = std::conj(h1[i]);
                cursor = i + 1;
                return true;
            }
        return false;
    }
};

// The ray's half of J0 at lam = lam0 + t dir (RAY_H1 up, RAY_H2 down), through
// `log` when there is one.
inline cd hankel_half(int kind, const cd& lam, double rho, double t, HankelLog* log) {
    cd h;
    if (kind == RAY_H1) {
        h = qn_hankel::cyl_hankel_1(0.0, lam * rho);
        if (log) log->record(t, h);
    } else if (!(log && log->replay(t, h))) {
        h = qn_hankel::cyl_hankel_2(0.0, lam * rho);
    }
    return 0.5 * h;
}

// The ray's halves of J0 at n <= QN_LANES nodes: from the up ray's interpolants
// where they hold the node (the down ray's value is the conjugate), else as above.
inline void hankel_halves(int kind, const cd* lam, double rho, const double* t, int n,
                          HankelLog* log, cd* h) {
    const std::uint64_t got = log ? log->ray.values(t, n, h) : 0;
    for (int j = 0; j < n; ++j)
        if ((got >> j) & 1u)
            h[j] = 0.5 * (kind == RAY_H1 ? h[j] : std::conj(h[j]));
        else
            h[j] = hankel_half(kind, lam[j], rho, t[j], log);
}

// Kernel along a ray lam0 + t dir, times one Hankel half of J0 (or nothing for
// rho = 0): H1 decays upwards, H2 downwards, so each ray carries the half that
// decays along it.
struct RayIntegrand {
    const CoreSix& core;
    cd lam0;
    cd dir;
    double rho;
    int kind;
    HankelLog* log = nullptr;  // shared by the up and the down ray of one point

    void operator()(double t, cd* out) const {
        const cd lam = lam0 + t * dir;
        core(lam, out);
        const cd fac = factor(lam);
        for (int c = 0; c < 6; ++c) out[c] = out[c] * fac;
    }

    void panel(const double* t, int n, cd* out) const {
        qn_contour::UnsetComplex<qn_kernel_lanes::QN_LANES> lam, fac;
        for (int j = 0; j < n; ++j) lam[j] = lam0 + t[j] * dir;
        if (kind == RAY_ONE) {
            for (int j = 0; j < n; ++j) fac[j] = dir;
        } else {
            hankel_halves(kind, lam, rho, t, n, log, fac);
            for (int j = 0; j < n; ++j) fac[j] = dir * fac[j];
        }
        core.panel(lam, fac, n, out);
    }

    // The march's next panel [t0, t1] (and those after it, up to t2): its Hankel
    // factors by interpolation where that checks out.
    void cover(double t0, double t1, double t2) const {
        if (log && kind != RAY_ONE) log->ray.cover(t0, t1, t2);
    }

    // dlam/dt times the ray's half of J0.
    cd factor(const cd& lam) const {
        if (kind == RAY_H1) return dir * (0.5 * qn_hankel::cyl_hankel_1(0.0, lam * rho));
        if (kind == RAY_H2) return dir * (0.5 * qn_hankel::cyl_hankel_2(0.0, lam * rho));
        return dir;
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
                         double* unmet = nullptr, double* spent = nullptr) {
    for (int c = 0; c < 6; ++c) acc[c] = 0.0;
    double t_lo = 0.0;
    double step = lam0 < 0.25 * scale ? lam0 : 0.25 * scale;
    int quiet = 0;
    cd part[6];
    const int budget = ray_panel_budget(step, scale);
    for (int panel = 0; panel < budget; ++panel) {
        const double t_hi = t_lo + step;
        // The piece may hold this panel and the next two, whose ends are summed as
        // the march will sum them.
        g.cover(t_lo, t_hi, (t_hi + 2.0 * step) + 4.0 * step);
        qn_contour::adaptive_segment<6>(g, t_lo, t_hi, rtol, depth, gx, gw, ng, nullptr, 0.0,
                                        part, unmet, spent);
        double ref = 0.0, pmax = 0.0;
        bool acc_nan = false;
        for (int c = 0; c < 6; ++c) {
            acc[c] += part[c];
            const double a = qn_contour::qn_abs(acc[c]);
            const double p = qn_contour::qn_abs(part[c]);
            if (a > ref) ref = a;
            if (p > pmax) pmax = p;
            acc_nan = acc_nan || std::isnan(a);
        }
        // ref = 0 means quiet only for a truly zero sum: sums that are all NaN
        // (xsf gives NaN once |lam rho| passes its range) have not gone quiet. A sum
        // below the smallest normal double takes that as its size, as a panel's test
        // does: rtol of it would round to zero, and no panel adds less than zero.
        if ((ref == 0.0 && !acc_nan) || pmax < rtol * ref ||
            (!acc_nan && pmax < rtol * qn_contour::QN_SIZE_FLOOR)) {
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
// A panel's error estimate is that of the coarser of its two sums, the finer one being
// kept: the path's summed estimates may reach this many times rtol of the result.
constexpr double QN_SPENT_SLACK = 10.0;

// A cut range's down ray must pass above the lower medium's branch point by at
// least this fraction of |k_m| (the uncut path clears it by half of it).
constexpr double QN_CUT_CLEARANCE = 0.25;

// exp(-x) for x between these nears the smallest normal double (e^-708) or lies below
// it, and is not yet zero: sums of such values hold too few digits for a relative test.
constexpr double QN_UNDERFLOW_FROM = 698.0;
constexpr double QN_ZERO_FROM = 745.0;

// Head length and start of the rays. The head passes over both branch points;
// when the height factor exp(-lam s) is dead (below e^-60) before lam_top, the
// range is cut there, keeping the head over the upper medium's branch point,
// where the rays from the cut still pass above the lower medium's: a down ray
// under it crosses its cut, where g_m jumps and exp(g_m zp) grows beyond any
// result (k_m = 4 with the source 100 down, or 10 - 1j 20 down). Where that branch
// point lies as far below the real axis and the uncut rays would start where the
// height factor underflows (e^-706 to e^-722: sea water 300 - 300j 0.92 down at rho
// 0.47, refused as never quiet), the rays start where they clear it instead.
inline void spectral_extents(double k_p, const cd& k_m, double s, double lam_mult, double& a_head,
                             double& lam_top) {
    const double kk = std::max(k_p, std::abs(k_m));
    a_head = 1.1 * kk;
    // The rays never start inside the head's reach, whatever lam_mult asks.
    lam_top = std::max(kk * lam_mult, a_head);
    if (s > 0.0) {
        const double lam_kill = QN_FAR_PAIR_KILL / s;
        if (lam_top > lam_kill) {
            const double head = std::max(2.2 * k_p, std::min(a_head, lam_kill));
            double top = std::max(1.5 * head, lam_kill);
            const double under = k_m.real() - std::fabs(k_m.imag());
            const double clear = QN_CUT_CLEARANCE * std::abs(k_m);
            const double start = lam_top * s;
            if (top - under < clear && std::fabs(k_m.imag()) >= clear &&
                under + clear < lam_top && start > QN_UNDERFLOW_FROM && start < QN_ZERO_FROM)
                top = under + clear;
            if (top - under >= clear) {
                a_head = head;
                lam_top = top;
            }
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
                          const double* gw, int ng, cd* out, double* unmet = nullptr,
                          double* spent_out = nullptr) {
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

    // Error estimates of the panels that met their own test, summed over the whole path.
    double spent = 0.0;
    double* const tally = unmet ? &spent : nullptr;
    cd head[6] = {}, mid[6] = {};
    const double marks[2] = {k_p, std::fabs(k_m.real())};
    qn_contour::head_contour<6>(f_j0, a_head, rho, marks, 2, rtol, depth, detour, gx, gw, ng, head,
                                unmet, tally);

    const qn_contour::TailWrap<6, J0Core> f_mid(f_j0);
    qn_contour::adaptive_segment<6>(f_mid, a_head, lam_top, rtol, depth, gx, gw, ng, nullptr, 0.0,
                                    mid, unmet, tally);

    const double scale = 1.4142135623730951 / (rho + s);
    const cd ray_dir(0.7071067811865476, 0.7071067811865475);
    cd tail[6] = {};
    if (rho == 0.0) {
        const RayIntegrand g{core, cd(lam_top, 0.0), ray_dir, rho, RAY_ONE};
        if (!ray_integral(g, lam_top, scale, rtol, depth, gx, gw, ng, tail, unmet, tally))
            return false;
    } else {
        HankelLog log;
        log.ray.start(lam_top, rho);
        const RayIntegrand up{core, cd(lam_top, 0.0), ray_dir, rho, RAY_H1, &log};
        const RayIntegrand dn{core, cd(lam_top, 0.0), std::conj(ray_dir), rho, RAY_H2, &log};
        cd dn_acc[6] = {};
        if (!ray_integral(up, lam_top, scale, rtol, depth, gx, gw, ng, tail, unmet, tally))
            return false;
        if (!ray_integral(dn, lam_top, scale, rtol, depth, gx, gw, ng, dn_acc, unmet, tally))
            return false;
        for (int c = 0; c < 6; ++c) tail[c] += dn_acc[c];
    }
    for (int c = 0; c < 6; ++c) out[c] = (head[c] + mid[c]) + tail[c];
    // Panels far larger than the result (a source deep in lossy ground) leave errors
    // within rtol of each panel but not of the result: such a result is not shown to
    // meet rtol, and its whole estimate counts as unmet.
    if (unmet && spent > 0.0 && !qn_contour::depth_met(spent, QN_SPENT_SLACK * rtol, out))
        *unmet += spent;
    if (spent_out) *spent_out = spent;
    return true;
}

}  // namespace qn680
