// Column evaluator: one fixed rule per column of members sharing rho, the
// per-node kernel factors, and the member sums at the CPU's level
// (_member_sums_inline.h, chosen in _cpu_levels.cpp). Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "_branch_cut_inline.h"
#include "_contour_engine_inline.h"
#include "_cpu_levels.h"
#include "_hankel_inline.h"
#include "_kronrod_rule_inline.h"
#include "_point_evaluator_inline.h"

namespace qn899 {

using qn_contour::cd;
using qn_contour::QN_PI;
using qn_branch::gamma_cut;

using qn_member_sums::QN_BLOCK;
using qn_member_sums::QN_EXP_ZERO;

// A column's rule and factors. The first four arrays are working space of the
// rule builder; lam and w are the rule; the rest are the per-node factors.
struct Scratch {
    std::vector<double> edges;
    std::vector<double> seeded;
    std::vector<double> t;
    std::vector<double> wt;
    std::vector<cd> lam;
    std::vector<cd> w;
    std::vector<double> gpr, gpi;
    std::vector<double> gmr, gmi;
    std::vector<double> fr, fi;
    // Set by rules whose nodes sit on both sides of a cut, where g is not
    // gamma_cut's: per-node g, and which nodes are residues (empty otherwise).
    std::vector<cd> gp_given, gm_given;
    std::vector<unsigned char> residue;
};

// Smallest z - zp of the column: its closest member decays slowest, so it
// bounds the path for all of them.
template <class ZView, class PView>
inline double s_min_of(const ZView& zb, const PView& pb, std::int64_t lo, std::int64_t hi) {
    double s_min = zb(lo) - pb(lo);
    for (std::int64_t i = lo + 1; i < hi; ++i) {
        const double d = zb(i) - pb(i);
        if (d < s_min) s_min = d;
    }
    return s_min;
}

// Cuts each edge interval into pieces no longer than one period of J0(lam rho)
// and, away from 0, no longer than their start (geometric growth). The piece
// count grows like lam_top·rho/2π, so very distant columns make large rules; a
// piece that would make no progress in double precision ends the interval.
inline void sub_seed(const std::vector<double>& edges, double rho, std::vector<double>& out) {
    const double lat = rho > 0.0 ? 6.283185307179586 / rho
                                 : std::numeric_limits<double>::infinity();
    out.clear();
    out.push_back(edges[0]);
    for (std::size_t i = 1; i < edges.size(); ++i) {
        const double e = edges[i];
        for (;;) {
            const double lo = out.back();
            double step = std::min(e - lo, lat);
            if (lo > 0.0) step = std::min(step, lo);
            if (lo + step >= e || !(lo + step > lo)) break;
            out.push_back(lo + step);
        }
        out.push_back(e);
    }
}

// At least as many pieces as sub_seed makes of [e0, e1]: those cut at one
// period, those cut at their start (each doubles the start, so at most
// log2(reach/start) + 1 of them), the first and the last.
inline double sub_seed_pieces_bound(double e0, double e1, double rho) {
    if (!(e1 > e0)) return 1.0;  // still one interval
    const double lat = rho > 0.0 ? 6.283185307179586 / rho
                                 : std::numeric_limits<double>::infinity();
    double n = (e1 - e0) / lat + 3.0;
    const double start = e0 > 0.0 ? e0 : std::min(e1, lat);
    const double reach = std::min(lat, e1);
    if (start > 0.0 && start < reach) n += std::log2(reach / start) + 1.0;
    return n;
}

// Composite Gauss rule: 2^p panels per edge interval.
inline void fixed_gauss(const std::vector<double>& edges, int p, const double* gx,
                        const double* gw, int ng, std::vector<double>& t,
                        std::vector<double>& wt) {
    t.clear();
    wt.clear();
    const int npan = 1 << p;
    for (std::size_t i = 1; i < edges.size(); ++i) {
        const double e0 = edges[i - 1], e1 = edges[i];
        const double d = (e1 - e0) / npan;
        for (int j = 0; j < npan; ++j) {
            const double a = e0 + j * d;
            const double b = (j + 1 == npan) ? e1 : e0 + (j + 1) * d;
            const double mid = 0.5 * (a + b), half = 0.5 * (b - a);
            for (int q = 0; q < ng; ++q) {
                t.push_back(mid + half * gx[q]);
                wt.push_back(half * gw[q]);
            }
        }
    }
}

// Whether a column's path can be laid out: finite scalars and a positive ray
// start. Otherwise the edge loops would not end, or NaN nodes would vanish in
// the block skip and leave a finite, wrong sum; such columns get NaN rows.
inline bool column_is_computable(double rho, double k_p, const cd& k_m, double lam_mult,
                                 double detour) {
    return std::isfinite(rho) && std::isfinite(k_p) && std::isfinite(k_m.real()) &&
           std::isfinite(k_m.imag()) && std::isfinite(lam_mult) && std::isfinite(detour) &&
           lam_mult > 0.0 && std::max(k_p, std::abs(k_m)) > 0.0;
}

// Edges of the rays' panels: doubling lengths from 0 until 60 decay lengths
// past the head's reach 1.1 kk (kk = max(k_p, |k_m|)). Rays from a range cut
// short of it (deep sources) start where g_m is far from lam: there the height
// factor has not begun to decay, and over sea water it grows along the down ray.
inline void ray_edges(double lam_top, double kk, double scale, std::vector<double>& edges) {
    const double end = 60.0 * scale + 1.4142135623730951 * std::max(0.0, 1.1 * kk - lam_top);
    double step = std::min(lam_top, 0.25 * scale);
    edges.assign({0.0});
    while (edges.back() < end && step > 0.0) {
        edges.push_back(edges.back() + step);
        step *= 2.0;
    }
}

// Head edges over [0, a_head]; returns their count.
inline int column_head_edges(double a_head, double k_p, const cd& k_m,
                             double (&head)[qn_contour::QN_HEAD_MAX_EDGES]) {
    const double marks[2] = {k_p, std::fabs(k_m.real())};
    return qn_contour::head_edges(a_head, marks, 2, head);
}

// Bytes a rule node occupies in Scratch (rule, factors, given g of cut rules,
// working space and the growth slack of the pushed vectors).
constexpr double QN_COLUMN_BYTES_PER_NODE = 256.0;

// An upper bound on the node count column_rule makes for these arguments,
// known before anything is built; a column that cannot be laid out counts 0.
// Any rule that replaces column_rule must keep this a bound on its size.
inline double column_rule_size(double rho, double k_p, const cd& k_m, double s_min,
                               double lam_mult, int p, double detour, int ng) {
    if (!column_is_computable(rho, k_p, k_m, lam_mult, detour)) return 0.0;
    double a_head, lam_top;
    qn680::spectral_extents(k_p, k_m, s_min, lam_mult, a_head, lam_top);
    double head[qn_contour::QN_HEAD_MAX_EDGES];
    const int ne = column_head_edges(a_head, k_p, k_m, head);
    double pieces = sub_seed_pieces_bound(a_head, lam_top, rho);
    for (int i = 1; i < ne; ++i) pieces += sub_seed_pieces_bound(head[i - 1], head[i], rho);
    std::vector<double> rays;
    ray_edges(lam_top, std::max(k_p, std::abs(k_m)), 1.4142135623730951 / (s_min + rho), rays);
    pieces += (rho == 0.0 ? 1.0 : 2.0) * static_cast<double>(rays.size() - 1);
    return std::ldexp(pieces, p) * ng;
}

// The three kinds of path section. node(t) gives the spectral point lam(t),
// the path derivative dl and the radial factor b (J0, or the Hankel half of J0
// that decays along a ray, or 1 for rho = 0); a node of Gauss weight wt gets
// the rule weight (wt dl) b.
// nodes(t, n, ...) does the same for n <= QN_LANES abscissae at once.
struct ArchPath {  // lam(t) = t + iH sin(pi t / a)
    double a, H, rho;
    void nodes(const double* t, int n, cd* lam, cd* dl, cd* b) const {
        qn_contour::arch_nodes(a, H, t, n, lam, dl);
        qn680::j0_panel(lam, rho, n, b);
    }
};

struct AxisPath {  // the real axis, J0 taken at real arguments
    double rho;
    void nodes(const double* t, int n, cd* lam, cd* dl, cd* b) const {
        for (int j = 0; j < n; ++j) {
            lam[j] = cd(t[j], 0.0);
            dl[j] = cd(1.0, 0.0);
        }
        qn680::j0_panel(lam, rho, n, b);
    }
};

constexpr cd QN_RAY_UP(0.7071067811865476, 0.7071067811865475);  // e^{i pi/4}

struct RayPath {  // lam_top + t dir
    double lam_top;
    cd dir;
    double rho;
    qn680::HankelLog* log;  // shared by the column's up and down ray
    void nodes(const double* t, int n, cd* lam, cd* dl, cd* b) const {
        const int kind = dir.imag() > 0.0 ? qn680::RAY_H1 : qn680::RAY_H2;
        for (int j = 0; j < n; ++j) {
            lam[j] = cd(lam_top, 0.0) + t[j] * dir;
            dl[j] = dir;
            b[j] = 1.0;
        }
        if (rho != 0.0) qn680::hankel_halves(kind, lam, rho, t, n, log, b);
    }
};

// The rays' pieces, for Hankel factors by interpolation where that checks out.
inline void cover_rays(qn680::HankelLog& log, double lam_top, double rho,
                       const std::vector<double>& edges) {
    log.ray.start(lam_top, rho);
    if (rho == 0.0) return;
    for (std::size_t i = 1; i < edges.size(); ++i) log.ray.cover(edges[i - 1], edges[i]);
}

// Nodes and weights of a section from the abscissae in s.t, s.wt.
template <class Path>
inline void append_nodes(const Path& path, Scratch& s) {
    using qn_kernel_lanes::QN_LANES;
    qn_contour::UnsetComplex<QN_LANES> lam, dl, b;
    for (std::size_t i0 = 0; i0 < s.t.size(); i0 += QN_LANES) {
        const int nb = static_cast<int>(std::min<std::size_t>(QN_LANES, s.t.size() - i0));
        path.nodes(s.t.data() + i0, nb, lam, dl, b);
        for (int j = 0; j < nb; ++j) {
            s.lam.push_back(lam[j]);
            s.w.push_back((s.wt[i0 + j] * dl[j]) * b[j]);
        }
    }
}

// A rule's extents for the closest member's separation s_min, an empty rule in
// s, and the distance the path uses (see rho_on_path).
inline double start_rule(double rho, double k_p, const cd& k_m, double s_min, double lam_mult,
                         double& a_head, double& lam_top, Scratch& s) {
    qn680::spectral_extents(k_p, k_m, s_min, lam_mult, a_head, lam_top);
    s.lam.clear();
    s.w.clear();
    s.gp_given.clear();
    s.gm_given.clear();
    s.residue.clear();
    return qn680::rho_on_path(rho, lam_top, s_min);
}

// The column's nodes and weights: the head arch, the real-axis middle and the
// 45-degree rays, with J0 or a Hankel half folded into each weight; 2^p Gauss
// panels on every piece.
inline void column_rule(double rho, double k_p, const cd& k_m, double s_min, double lam_mult,
                        int p, double detour, const double* gx, const double* gw, int ng,
                        Scratch& s) {
    double a_head, lam_top;
    rho = start_rule(rho, k_p, k_m, s_min, lam_mult, a_head, lam_top, s);

    const double H = qn_contour::head_arch_height(a_head, rho, detour);
    double head[qn_contour::QN_HEAD_MAX_EDGES];
    const int ne = column_head_edges(a_head, k_p, k_m, head);
    s.edges.assign(head, head + ne);
    sub_seed(s.edges, rho, s.seeded);
    fixed_gauss(s.seeded, p, gx, gw, ng, s.t, s.wt);
    append_nodes(ArchPath{a_head, H, rho}, s);

    s.edges.assign({a_head, lam_top});
    sub_seed(s.edges, rho, s.seeded);
    fixed_gauss(s.seeded, p, gx, gw, ng, s.t, s.wt);
    append_nodes(AxisPath{rho}, s);

    ray_edges(lam_top, std::max(k_p, std::abs(k_m)), 1.4142135623730951 / (s_min + rho),
              s.edges);
    fixed_gauss(s.edges, p, gx, gw, ng, s.t, s.wt);
    // Default-initialised: its 48 kB need no clearing.
    std::unique_ptr<qn680::HankelLog> log(new qn680::HankelLog);
    cover_rays(*log, lam_top, rho, s.edges);
    append_nodes(RayPath{lam_top, QN_RAY_UP, rho, log.get()}, s);
    if (rho != 0.0) append_nodes(RayPath{lam_top, std::conj(QN_RAY_UP), rho, log.get()}, s);
}

// Bisections an adaptive column rule may spend beyond one per starting panel;
// past that its remaining panels are taken as they are, so its node count
// stays below adaptive_rule_node_bound.
constexpr std::int64_t QN_REFINE_EXTRA = 4096;

// Accepted panels whose sizes add up to more than this many times a tested member's
// integral cancel: their summed error estimates, without the point batch's slack, must
// meet rtol. Deep sources' panels add up to 1e4 times and more, and the kept halves
// shared the tally's size (0.3 to 0.5 of it off). Ordinary columns passed by the slack
// stay below 50 up to rho k 100: there the tally is the one-panel estimates' pessimism
// (members within 1e-13).
constexpr double QN_CANCELLING_MASS = 100.0;
// Past this many times, the summed estimates count QN_SPENT_SLACK times over (see below).
constexpr double QN_SHORT_MASS = 1000.0;

// An upper bound on the node count of adaptive_column_rule, from column_rule's
// at the same p (its starting panels, fixed / ng of them at most: the Kronrod
// panels' longer pieces are no more): every starting panel and every bisection of
// the budget leaves at most one accepted panel, which carries two Gauss panels or
// one Kronrod panel of 2 ng + 1 nodes.
inline double adaptive_column_rule_size(double rho, double k_p, const cd& k_m, double s_min,
                                        double lam_mult, int p, double detour, int ng) {
    const double fixed = column_rule_size(rho, k_p, k_m, s_min, lam_mult, p, detour, ng);
    if (fixed == 0.0) return 0.0;
    return (4.0 + 2.0 / ng) * fixed + (2.0 * ng + 1.0) * static_cast<double>(QN_REFINE_EXTRA);
}

// A column panel's test: the point batch's joint test, but against the
// smaller of the panel and the member's whole integral `ref`, so that panels
// much larger than an integral that cancels over many J0 periods are resolved
// to rtol of the integral, not of themselves. A change at the rounding level
// of the panel always passes. Without `panel_scale` the test is against `ref`
// alone: the members tested beside the closest one do not set the path, and
// their panels far below their own integral need not be resolved to their size.
// Neither is taken below the smallest normal double (the point batch's floor).
inline bool column_panel_converged(const cd* better, const cd* whole, double rtol, double ref,
                                   bool panel_scale = true) {
    double err, bmax;
    qn_contour::bisection_change<6>(better, whole, err, bmax);
    const double scale = std::max(panel_scale ? std::min(bmax, ref) : ref,
                                  qn_contour::QN_SIZE_FLOOR);
    return err <= std::max(rtol * scale, 1e-14 * bmax);
}

// The members a column's adaptive rule is tested on: the closest to the interface
// first (its integrand decays slowest, so it sets the path), then the farthest,
// the highest and the deepest. A member's integrand is the closest one's times
// exp(g_m dzp - g_p dz), whose size is log-linear in the heights, so the rule's
// relative error over the column is largest at such extremes: a deep member's
// height factor varies faster along the path than the closest member's, and its
// far smaller integral can be missed by panels that resolve the closest one.
// In lossy ground the deepest member's result may lie below every double while
// shallower ones are still 1e-260 and cancel as deep sources do: the deepest
// member still within QN_LIVE_NEPERS of attenuation is tested too.
constexpr int QN_TESTED_MEMBERS = 5;
constexpr double QN_LIVE_NEPERS = 650.0;

struct TestedMembers {
    int n = 0;
    double z[QN_TESTED_MEMBERS] = {};
    double zp[QN_TESTED_MEMBERS] = {};

