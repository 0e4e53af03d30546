// Far-pair route: J0 = (H1 + H2)/2, the H1 half closed onto the positive
// imaginary axis and the H2 half onto the negative one, where the two cancel
// (the kernel is odd and the wavenumbers even in lam). What is left is half of
// the H2 half's wraps around the two branch cuts plus its residue at a swept
// pole of the TM denominator. Along a cut the integrand falls like exp(-rho t),
// so in v = sqrt(rho cos(theta) t) the rule is the same at any distance.
//
// Branch points closer than QN_FAR_CLOSE_GAP: wrapped apart, their cuts' halves
// grow like the inverse gap and cancel. Instead the cut of one medium (joined)
// leaves its branch point along a short segment onto the other's line and then
// shares it: beyond the join both g change sign together, as for equal media,
// and nothing large is left to cancel.
// Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include "_branch_cut_inline.h"
#include "_column_evaluator_inline.h"
#include "_contour_engine_inline.h"
#include "_cpu_levels.h"
#include "_cut_lanes.h"
#include "_hankel_inline.h"
#include "_hankel_interpolant_inline.h"
#include "_point_evaluator_inline.h"
#include "_saddle_route_inline.h"
#include "_window_route_inline.h"

namespace qn_far {

using cd = std::complex<double>;
using qn_branch::gamma_tilt;
using qn_branch::principal_sqrt;

// Cuts lean this far (radians) right of straight down. Straight cuts pass
// within rounding of the improper TM pole of high-contrast media (k_m = 300-300j
// puts it 1e-11 left of the k_p cut) and share a line when Re k_m = k_p; the
// tilt keeps every cut clear of both.
constexpr double QN_FAR_TILT = 0.4;
// exp(-v^2) at the end of the cut: 1.6e-28.
constexpr double QN_FAR_SPAN = 8.0;
// Panel edges in v: 0, then SPAN/4^j for j = QN_FAR_PANELS-1 ... 0, so the
// sqrt-like start and a pole close to the cut get short panels.
constexpr int QN_FAR_PANELS = 7;
// Measured (benchmarks/far_pairs.py, tests/test_far_pairs.py): the route wins
// from rho*max|k| = 100 on; below, today's path is cheaper.
constexpr double QN_FAR_MIN_RHO_K = 100.0;
// Near its start, the improper side of a cut makes exp(-g h) grow up to about
// exp(|k| h^2/(4 rho cos(tilt))), h the height in the media whose g jumps there,
// while the line's own size is exp(Im k rho). A pair takes the route while
// that exponent stays below this (the error then grows by at most e^(1/8)).
constexpr double QN_FAR_MAX_GROWTH = 0.125;
// A lossy line's smallness offsets that rise only on paper: the two are separate
// factors, which beyond this exponent overflow and underflow apart (0 times inf).
constexpr double QN_FAR_MAX_RISE = 600.0;
// Branch points closer than this (relative to the larger |k|) share one line.
constexpr double QN_FAR_CLOSE_GAP = 1e-3;
// Close branch points whose pair no saddle path serves (nearly equal media a thousandth of
// rho over the interface, the height split unevenly: the saddle lies within its Gaussian's
// width of both branch points) take their joined line while its improper side grows up to
// this exponent, the heights added (both g jump there). Its values then cancel down to the
// result at a cost of about eps exp(growth) (against mpmath: see tests/test_far_pairs.py).
constexpr double QN_FAR_CLOSE_MAX_GROWTH = 4.0;

// The far layout of one medium pair at one distance.
struct FarPath {
    cd d;            // cut direction
    cd k[2];         // k_p, k_m
    cd kp2, km2;
    int n_lines = 0;
    int apex[2] = {0, 1};   // the medium whose branch point starts each line
    bool jumps[2][2] = {};  // jumps[line][medium]: that medium's g changes sign across the line
    double rho = 0.0;
    double sigma[2] = {};   // v = sigma * sqrt(t) on each line
    double rate[2] = {};    // decay of H2 along each line, per unit t and rho
    cd dir[2];              // each line's direction
    cd phase[2];            // exp(-i k rho) of each line's apex
    // Close branch points: medium `joined` has line 1, a segment from its branch
    // point to line 0 at t_join; `off` is that branch point's offset from line 0
    // (along i d, at t_proj along d). Both g jump on line 0 beyond t_join.
    int joined = -1;
    double t_proj = 0.0, off = 0.0, t_join = 0.0, seg_len = 0.0;
    bool has_pole = false;
    cd pole;
    bool usable = false;
};

// The close layout of f: the medium higher along d keeps its straight line 0,
// the other's segment leaves at 45 degrees to d down onto it, so that H2 falls
// along it whichever side of line 0 the branch point lies.
inline void join_close_cuts(FarPath& f) {
    const cd w0 = std::conj(f.d) * (f.k[1] - f.k[0]);
    const int main = w0.real() >= 0.0 ? 0 : 1, b = 1 - main;
    const cd w = main == 0 ? w0 : -w0;
    f.n_lines = 2;
    f.apex[0] = main;
    f.apex[1] = b;
    f.jumps[0][main] = f.jumps[0][b] = true;
    f.jumps[1][b] = true;
    f.joined = b;
    f.t_proj = w.real();
    f.off = w.imag();
    f.t_join = f.t_proj + std::fabs(f.off);
    f.seg_len = std::sqrt(2.0) * std::fabs(f.off);
    const double side = f.off > 0.0 ? 1.0 : -1.0;
    f.dir[1] = f.d * cd(1.0, -side) / std::sqrt(2.0);
    f.rate[1] = -f.dir[1].imag();
}

// Cuts, pole and scaling for (k_p, k_m, rho). Not usable when a branch point or
// the pole sits where the closure cannot pass it (Re k_m <= 0, Im k_m > 0, a
// proper pole off the fourth quadrant) or when two distinct branch points lie
// so close that their cut wraps cancel to a few digits.
inline FarPath far_path(double k_p, const cd& k_m, double rho) {
    FarPath f;
    f.d = cd(0.0, -1.0) * cd(std::cos(QN_FAR_TILT), std::sin(QN_FAR_TILT));
    f.k[0] = cd(k_p, 0.0);
    f.k[1] = k_m;
    f.kp2 = f.k[0] * f.k[0];
    f.km2 = k_m * k_m;
    f.rho = rho;
    f.dir[0] = f.dir[1] = f.d;
    f.rate[0] = f.rate[1] = std::cos(QN_FAR_TILT);
    if (!(k_p > 0.0 && k_m.real() > 0.0 && k_m.imag() <= 0.0 && std::isfinite(k_p) &&
          std::isfinite(k_m.real()) && std::isfinite(k_m.imag()) && rho > 0.0 &&
          std::isfinite(rho)))
        return f;
    const double gap = std::abs(k_m - f.k[0]);
    if (gap == 0.0) {
        f.n_lines = 1;
        f.jumps[0][0] = f.jumps[0][1] = true;
    } else if (gap < QN_FAR_CLOSE_GAP * std::max(k_p, std::abs(k_m))) {
        join_close_cuts(f);
    } else {
        f.n_lines = 2;
        f.jumps[0][0] = true;
        f.jumps[1][1] = true;
    }
    for (int line = 0; line < 2; ++line) {
        f.sigma[line] = std::sqrt(rho * f.rate[line]);
        f.phase[line] = std::exp(cd(0.0, -1.0) * (f.k[f.apex[line]] * rho));
    }
    const cd sum2 = f.kp2 + f.km2;
    if (sum2 != 0.0) {
        cd l0 = std::sqrt(f.kp2 * f.km2 / sum2);
        if (l0.real() < 0.0) l0 = -l0;
        const cd gp = gamma_tilt(l0, f.k[0], f.d), gm = gamma_tilt(l0, k_m, f.d);
        const double size = std::abs(f.kp2 * gm) + std::abs(f.km2 * gp);
        if (std::abs(f.kp2 * gm + f.km2 * gp) <= 1e-6 * size) {
            if (!(l0.imag() < 0.0 && l0.real() > 0.0)) return f;
            f.has_pole = true;
            f.pole = l0;
        }
    }
    f.usable = true;
    return f;
}

// Whether pairs up to height z above and depth zp below the interface take the
// far route: a usable layout, far enough in wavelengths, and low enough that the
// improper side of no cut grows past rounding against the result (past max_growth;
// with heights_add, a line where both g jump grows with the sum of their heights).
inline bool far_pair(const FarPath& f, double z, double zp,
                     double max_growth = QN_FAR_MAX_GROWTH, bool heights_add = false) {
    if (!f.usable) return false;
    const double kk = std::max(std::abs(f.k[0]), std::abs(f.k[1]));
    if (!(f.rho * kk >= QN_FAR_MIN_RHO_K)) return false;
    // Far down a leaning cut the improper g tends to -lam, whose real part grows by
    // sin(tilt) per unit t against the decay rho cos(tilt): keep that below 1/8.
    if (!((z - zp) * std::tan(QN_FAR_TILT) <= 0.125 * f.rho)) return false;
    const double h[2] = {z, -zp};
    for (int line = 0; line < f.n_lines; ++line) {
        const double denom = 4.0 * f.rho * f.rate[line];
        double growth = 0.0, root = 0.0;
        for (int m = 0; m < 2; ++m)
            if (f.jumps[line][m]) {
                growth += std::abs(f.k[m]) * h[m] * h[m] / denom;
                root += std::sqrt(std::abs(f.k[m])) * h[m];
            }
        if (heights_add) {
            growth = root * root / denom;
            // A joined medium's segment ends within sqrt(2 |k| t) h of its start.
            if (line == 1 && f.joined >= 0)
                growth = std::min(growth, root * std::sqrt(2.0 * f.seg_len));
        }
        // A lossy medium's line is smaller by exp(Im k rho) and may grow by as much.
        if (!(growth + f.k[f.apex[line]].imag() * f.rho <= max_growth)) return false;
        if (!(growth <= QN_FAR_MAX_RISE)) return false;
    }
    return true;
}

// Whether a pair that no saddle path serves takes the joined line of close branch points.
inline bool far_close_pair(const FarPath& f, double z, double zp) {
    return f.joined >= 0 && far_pair(f, z, zp, QN_FAR_CLOSE_MAX_GROWTH, true);
}

// One abscissa v of a cut line: the point lam, both media's g on the side left
// of the cut (gl) and right of it (gr), and the factor d/2 * H2(lam rho) * dt/dv.
struct CutPoint {
    cd lam;
    cd gl[2], gr[2];
    cd fac;
};

// g of the joined medium on the sheet of its straight cut, at lam; its offset
// from the branch point comes from the layout, not from rounded lam, so that g
// keeps its digits near the branch points.
inline cd joined_gamma(const FarPath& f, const cd& lam, const cd& from_branch) {
    const cd k = f.k[f.joined], cj = std::conj(f.d);
    return (cd(0.0, 1.0) * f.d) * (principal_sqrt(-cj * from_branch) * principal_sqrt(cj * (lam + k)));
}

// lam at abscissa v of a cut line.
inline cd cut_lam(const FarPath& f, int line, double v) {
    const double u = v / f.sigma[line];
    return f.k[f.apex[line]] + (u * u) * f.dir[line];
}

// With `hankel`, the scaled H2 from its interpolant where that holds one.
inline void cut_point(const FarPath& f, int line, double v, CutPoint& p,
                      const qn_hankel::CutHankel* hankel = nullptr) {
    const double u = v / f.sigma[line];
    const double t = u * u;
    p.lam = cut_lam(f, line, v);
    const cd i(0.0, 1.0);
    // The joined medium's g changes sign across the side of its strip (between
    // its segment, line 0 beyond the join and its own straight line) that the
    // point lies on; the strip lies right of line 0 when off > 0, and right of
    // the segment then too.
    const double strip_right = f.off > 0.0 ? 1.0 : -1.0;
    for (int m = 0; m < 2; ++m) {
        if (m == f.joined && line == 1) {
            p.gl[m] = joined_gamma(f, p.lam, t * f.dir[1]);
            p.gr[m] = -strip_right * p.gl[m];
            p.gl[m] *= strip_right;
        } else if (m == f.joined) {
            const cd g = joined_gamma(f, p.lam, (t - f.t_proj - i * f.off) * f.d);
            const double flip = t > f.t_join ? strip_right : 0.0;
            p.gr[m] = flip != 0.0 ? -flip * g : g;
            p.gl[m] = flip != 0.0 ? flip * g : g;
        } else if (f.jumps[line][m]) {
            const cd& k = f.k[m];
            p.gl[m] = (-f.d * u) * principal_sqrt(std::conj(f.d) * (2.0 * k + t * f.d));
            p.gr[m] = -p.gl[m];
        } else if (f.joined >= 0) {
            // Line 0's medium seen from the segment: its offset from that branch point
            // formed from the layout, not from rounded lam.
            const cd from_main = (f.t_proj + i * f.off) * f.d + t * f.dir[1];
            const cd cj = std::conj(f.d);
            p.gl[m] = p.gr[m] = (i * f.d) * (principal_sqrt(-cj * from_main) *
                                             principal_sqrt(cj * (p.lam + f.k[m])));
        } else {
            p.gl[m] = p.gr[m] = gamma_tilt(p.lam, f.k[m], f.d);
        }
    }
    // H2(lam rho) = H2e(lam rho) exp(-i apex rho) exp(-i t dir rho): the line's phase
    // is rounded once (the problem's own conditioning), not afresh at every node.
    const cd along = std::exp(cd(0.0, -1.0) * (f.dir[line] * (t * f.rho)));
    cd h2e;
    if (!(hankel && hankel->value(v, h2e))) h2e = qn_hankel::cyl_hankel_2e(0.0, p.lam * f.rho);
    p.fac = ((0.5 * f.dir[line]) * f.phase[line]) * (h2e * along) * (2.0 * u / f.sigma[line]);
}

inline void kernel_at(const FarPath& f, const cd& lam, const cd& g_p, const cd& g_m, double z,
                      double zp, bool residue, cd* out) {
#ifdef QN_COUNT_KERNEL_CALLS
    ++qn680::kernel_calls;
#endif
    cd u, v;
    qn680::unit_factors(lam, g_p, g_m, f.kp2, f.km2, residue, u, v);
    const cd e = std::exp(g_m * zp - g_p * z);
    qn680::six_components(u * e, v * e, g_p, g_m, out);
}

// One line of a layout whose branch points lie apart, for the CPU level's cut wraps.
inline qn_cut_lanes::CutLine cut_line(const FarPath& f, int line, double z, double zp) {
    const cd& apex = f.k[f.apex[line]];
    const cd f0 = (0.5 * f.dir[line]) * f.phase[line];
    return {f.sigma[line],      f.rho,
            z,                  zp,
            apex.real(),        apex.imag(),
            f.dir[line].real(), f.dir[line].imag(),
            f.d.real(),         f.d.imag(),
            {f.k[0].real(), f.k[1].real()},
            {f.k[0].imag(), f.k[1].imag()},
            f.kp2.real(),       f.kp2.imag(),
            f.km2.real(),       f.km2.imag(),
            f0.real(),          f0.imag(),
            {f.jumps[line][0] ? 1 : 0, f.jumps[line][1] ? 1 : 0}};
}

// The wrap of one cut as an integrand of v: (right - left) times the factor.
// A panel's nodes go through the CPU level's cut wraps where the branch points lie
// apart (a joined segment's g keeps the scalar code); the nodes those hand back take
// the scalar code one by one.
struct CutIntegrand {
    const FarPath& f;
    int line;
    double z, zp;
    const qn_hankel::CutHankel* hankel = nullptr;  // the panel's, if fitted
    const qn_cut_lanes::CutLaneFns* lanes = nullptr;
    qn_cut_lanes::CutLine at{};