    void add(double zi, double zpi) {
        for (int m = 0; m < n; ++m)
            if (z[m] == zi && zp[m] == zpi) return;
        z[n] = zi;
        zp[n] = zpi;
        ++n;
    }
};

// One panel's height-free factors, laid out as the member sums read them: the
// tested members beside the closest one are summed by the CPU level's member
// sums, whose exponentials run at the vector width.
struct PanelFactors {
    std::vector<double> gpr, gpi, gmr, gmi, fr, fi;
    explicit PanelFactors(int ng)
        : gpr(ng), gpi(ng), gmr(ng), gmi(ng), fr(6 * static_cast<std::size_t>(ng)),
          fi(6 * static_cast<std::size_t>(ng)) {}
};

// Gauss estimate of the tested members' integrals over [z0, z1] of a path
// section (out[6m + c], member m); the ng nodes and rule weights it used go to
// lam and w, so that an accepted panel needs no second evaluation of J0 or the
// Hankel functions. The closest member's values are the kernel's own; the
// others' are the member sums over the panel's height-free factors (in pf).
template <class Path>
inline void recorded_gauss(const qn680::CoreSix& core, const TestedMembers& tm, PanelFactors& pf,
                           const Path& path, double z0, double z1, const double* gx,
                           const double* gw, int ng, cd* out, cd* lam, cd* w) {
    const double mid = (z0 + z1) * 0.5;
    const double half = (z1 - z0) * 0.5;
    for (int c = 0; c < 6; ++c) out[c] = 0.0;
    using qn_kernel_lanes::QN_LANES;
    qn_contour::UnsetComplex<6 * QN_LANES> kv, f;
    qn_contour::UnsetComplex<QN_LANES> dl, b, gp, gm;
    const bool others = tm.n > 1;
    double t[QN_LANES];
    for (int i0 = 0; i0 < ng; i0 += QN_LANES) {
        const int nb = std::min(QN_LANES, ng - i0);
        for (int j = 0; j < nb; ++j) t[j] = mid + half * gx[i0 + j];
        path.nodes(t, nb, lam + i0, dl, b);
        for (int j = 0; j < nb; ++j) w[i0 + j] = ((half * gw[i0 + j]) * dl[j]) * b[j];
        qn680::six_panel(core, nb, lam + i0, w + i0, kv, others ? static_cast<cd*>(f) : nullptr,
                         others ? static_cast<cd*>(gp) : nullptr,
                         others ? static_cast<cd*>(gm) : nullptr);
        for (int j = 0; j < nb; ++j)
            for (int c = 0; c < 6; ++c) out[c] += kv[6 * j + c];
        if (!others) continue;
        for (int j = 0; j < nb; ++j) {
            const int k = i0 + j;
            pf.gpr[k] = gp[j].real();
            pf.gpi[k] = gp[j].imag();
            pf.gmr[k] = gm[j].real();
            pf.gmi[k] = gm[j].imag();
            for (int c = 0; c < 6; ++c) {
                pf.fr[c * ng + k] = f[6 * j + c].real();
                pf.fi[c * ng + k] = f[6 * j + c].imag();
            }
        }
    }
    if (!others) return;
    const qn_member_sums::MemberFactors mf{pf.gpr.data(), pf.gpi.data(), pf.gmr.data(),
                                           pf.gmi.data(), pf.fr.data(),  pf.fi.data()};
    for (int m = 1; m < tm.n; ++m) {
        double sums[12];
        qn_cpu::active_member_sums->column_member(mf, static_cast<std::size_t>(ng), tm.z[m],
                                                  tm.zp[m], sums);
        for (int c = 0; c < 6; ++c) out[6 * m + c] = cd(sums[2 * c], sums[2 * c + 1]);
    }
}

// Working state of one adaptive column rule: the closest member's kernel, the
// test members, the test, the bisection budget and per-depth slots for the
// nodes of two halves.
struct Refinement {
    const qn680::CoreSix& core;
    const TestedMembers& tm;
    PanelFactors& pf;
    double rtol;
    const double* ref;  // per test member: its whole integral's size
    const double* gx;
    const double* gw;
    int ng;
    std::int64_t budget;
    std::vector<cd> slots;  // depth d: lam then w of the left and right halves, 4 ng
    // Per test member, its integral over the accepted panels, and their error
    // estimates: of those that passed the test, and of those kept out of depth or budget.
    cd sum[6 * QN_TESTED_MEMBERS] = {};
    double spent[QN_TESTED_MEMBERS] = {}, unmet[QN_TESTED_MEMBERS] = {};
    double mass[QN_TESTED_MEMBERS] = {};  // the accepted panels' sizes, summed

    cd* slot(int level) {
        const std::size_t need = static_cast<std::size_t>(level + 1) * 4 * ng;
        if (slots.size() < need) slots.resize(need);
        return slots.data() + static_cast<std::size_t>(level) * 4 * ng;
    }
};

// An accepted panel keeps its own Gauss nodes instead of its halves' where its
// change under bisection, for every test member, is at most QN_WHOLE_KEPT times rtol
// of that member's whole integral (1e-15 of it at rtol 1e-10): the halves are then
// far more accurate than needed, and the change is an estimate of the kept panel's
// own error, counted as it stands. The change says so only above the panel's
// rounding, so a panel whose QN_WHOLE_ROUNDING share would pass that bound keeps its
// halves too (large panels, whose change is rounding noise: deciding on it would
// make the rule depend on the last bits). Smooth and decayed panels, about a quarter
// of a usual column's nodes, keep half their nodes; panels near branch points and
// large ones keep their halves.
constexpr double QN_WHOLE_KEPT = 1e-5;
constexpr double QN_WHOLE_ROUNDING = 1e-13;

// Where a panel's one-panel nodes lie: lam at nodes[at ..), w at nodes[at + ng ..).
// An offset, not a pointer: the per-depth slots grow while the tree deepens.
struct WholeNodes {
    const std::vector<cd>* nodes;
    std::size_t at;
};

// Bisects [z0, z1] (one-panel estimates `whole`, their nodes at `whole_nodes`) until
// column_panel_converged for every test member; every accepted panel appends, left to
// right, its own nodes and weights where they are accurate far past rtol
// (QN_WHOLE_KEPT), else those of its two halves. `depth` bisections are left;
// `level` picks the node slot.
template <class Path>
inline void refine_panel(Refinement& r, const Path& path, double z0, double z1, const cd* whole,
                         WholeNodes whole_nodes, int depth, int level, Scratch& s) {
    const double mid = (z0 + z1) * 0.5;
    cd left[6 * QN_TESTED_MEMBERS], right[6 * QN_TESTED_MEMBERS], better[6 * QN_TESTED_MEMBERS];
    const int ng = r.ng;
    const int nm = r.tm.n;
    cd* nodes = r.slot(level);
    recorded_gauss(r.core, r.tm, r.pf, path, z0, mid, r.gx, r.gw, ng, left, nodes, nodes + ng);
    recorded_gauss(r.core, r.tm, r.pf, path, mid, z1, r.gx, r.gw, ng, right, nodes + 2 * ng,
                   nodes + 3 * ng);
    bool met[QN_TESTED_MEMBERS];
    double err[QN_TESTED_MEMBERS], bmax[QN_TESTED_MEMBERS];
    bool all_met = true, whole_kept = true;
    for (int m = 0; m < nm; ++m) {
        for (int c = 6 * m; c < 6 * m + 6; ++c) better[c] = left[c] + right[c];
        met[m] = column_panel_converged(better + 6 * m, whole + 6 * m, r.rtol, r.ref[m], m == 0);
        all_met = all_met && met[m];
        qn_contour::bisection_change<6>(better + 6 * m, whole + 6 * m, err[m], bmax[m]);
        whole_kept = whole_kept && std::max(err[m], QN_WHOLE_ROUNDING * bmax[m]) <=
                                       QN_WHOLE_KEPT * r.rtol * r.ref[m];
    }
    if (depth <= 0 || r.budget <= 0 || all_met) {
        whole_kept = whole_kept && all_met;
        const cd* kept = whole_kept ? whole : better;
        for (int m = 0; m < nm; ++m) {
            (met[m] ? r.spent[m] : r.unmet[m]) += err[m];
            r.mass[m] += bmax[m];
            for (int c = 6 * m; c < 6 * m + 6; ++c) r.sum[c] += kept[c];
        }
        if (whole_kept) {
            const cd* own = whole_nodes.nodes->data() + whole_nodes.at;
            s.lam.insert(s.lam.end(), own, own + ng);
            s.w.insert(s.w.end(), own + ng, own + 2 * ng);
            return;
        }
        s.lam.insert(s.lam.end(), nodes, nodes + ng);
        s.w.insert(s.w.end(), nodes + ng, nodes + 2 * ng);
        s.lam.insert(s.lam.end(), nodes + 2 * ng, nodes + 3 * ng);
        s.w.insert(s.w.end(), nodes + 3 * ng, nodes + 4 * ng);
        return;
    }
    --r.budget;
    const std::size_t at = static_cast<std::size_t>(level) * 4 * ng;
    refine_panel(r, path, z0, mid, left, WholeNodes{&r.slots, at}, depth - 1, level + 1, s);
    refine_panel(r, path, mid, z1, right, WholeNodes{&r.slots, at + 2 * ng}, depth - 1,
                 level + 1, s);
}

// A section's starting panels: 2^p of every piece, with their one-panel
// estimates (added to `total`); their nodes and weights go to `nodes`, 2 ng each.
struct StartPanel {
    double z0, z1;
    cd whole[6 * QN_TESTED_MEMBERS];
};

template <class Path>
inline void start_panels(const qn680::CoreSix& core, const TestedMembers& tm, PanelFactors& pf,
                         const Path& path,
                         const std::vector<double>& pieces, int p, const double* gx,
                         const double* gw, int ng, std::vector<cd>& nodes,
                         std::vector<StartPanel>& out, cd* total) {
    out.clear();
    const int npan = 1 << p;
    std::size_t panels = 0;
    for (std::size_t i = 1; i < pieces.size(); ++i) panels += static_cast<std::size_t>(npan);
    nodes.resize(2 * static_cast<std::size_t>(ng) * panels);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const double e0 = pieces[i - 1], e1 = pieces[i];
        const double d = (e1 - e0) / npan;
        for (int j = 0; j < npan; ++j) {
            StartPanel sp;
            sp.z0 = e0 + j * d;
            sp.z1 = (j + 1 == npan) ? e1 : e0 + (j + 1) * d;
            cd* own = nodes.data() + 2 * static_cast<std::size_t>(ng) * out.size();
            recorded_gauss(core, tm, pf, path, sp.z0, sp.z1, gx, gw, ng, sp.whole, own, own + ng);
            for (int c = 0; c < 6 * tm.n; ++c) total[c] += sp.whole[c];
            out.push_back(sp);
        }
    }
}