    CutIntegrand(const FarPath& f_, int line_, double z_, double zp_,
                 const qn_hankel::CutHankel* hankel_ = nullptr,
                 const qn_cut_lanes::CutLaneFns* lanes_ = qn_cpu::active_cut_lanes)
        : f(f_), line(line_), z(z_), zp(zp_), hankel(hankel_),
          lanes(f_.joined < 0 ? lanes_ : nullptr), at(cut_line(f_, line_, z_, zp_)) {}

    void operator()(double v, cd* out) const {
        CutPoint p;
        cut_point(f, line, v, p, hankel);
        cd r[6], l[6];
        kernel_at(f, p.lam, p.gr[0], p.gr[1], z, zp, false, r);
        kernel_at(f, p.lam, p.gl[0], p.gl[1], z, zp, false, l);
        for (int c = 0; c < 6; ++c) out[c] = (r[c] - l[c]) * p.fac;
    }

    // out[6 j + c] at v[0 .. n-1], n <= QN_LANES.
    void panel(const double* v, int n, cd* out) const {
        constexpr int L = qn_kernel_lanes::QN_LANES;
        if (!lanes) {
            for (int j = 0; j < n; ++j) (*this)(v[j], out + 6 * j);
            return;
        }
        alignas(64) double hr[L], hi[L], yr[6 * L], yi[6 * L];
        const std::uint64_t fitted = hankel ? hankel->values(v, n, hr, hi, *lanes) : 0;
        for (int j = 0; j < n; ++j)
            if (!((fitted >> j) & 1u)) {
                const cd h = qn_hankel::cyl_hankel_2e(0.0, cut_lam(f, line, v[j]) * f.rho);
                hr[j] = h.real();
                hi[j] = h.imag();
            }
        std::uint64_t redo = lanes->wrap_lanes(at, v, hr, hi, n, yr, yi);
#ifdef QN_COUNT_KERNEL_CALLS
        qn680::kernel_calls += 2 * (n - __builtin_popcountll(redo));
#endif
        for (int j = 0; j < n; ++j)
            for (int c = 0; c < 6; ++c) out[6 * j + c] = cd(yr[c * L + j], yi[c * L + j]);
        for (; redo != 0; redo &= redo - 1) {
            const int j = __builtin_ctzll(redo);
            (*this)(v[j], out + 6 * j);
        }
    }
};

// Panel edges of a line in v: 0, then SPAN/4^j; a close layout's line 0 gets an
// edge where the joined medium starts to jump, its segment ends where it meets
// line 0. Returns the number of edges (at most QN_FAR_PANELS + 2).
inline int cut_edges(const FarPath& f, int line, double* e) {
    e[0] = 0.0;
    for (int j = 0; j < QN_FAR_PANELS; ++j)
        e[j + 1] = QN_FAR_SPAN * std::pow(0.25, QN_FAR_PANELS - 1 - j);
    int n = QN_FAR_PANELS + 1;
    if (f.joined < 0) return n;
    if (line == 1) {
        const double end = f.sigma[1] * std::sqrt(f.seg_len);
        if (end >= QN_FAR_SPAN) return n;
        for (int j = 0; j < n; ++j) e[j] *= end / QN_FAR_SPAN;
        return n;
    }
    const double join = f.sigma[0] * std::sqrt(f.t_join);
    if (!(join > 0.0 && join < QN_FAR_SPAN)) return n;
    int at = 1;
    while (e[at] < join) ++at;
    if (e[at] == join) return n;
    for (int j = n; j > at; --j) e[j] = e[j - 1];
    e[at] = join;
    return n + 1;
}
constexpr int QN_FAR_MAX_EDGES = QN_FAR_PANELS + 2;

// -pi i H2(pole rho): half of the clockwise residue factor.
inline cd pole_weight(const FarPath& f) {
    return cd(0.0, -qn_contour::QN_PI) * qn_hankel::cyl_hankel_2(0.0, f.pole * f.rho);
}

// A line's panels share one fit of the scaled H2 while lam rho moves across them by at
// most this fraction of its modulus: in v^2 the fit then has its degree 8 or 16 (the
// whole line at rho k = 1000, 17 xsf calls where its panels took 9 to 33 each).
constexpr double QN_FAR_FIT_REACH = 0.25;

// Fits the scaled H2 from edge i on, over as many panels as QN_FAR_FIT_REACH allows
// (panel i alone when the shared fit fails); returns the edge where the fit ends.
template <class Lam>
inline int fit_cut_hankel(const FarPath& f, const Lam& lam_at, const double* e, int i,
                          int n_edges, qn_hankel::CutHankel& hankel) {
    int j = i + 1;
    const cd start = lam_at(e[i]);
    const double reach = QN_FAR_FIT_REACH * std::abs(start);
    while (j + 1 < n_edges && std::abs(lam_at(e[j + 1]) - start) <= reach) ++j;
    hankel.fit(e[i], e[j], f.rho, lam_at);
    if (hankel.n == 0 && j > i + 1) {
        j = i + 1;
        hankel.fit(e[i], e[j], f.rho, lam_at);
    }
    return j;
}

// The six integrals of one far pair, each cut panel adaptive to rtol; the
// error of panels that ran out of depth is added to *unmet.
inline void six_point_far(const FarPath& f, double z, double zp, double rtol, int depth,
                          const double* gx, const double* gw, int ng, cd* out,
                          double* unmet = nullptr) {
    for (int c = 0; c < 6; ++c) out[c] = 0.0;
    double e[QN_FAR_MAX_EDGES];
    cd part[6];
    qn_hankel::CutHankel hankel;
    for (int line = 0; line < f.n_lines; ++line) {
        const CutIntegrand g{f, line, z, zp, &hankel};
        const int n_edges = cut_edges(f, line, e);
        const auto lam_at = [&](double v) { return cut_lam(f, line, v); };
        int fitted_to = 0;  // the edge where the current fit ends
        for (int i = 0; i + 1 < n_edges; ++i) {
            if (i >= fitted_to) fitted_to = fit_cut_hankel(f, lam_at, e, i, n_edges, hankel);
            qn_contour::adaptive_segment<6>(g, e[i], e[i + 1], rtol, depth, gx, gw, ng, nullptr,
                                            0.0, part, unmet);
            for (int c = 0; c < 6; ++c) out[c] += part[c];
        }
    }
    if (f.has_pole) {
        cd r[6];
        const cd gp = gamma_tilt(f.pole, f.k[0], f.d), gm = gamma_tilt(f.pole, f.k[1], f.d);
        kernel_at(f, f.pole, gp, gm, z, zp, true, r);
        const cd w = pole_weight(f);
        for (int c = 0; c < 6; ++c) out[c] += r[c] * w;
    }
}

// The saddle route's six integrals when a path serves the pair; *left gets the error
// of its panels that ran out of depth and of its sum's rounding, held to
// qn_saddle::phase_held_rtol. Without `others`, the preferred path alone.
inline bool six_point_saddle_any(double k_p, const cd& k_m, double rho, double z, double zp,
                                 double rtol, int depth, const double* gx, const double* gw,
                                 int ng, cd* out, double* left, bool others = true) {
    return qn_saddle::six_point_paths(k_p, k_m, rho, z, zp, rtol, depth, gx, gw, ng, out, left,
                                      others);
}

// Whether a route's row is an answer: from finite input a row that is not finite is
// none (its panels' tests ignore NaN components), and the pair goes to the next route
// or counts as unmet.
inline bool answered(const cd* out, bool finite_input) {
    if (!finite_input) return true;
    for (int c = 0; c < 6; ++c)
        if (!(std::isfinite(out[c].real()) && std::isfinite(out[c].imag()))) return false;
    return true;
}

// One point by whichever route suits it: cut wraps for far pairs; else the saddle
// path where it costs less than today's path, handing a pair it leaves short of rtol
// back to today's path within that path's reach; close branch points' joined line
// beyond that reach where no saddle path meets rtol, else their window over the real
// axis; else today's path, whose result goes
// to the saddle path when its error is not shown within rtol (tiny results that its
// panels cancel down to). A route's row that is not finite goes on to the next route,
// and counts as unmet from the last. False when today's path exhausts a ray budget;
// *unmet collects the error of panels that ran out of depth.
inline bool six_point_any(double k_p, const cd& k_m, double rho, double z, double zp, double rtol,
                          double lam_mult, int depth, double detour, const double* gx,
                          const double* gw, int ng, cd* out, double* unmet) {
    const bool finite = std::isfinite(k_p) && std::isfinite(k_m.real()) &&
                        std::isfinite(k_m.imag()) && std::isfinite(rho) && std::isfinite(z) &&
                        std::isfinite(zp);
    const FarPath f = far_path(k_p, k_m, rho);
    if (far_pair(f, z, zp)) {
        double far_left = 0.0;
        six_point_far(f, z, zp, rtol, depth, gx, gw, ng, out, &far_left);
        if (answered(out, finite)) {
            if (unmet) *unmet += far_left;
            return true;
        }
    }
    const bool reach = qn_saddle::saddle_reach(k_p, k_m, rho, z, zp);
    // The saddle route's rows meet `held`; of their error only what lies beyond the
    // phase's rounding counts against rtol.
    const double held = qn_saddle::phase_held_rtol(k_p, k_m, rho, z, zp, rtol);
    const bool saddle_first = reach && qn_saddle::saddle_worth(k_p, k_m, rho, z, zp);
    double left = 0.0;
    const auto counted = [&](const cd* row) {
        return qn_saddle::beyond_phase_rounding(left, rtol, held, row);
    };
    const bool beyond = !qn_saddle::real_axis_reach(k_p, k_m, rho, z, zp);
    // A saddle row short of rtol beyond today's path's reach is the answer (its error
    // counted) unless a route of close branch points meets rtol. Close branch points try
    // their own routes before the saddle route's other paths (one of those, traced in one
    // height with the other carried, came 1.1e-10 off at every rtol for 1 - 1e-6j).
    const bool close = beyond && f.usable && f.joined >= 0;
    bool saddle_short = false;
    cd short_row[6];
    if (saddle_first &&
        six_point_saddle_any(k_p, k_m, rho, z, zp, rtol, depth, gx, gw, ng, out, &left, !close) &&
        answered(out, finite)) {
        if (qn_contour::depth_met(left, held, out)) {
            if (unmet) *unmet += counted(out);
            return true;
        }
        saddle_short = beyond;
        for (int c = 0; c < 6; ++c) short_row[c] = out[c];
    }
    if (beyond && far_close_pair(f, z, zp)) {
        double far_left = 0.0;
        six_point_far(f, z, zp, rtol, depth, gx, gw, ng, out, &far_left);
        if (answered(out, finite) && qn_contour::depth_met(far_left, rtol, out)) {
            if (unmet) *unmet += far_left;
            return true;
        }
    }
    if (close && !f.has_pole) {
        qn_window::WindowPath w;
        qn_window::window_path(k_p, k_m, rho, z, zp, w);
        double window_left = 0.0;
        if (w.usable) {
            qn_window::six_point_window(w, rtol, depth, gx, gw, ng, out, &window_left);
            if (answered(out, finite) && qn_contour::depth_met(window_left, rtol, out)) {
                if (unmet) *unmet += window_left;
                return true;
            }
        }
    }
    if (close && saddle_first &&
        six_point_saddle_any(k_p, k_m, rho, z, zp, rtol, depth, gx, gw, ng, out, &left) &&
        answered(out, finite)) {
        saddle_short = true;
        for (int c = 0; c < 6; ++c) short_row[c] = out[c];
    }
    if (saddle_short) {
        for (int c = 0; c < 6; ++c) out[c] = short_row[c];
        if (unmet) *unmet += counted(out);
        return true;
    }
    double own = 0.0, own_spent = 0.0;
    const bool ok = qn680::six_point_one(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour, gx,
                                         gw, ng, out, &own, &own_spent);
    if (!answered(out, finite)) own = HUGE_VAL;
    // A row shown within rtol only by the slack its panels' summed estimates get (where they
    // sit at the rounding of panels far larger than the row, their sum is its error's size:
    // deep sources came back up to 5 rtol off) takes the saddle path's where that meets rtol.
    const bool leaned = !qn_contour::depth_met(own_spent, rtol, out);
    if (reach && !saddle_first && (!ok || !qn_contour::depth_met(own, rtol, out) || leaned)) {
        cd alt[6];
        // Below the smallest normal double, where neither row meets rtol of itself, the
        // saddle row stands when it meets the floor that this row misses (the real axis
        // cancels down to such results, leaving errors near the floor itself).
        const bool floor_only = !ok || !qn_contour::row_met(own, rtol, out);
        if (six_point_saddle_any(k_p, k_m, rho, z, zp, rtol, depth, gx, gw, ng, alt, &left) &&
            answered(alt, finite) &&
            (qn_contour::depth_met(left, held, alt) ||
             (floor_only && qn_contour::row_met(left, rtol, alt)))) {
            for (int c = 0; c < 6; ++c) out[c] = alt[c];
            if (unmet) *unmet += counted(out);
            return true;
        }
    }
    if (unmet) *unmet += own;
    return ok;
}

// A far column's rule: per cut abscissa two nodes, right side with +weight and
// left side with -weight, each with its own g; then the pole as a residue node.
inline void far_column_rule(const FarPath& f, int p, const double* gx, const double* gw, int ng,
                            qn899::Scratch& s) {
    s.lam.clear();
    s.w.clear();
    s.gp_given.clear();
    s.gm_given.clear();
    s.residue.clear();
    double e[QN_FAR_MAX_EDGES];
    for (int line = 0; line < f.n_lines; ++line) {
        s.edges.assign(e, e + cut_edges(f, line, e));
        qn899::fixed_gauss(s.edges, p, gx, gw, ng, s.t, s.wt);
        for (std::size_t i = 0; i < s.t.size(); ++i) {
            CutPoint q;
            cut_point(f, line, s.t[i], q);
            const cd w = q.fac * s.wt[i];
            s.lam.push_back(q.lam);
            s.w.push_back(w);
            s.gp_given.push_back(q.gr[0]);
            s.gm_given.push_back(q.gr[1]);
            s.lam.push_back(q.lam);
            s.w.push_back(-w);
            s.gp_given.push_back(q.gl[0]);
            s.gm_given.push_back(q.gl[1]);
        }
    }
    s.residue.assign(s.lam.size(), 0);
    if (f.has_pole) {
        s.lam.push_back(f.pole);
        s.w.push_back(pole_weight(f));
        s.gp_given.push_back(gamma_tilt(f.pole, f.k[0], f.d));
        s.gm_given.push_back(gamma_tilt(f.pole, f.k[1], f.d));
        s.residue.push_back(1);
    }
}

// The far rule has no error control of its own: a column batch asked for a
// tolerance gives it at least this resolution (its measured setting).
constexpr int QN_FAR_P_UNDER_RTOL = 2;

// Node count of a far column's rule, for callers that budget memory.
inline std::size_t far_column_size(const FarPath& f, int p, int ng) {
    double e[QN_FAR_MAX_EDGES];
    std::size_t panels = 0;
    for (int line = 0; line < f.n_lines; ++line) panels += cut_edges(f, line, e) - 1;
    return panels * 2 * (std::size_t(1) << p) * ng + (f.has_pole ? 1 : 0);
}

}  // namespace qn_far