template <class Path>
inline void refined_section(Refinement& r, const Path& path, const std::vector<StartPanel>& panels,
                            const std::vector<cd>& nodes, int depth, Scratch& s) {
    for (std::size_t i = 0; i < panels.size(); ++i)
        refine_panel(r, path, panels[i].z0, panels[i].z1, panels[i].whole,
                     WholeNodes{&nodes, 2 * static_cast<std::size_t>(r.ng) * i}, depth, 0, s);
}

// An embedded Gauss-Kronrod pair in place of the two halves: a panel is tested by
// its Kronrod estimate (2 ng + 1 nodes) against the Gauss estimate on the ng nodes
// among them, whose difference bounds the Gauss rule's error and far exceeds the
// Kronrod rule's. A tested panel costs 2 ng + 1 evaluations and an accepted one keeps
// them, where the halves cost 2 ng beyond the panel's own ng and kept 2 ng. A panel
// accurate far past rtol (QN_WHOLE_KEPT) keeps its Gauss nodes alone, as with the
// halves. The starting pieces span QN_KRONROD_PERIODS periods of J0, where the halves'
// span one: the Kronrod rule resolves them with about as many nodes as the halves did.
constexpr double QN_KRONROD_PERIODS = 4.0;

// The Kronrod panels' head edges: thirds of a_head and the branch points' real positions
// (the marks of the halves' head, scaled by 1 alone), sorted and distinct; returns their
// count. The halves' graded marks and sevenths each became a kept panel, where the
// Kronrod test bisects only the pieces that need it.
inline int kronrod_head_edges(double a_head, double k_p, const cd& k_m,
                              double (&head)[qn_contour::QN_HEAD_MAX_EDGES]) {
    head[0] = 0.0;
    head[1] = (a_head * 1.0) / 3.0;
    head[2] = (a_head * 2.0) / 3.0;
    head[3] = a_head;
    int ne = 4;
    for (const double m : {k_p, std::fabs(k_m.real())}) {
        if (!(0.0 < m && m < a_head)) continue;
        // Insertion: the marks lie inside, so the indices stay in the list.
        int j = ne++;
        while (j > 0 && m < head[j - 1]) {
            head[j] = head[j - 1];
            --j;
        }
        head[j] = m;
    }
    int nd = 1;
    for (int i = 1; i < ne; ++i)
        if (head[i] != head[nd - 1]) head[nd++] = head[i];
    return nd;
}

// The Kronrod panels' ray edges: the doubling ones past the first three, whose pieces a
// quarter, a half and one decay length long each became a kept panel.
inline void kronrod_ray_edges(std::vector<double>& edges) {
    if (edges.size() > 5) edges.erase(edges.begin() + 1, edges.begin() + 4);
}

// The extension and the tested members' factors on its nodes (pk) and on its Gauss
// nodes (pg). A panel's block of nodes: lam and the Kronrod weights (2 ng + 1 each),
// then the Gauss weights (ng).
struct KronrodWork {
    const qn_kronrod::KronrodRule& rule;
    PanelFactors pk, pg;
    KronrodWork(const qn_kronrod::KronrodRule& kr, int members)
        : rule(kr), pk(members > 1 ? 2 * kr.ng + 1 : 0), pg(members > 1 ? kr.ng : 0) {}
    int nodes() const { return 2 * rule.ng + 1; }
    std::size_t block() const { return 2 * static_cast<std::size_t>(nodes()) + rule.ng; }
};

// The tested members' Kronrod (K) and Gauss (G) estimates over [z0, z1], the nodes
// and weights they used in `block`; as recorded_gauss, the others' by member sums.
template <class Path>
inline void recorded_kronrod(const qn680::CoreSix& core, const TestedMembers& tm, KronrodWork& kw,
                             const Path& path, double z0, double z1, const double* gw, cd* K,
                             cd* G, cd* block) {
    using qn_kernel_lanes::QN_LANES;
    const double mid = (z0 + z1) * 0.5;
    const double half = (z1 - z0) * 0.5;
    const int nk = kw.nodes();
    const int ng = kw.rule.ng;
    const double* kx = kw.rule.x.data();
    const double* kwt = kw.rule.w.data();
    PanelFactors& pk = kw.pk;
    PanelFactors& pg = kw.pg;
    cd* lam = block;
    cd* wk = block + nk;
    cd* wg = block + 2 * nk;
    for (int c = 0; c < 6; ++c) K[c] = G[c] = 0.0;
    qn_contour::UnsetComplex<6 * QN_LANES> kv, f;
    qn_contour::UnsetComplex<QN_LANES> dl, b, gp, gm;
    const bool others = tm.n > 1;
    double t[QN_LANES];
    for (int i0 = 0; i0 < nk; i0 += QN_LANES) {
        const int nb = std::min(QN_LANES, nk - i0);
        for (int j = 0; j < nb; ++j) t[j] = mid + half * kx[i0 + j];
        path.nodes(t, nb, lam + i0, dl, b);
        for (int j = 0; j < nb; ++j) wk[i0 + j] = ((half * kwt[i0 + j]) * dl[j]) * b[j];
        qn680::six_panel(core, nb, lam + i0, wk + i0, kv, others ? static_cast<cd*>(f) : nullptr,
                         others ? static_cast<cd*>(gp) : nullptr,
                         others ? static_cast<cd*>(gm) : nullptr);
        for (int j = 0; j < nb; ++j) {
            const int k = i0 + j;
            const bool gauss = (k & 1) != 0;  // the Gauss nodes sit at odd indices
            const int q = k >> 1;
            const double ratio = gauss ? gw[q] / kwt[k] : 0.0;
            if (gauss) wg[q] = ((half * gw[q]) * dl[j]) * b[j];
            for (int c = 0; c < 6; ++c) {
                K[c] += kv[6 * j + c];
                if (gauss) G[c] += kv[6 * j + c] * ratio;
            }
            if (!others) continue;
            pk.gpr[k] = gp[j].real();
            pk.gpi[k] = gp[j].imag();
            pk.gmr[k] = gm[j].real();
            pk.gmi[k] = gm[j].imag();
            for (int c = 0; c < 6; ++c) {
                pk.fr[c * nk + k] = f[6 * j + c].real();
                pk.fi[c * nk + k] = f[6 * j + c].imag();
            }
            if (!gauss) continue;
            pg.gpr[q] = gp[j].real();
            pg.gpi[q] = gp[j].imag();
            pg.gmr[q] = gm[j].real();
            pg.gmi[q] = gm[j].imag();
            for (int c = 0; c < 6; ++c) {
                pg.fr[c * ng + q] = f[6 * j + c].real() * ratio;
                pg.fi[c * ng + q] = f[6 * j + c].imag() * ratio;
            }
        }
    }
    if (!others) return;
    for (PanelFactors* pf : {&pk, &pg}) {
        const std::size_t n = pf->gpr.size();
        const qn_member_sums::MemberFactors mf{pf->gpr.data(), pf->gpi.data(), pf->gmr.data(),
                                               pf->gmi.data(), pf->fr.data(),  pf->fi.data()};
        cd* out = pf == &pk ? K : G;
        for (int m = 1; m < tm.n; ++m) {
            double sums[12];
            qn_cpu::active_member_sums->column_member(mf, n, tm.z[m], tm.zp[m], sums);
            for (int c = 0; c < 6; ++c) out[6 * m + c] = cd(sums[2 * c], sums[2 * c + 1]);
        }
    }
}

struct KronrodPanel {
    double z0, z1;
    cd K[6 * QN_TESTED_MEMBERS], G[6 * QN_TESTED_MEMBERS];
};

// Bisects [z0, z1] (estimates K, G, nodes at `at`) until column_panel_converged for
// every test member, K against G; an accepted panel appends its Kronrod nodes, or its
// Gauss nodes where those are accurate far past rtol.
template <class Path>
inline void refine_kronrod(Refinement& r, KronrodWork& kw, const Path& path, double z0, double z1,
                           const cd* K, const cd* G, WholeNodes at, int depth, int level,
                           Scratch& s) {
    const int nm = r.tm.n;
    const int nk = kw.nodes();
    const std::size_t block = kw.block();
    bool met[QN_TESTED_MEMBERS];
    double err[QN_TESTED_MEMBERS], bmax[QN_TESTED_MEMBERS];
    bool all_met = true, whole_kept = true;
    for (int m = 0; m < nm; ++m) {
        met[m] = column_panel_converged(K + 6 * m, G + 6 * m, r.rtol, r.ref[m], m == 0);
        all_met = all_met && met[m];
        qn_contour::bisection_change<6>(K + 6 * m, G + 6 * m, err[m], bmax[m]);
        whole_kept = whole_kept && std::max(err[m], QN_WHOLE_ROUNDING * bmax[m]) <=
                                       QN_WHOLE_KEPT * r.rtol * r.ref[m];
    }
    if (depth <= 0 || r.budget <= 0 || all_met) {
        whole_kept = whole_kept && all_met;
        const cd* kept = whole_kept ? G : K;
        for (int m = 0; m < nm; ++m) {
            (met[m] ? r.spent[m] : r.unmet[m]) += err[m];
            r.mass[m] += bmax[m];
            for (int c = 6 * m; c < 6 * m + 6; ++c) r.sum[c] += kept[c];
        }
        const cd* blk = at.nodes->data() + at.at;
        if (whole_kept) {
            for (int q = 0; q < r.ng; ++q) s.lam.push_back(blk[2 * q + 1]);
            s.w.insert(s.w.end(), blk + 2 * nk, blk + block);
        } else {
            s.lam.insert(s.lam.end(), blk, blk + nk);
            s.w.insert(s.w.end(), blk + nk, blk + 2 * nk);
        }
        return;
    }
    --r.budget;
    const double mid = (z0 + z1) * 0.5;
    const std::size_t here = static_cast<std::size_t>(level) * 2 * block;
    if (r.slots.size() < here + 2 * block) r.slots.resize(here + 2 * block);
    cd kl[6 * QN_TESTED_MEMBERS], gl[6 * QN_TESTED_MEMBERS];
    cd kr[6 * QN_TESTED_MEMBERS], gr[6 * QN_TESTED_MEMBERS];
    recorded_kronrod(r.core, r.tm, kw, path, z0, mid, r.gw, kl, gl, r.slots.data() + here);
    recorded_kronrod(r.core, r.tm, kw, path, mid, z1, r.gw, kr, gr,
                     r.slots.data() + here + block);
    refine_kronrod(r, kw, path, z0, mid, kl, gl, WholeNodes{&r.slots, here}, depth - 1,
                   level + 1, s);
    refine_kronrod(r, kw, path, mid, z1, kr, gr, WholeNodes{&r.slots, here + block}, depth - 1,
                   level + 1, s);
}

// A section's starting panels as start_panels, each with its Kronrod and Gauss
// estimates (G added to `total`, the reference sizes as with one Gauss panel each).
template <class Path>
inline void start_kronrod_panels(const qn680::CoreSix& core, const TestedMembers& tm,
                                 KronrodWork& kw, const Path& path,
                                 const std::vector<double>& pieces, int p, const double* gw,
                                 std::vector<cd>& nodes, std::vector<KronrodPanel>& out,
                                 cd* total) {
    out.clear();
    const int npan = 1 << p;
    std::size_t panels = 0;
    for (std::size_t i = 1; i < pieces.size(); ++i) panels += static_cast<std::size_t>(npan);
    nodes.resize(kw.block() * panels);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const double e0 = pieces[i - 1], e1 = pieces[i];
        const double d = (e1 - e0) / npan;
        for (int j = 0; j < npan; ++j) {
            KronrodPanel kp;
            kp.z0 = e0 + j * d;
            kp.z1 = (j + 1 == npan) ? e1 : e0 + (j + 1) * d;
            recorded_kronrod(core, tm, kw, path, kp.z0, kp.z1, gw, kp.K, kp.G,
                             nodes.data() + kw.block() * out.size());
            for (int c = 0; c < 6 * tm.n; ++c) total[c] += kp.G[c];
            out.push_back(kp);
        }
    }
}

template <class Path>
inline void kronrod_section(Refinement& r, KronrodWork& kw, const Path& path,
                            const std::vector<KronrodPanel>& panels, const std::vector<cd>& nodes,
                            int depth, Scratch& s) {
    for (std::size_t i = 0; i < panels.size(); ++i)
        refine_kronrod(r, kw, path, panels[i].z0, panels[i].z1, panels[i].K, panels[i].G,
                       WholeNodes{&nodes, kw.block() * i}, depth, 0, s);
}

// The tested members' integrals over one more doubling panel past the rays' last
// edge (up and down added), each ray's Hankel half taken directly: the rule
// leaves that stretch out, so it must lie below rtol of the integral. Rays of a
// range cut short of the branch points (deep sources) may not have gone quiet
// where 60 decay lengths of exp(-lam s) end (sea water: 1.6e-7 left out).
inline void past_ray_ends(const qn680::CoreSix& core, const TestedMembers& tm, PanelFactors& pf,
                          double lam_top, double rho, const std::vector<double>& edges,
                          const double* gx, const double* gw, int ng, std::vector<cd>& work,
                          cd* past) {
    const std::size_t n = edges.size();
    if (n < 2) return;
    const double t0 = edges[n - 1], t1 = t0 + 2.0 * (edges[n - 1] - edges[n - 2]);
    work.resize(2 * static_cast<std::size_t>(ng));
    cd part[6 * QN_TESTED_MEMBERS];
    for (const cd dir : {QN_RAY_UP, std::conj(QN_RAY_UP)}) {
        if (rho == 0.0 && dir.imag() < 0.0) break;
        recorded_gauss(core, tm, pf, RayPath{lam_top, dir, rho, nullptr}, t0, t1, gx, gw, ng,
                       part, work.data(), work.data() + ng);
        for (int c = 0; c < 6 * tm.n; ++c) past[c] += part[c];
    }
}

// The error-controlled twin of column_rule: the same path and starting pieces
// (2^p panels each; QN_KRONROD_PERIODS periods of J0 long where the Gauss rule has
// a Kronrod extension, which then tests each panel in place of its two halves), but
// every panel is bisected until the integrand of every test member passes the joint
// test at rtol, against the smaller of the panel and that member's whole integral.
// The first member, the closest (the
// slowest-decaying one), sets the path. The accepted panels are then the rule of
// every member: the head arch gets what it needs near the branch points at high
// contrast, and ordinary media keep one bisection level where the fixed rule
// spends two. False when a test member's integral is not shown within rtol:
// panels kept out of depth or budget, or panels far larger than the integral (a
// source deep in lossy ground) whose summed error estimates pass rtol of it (ten
// times rtol where the panels do not cancel).
inline bool adaptive_column_rule(double rho, double k_p, const cd& k_m, const TestedMembers& tm,
                                 double lam_mult, int p, double rtol, int depth, double detour,
                                 const double* gx, const double* gw, int ng, Scratch& s) {
    const double s_min = tm.z[0] - tm.zp[0];
    double a_head, lam_top;
    rho = start_rule(rho, k_p, k_m, s_min, lam_mult, a_head, lam_top, s);
    const qn680::CoreSix core = qn680::core_six(k_p, k_m, tm.z[0], tm.zp[0]);
    const ArchPath head_path{a_head, qn_contour::head_arch_height(a_head, rho, detour), rho};
    const AxisPath mid_path{rho};
    // Default-initialised: its 48 kB need no clearing.
    std::unique_ptr<qn680::HankelLog> log(new qn680::HankelLog);
    const RayPath up_path{lam_top, QN_RAY_UP, rho, log.get()};
    const RayPath dn_path{lam_top, std::conj(QN_RAY_UP), rho, log.get()};

    // First every section's starting panels: their sums are the reference sizes.
    PanelFactors pf(tm.n > 1 ? ng : 0);
    cd total[6 * QN_TESTED_MEMBERS] = {};
    std::vector<StartPanel> head_panels, mid_panels, up_panels, dn_panels;
    std::vector<cd> head_nodes, mid_nodes, up_nodes, dn_nodes, work;
    const qn_kronrod::KronrodRule kr = qn_kronrod::kronrod_of(gx, ng);
    const bool kronrod = kr.ng > 0;
    double head[qn_contour::QN_HEAD_MAX_EDGES];
    const int ne = kronrod ? kronrod_head_edges(a_head, k_p, k_m, head)
                           : column_head_edges(a_head, k_p, k_m, head);
    // The Kronrod panels start from pieces of QN_KRONROD_PERIODS periods of J0.
    const double seed_rho = kronrod ? rho / QN_KRONROD_PERIODS : rho;
    s.edges.assign(head, head + ne);
    sub_seed(s.edges, seed_rho, s.seeded);
    KronrodWork kw(kr, kronrod ? tm.n : 0);
    std::vector<KronrodPanel> k_head, k_mid, k_up, k_dn;
    const auto section = [&](const auto& path, std::vector<StartPanel>& panels,
                             std::vector<KronrodPanel>& k_panels, std::vector<cd>& nodes) {
        if (kronrod)
            start_kronrod_panels(core, tm, kw, path, s.seeded, p, gw, nodes, k_panels, total);
        else
            start_panels(core, tm, pf, path, s.seeded, p, gx, gw, ng, nodes, panels, total);
    };
    section(head_path, head_panels, k_head, head_nodes);
    s.edges.assign({a_head, lam_top});
    sub_seed(s.edges, seed_rho, s.seeded);
    section(mid_path, mid_panels, k_mid, mid_nodes);
    ray_edges(lam_top, std::max(k_p, std::abs(k_m)), 1.4142135623730951 / (s_min + rho),
              s.seeded);
    if (kronrod) kronrod_ray_edges(s.seeded);
    cover_rays(*log, lam_top, rho, s.seeded);
    section(up_path, up_panels, k_up, up_nodes);
    if (rho != 0.0) section(dn_path, dn_panels, k_dn, dn_nodes);
    cd past[6 * QN_TESTED_MEMBERS] = {};
    past_ray_ends(core, tm, pf, lam_top, rho, s.seeded, gx, gw, ng, work, past);
    double ref[QN_TESTED_MEMBERS] = {};
    for (int m = 0; m < tm.n; ++m)
        for (int c = 6 * m; c < 6 * m + 6; ++c)
            if (std::abs(total[c]) > ref[m]) ref[m] = std::abs(total[c]);
    const std::int64_t starts = static_cast<std::int64_t>(
        head_panels.size() + mid_panels.size() + up_panels.size() + dn_panels.size() +
        k_head.size() + k_mid.size() + k_up.size() + k_dn.size());

    Refinement r{core, tm, pf, rtol, ref, gx, gw, ng, starts + QN_REFINE_EXTRA, {}};
    // What the rays leave out past their ends is not shown within rtol.
    for (int m = 0; m < tm.n; ++m) {
        double size = 0.0;
        bool finite = true;
        for (int c = 6 * m; c < 6 * m + 6; ++c) {
            size = std::max(size, std::abs(past[c]));
            finite = finite && std::isfinite(past[c].real()) && std::isfinite(past[c].imag());
        }
        r.unmet[m] = finite ? size : std::numeric_limits<double>::infinity();
    }
    if (kronrod) {
        kronrod_section(r, kw, head_path, k_head, head_nodes, depth, s);
        kronrod_section(r, kw, mid_path, k_mid, mid_nodes, depth, s);
        kronrod_section(r, kw, up_path, k_up, up_nodes, depth, s);
        if (rho != 0.0) kronrod_section(r, kw, dn_path, k_dn, dn_nodes, depth, s);
    } else {
        refined_section(r, head_path, head_panels, head_nodes, depth, s);
        refined_section(r, mid_path, mid_panels, mid_nodes, depth, s);
        refined_section(r, up_path, up_panels, up_nodes, depth, s);
        if (rho != 0.0) refined_section(r, dn_path, dn_panels, dn_nodes, depth, s);
    }
    bool met = true;
    for (int m = 0; m < tm.n; ++m) {
        const cd* sum = r.sum + 6 * m;
        double unmet = r.unmet[m];
        // Panels that cancel get no slack, and past QN_SHORT_MASS their summed estimates
        // count that many times over: where they add up to 1e4 times the sum, the Kronrod
        // estimates fell 3x short of the error. Such a column goes to the point batch,
        // which tries the saddle route.
        const bool cancels = !qn_contour::depth_met(r.mass[m], QN_CANCELLING_MASS, sum);
        if (!qn_contour::depth_met(r.mass[m], QN_SHORT_MASS, sum))
            unmet += qn680::QN_SPENT_SLACK * r.spent[m];
        else if (!qn_contour::depth_met(r.spent[m], cancels ? rtol : qn680::QN_SPENT_SLACK * rtol,
                                        sum))
            unmet += r.spent[m];
        met = met && qn_contour::row_met(unmet, rtol, sum);
    }
    return met;
}

// The member with the smallest z - zp, the one whose integrand decays slowest,
// on which an adaptive rule is chosen; among equals the highest, so that the
// choice does not depend on the members' order.
template <class ZView, class PView>
inline std::int64_t closest_member_of(const ZView& zb, const PView& pb, std::int64_t lo,
                                      std::int64_t hi) {
    std::int64_t best = lo;
    double s_min = zb(lo) - pb(lo);
    for (std::int64_t i = lo + 1; i < hi; ++i) {
        const double d = zb(i) - pb(i);
        if (d < s_min || (d == s_min && zb(i) > zb(best))) {
            s_min = d;
            best = i;
        }
    }
    return best;
}

// The test members of members lo..hi-1: the closest (as closest_member_of), then
// the farthest (largest z - zp), the highest, the deepest and the deepest within
// QN_LIVE_NEPERS of attenuation by k_m, each the first such in order; a member
// already named is not tested twice.
template <class ZView, class PView>
inline TestedMembers tested_members_of(const ZView& zb, const PView& pb, std::int64_t lo,
                                   std::int64_t hi, const cd& k_m) {
    const std::int64_t closest = closest_member_of(zb, pb, lo, hi);
    std::int64_t farthest = lo, highest = lo, deepest = lo, live = -1;
    const double loss = std::abs(k_m.imag());
    for (std::int64_t i = lo; i < hi; ++i) {
        if (zb(i) - pb(i) > zb(farthest) - pb(farthest)) farthest = i;
        if (zb(i) > zb(highest)) highest = i;
        if (pb(i) < pb(deepest)) deepest = i;
        if (loss * -pb(i) <= QN_LIVE_NEPERS && (live < 0 || pb(i) < pb(live))) live = i;
    }
    TestedMembers tm;
    for (const std::int64_t i : {closest, farthest, highest, deepest}) tm.add(zb(i), pb(i));
    if (live >= 0) tm.add(zb(live), pb(live));
    return tm;
}

// Everything of the kernel that does not depend on the member's heights,
// times the node weight; real and imaginary parts apart for the vector loops.
inline void column_factors(const cd& k_p, const cd& k_m, Scratch& s) {
    using qn_kernel_lanes::QN_LANES;
    const std::size_t K = s.lam.size();
    s.gpr.resize(K);
    s.gpi.resize(K);
    s.gmr.resize(K);
    s.gmi.resize(K);
    s.fr.resize(6 * K);
    s.fi.resize(6 * K);
    const bool given = s.gp_given.size() == K && s.gm_given.size() == K && s.residue.size() == K;
    // The kernel at zero heights: its factor exp(0) is 1.
    qn680::CoreSix flat;
    flat.k_p = k_p;
    flat.k_m = k_m;
    flat.kp2 = k_p * k_p;
    flat.km2 = k_m * k_m;
    qn_contour::UnsetComplex<6 * QN_LANES> f;
    qn_contour::UnsetComplex<QN_LANES> gp, gm;
    for (std::size_t k0 = 0; k0 < K; k0 += QN_LANES) {
        const int nb = static_cast<int>(std::min<std::size_t>(QN_LANES, K - k0));
        qn680::six_panel(flat, nb, s.lam.data() + k0, s.w.data() + k0, nullptr, f, gp, gm,
                         given ? s.gp_given.data() + k0 : nullptr,
                         given ? s.gm_given.data() + k0 : nullptr);
        for (int j = 0; j < nb; ++j) {
            const std::size_t k = k0 + j;
            if (given && s.residue[k] != 0) {
                // A pole's residue node: v is the residue factor, u has no pole.
                cd u, v;
                qn680::unit_factors(s.lam[k], gp[j], gm[j], flat.kp2, flat.km2, true, u, v);
                qn680::six_components(u, v, gp[j], gm[j], f + 6 * j);
                for (int c = 0; c < 6; ++c) f[6 * j + c] *= s.w[k];
            }
            for (int c = 0; c < 6; ++c) {
                s.fr[c * K + k] = f[6 * j + c].real();
                s.fi[c * K + k] = f[6 * j + c].imag();
            }
            s.gpr[k] = gp[j].real();
            s.gpi[k] = gp[j].imag();
            s.gmr[k] = gm[j].real();
            s.gmi[k] = gm[j].imag();
        }
    }
}

// One member's six sums over the column's rule, by the level installed at
// import unless another (already checked against the CPU) is named.
inline void column_member(const Scratch& s, std::size_t K, double z, double zp, cd* out,
                          const qn_member_sums::MemberSumKernels& level =
                              *qn_cpu::active_member_sums) {
    const qn_member_sums::MemberFactors f{s.gpr.data(), s.gpi.data(), s.gmr.data(),
                                          s.gmi.data(), s.fr.data(),  s.fi.data()};
    // std::complex<double> is laid out as double[2].
    level.column_member(f, K, z, zp, reinterpret_cast<double*>(out));
}

}  // namespace qn899
