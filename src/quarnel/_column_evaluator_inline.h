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
#include <vector>

#include "_branch_cut_inline.h"
#include "_contour_engine_inline.h"
#include "_cpu_levels.h"
#include "_hankel_inline.h"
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

// Edges of the rays' panels: doubling lengths from 0 until 60 decay lengths.
inline void ray_edges(double lam_top, double scale, std::vector<double>& edges) {
    double step = std::min(lam_top, 0.25 * scale);
    edges.assign({0.0});
    while (edges.back() < 60.0 * scale && step > 0.0) {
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
    ray_edges(lam_top, 1.4142135623730951 / (s_min + rho), rays);
    pieces += (rho == 0.0 ? 1.0 : 2.0) * static_cast<double>(rays.size() - 1);
    return std::ldexp(pieces, p) * ng;
}

// The column's nodes and weights: the head arch, the real-axis middle and the
// 45-degree rays, with J0 or a Hankel half folded into each weight.
inline void column_rule(double rho, double k_p, const cd& k_m, double s_min, double lam_mult,
                        int p, double detour, const double* gx, const double* gw, int ng,
                        Scratch& s) {
    double a_head, lam_top;
    qn680::spectral_extents(k_p, k_m, s_min, lam_mult, a_head, lam_top);
    rho = qn680::rho_on_path(rho, lam_top, s_min);
    s.lam.clear();
    s.w.clear();
    s.gp_given.clear();
    s.gm_given.clear();
    s.residue.clear();

    const double H = qn_contour::head_arch_height(a_head, rho, detour);
    double head[qn_contour::QN_HEAD_MAX_EDGES];
    const int ne = column_head_edges(a_head, k_p, k_m, head);
    s.edges.assign(head, head + ne);
    sub_seed(s.edges, rho, s.seeded);
    fixed_gauss(s.seeded, p, gx, gw, ng, s.t, s.wt);
    for (std::size_t i = 0; i < s.t.size(); ++i) {
        const double t = s.t[i];
        const double arg = (QN_PI * t) / a_head;
        const double sn = std::sin(arg), cs = std::cos(arg);
        const cd l(t, H * sn);
        const cd dl(1.0, ((QN_PI / a_head) * H) * cs);
        cd b0, b1x;
        qn_contour::bessel_j0_j1x(l * rho, b0, b1x);
        s.lam.push_back(l);
        s.w.push_back((s.wt[i] * dl) * b0);
    }

    s.edges.assign({a_head, lam_top});
    sub_seed(s.edges, rho, s.seeded);
    fixed_gauss(s.seeded, p, gx, gw, ng, s.t, s.wt);
    for (std::size_t i = 0; i < s.t.size(); ++i) {
        const double t = s.t[i];
        cd b0, b1x;
        qn_contour::bessel_j0_j1x(cd(t * rho, 0.0), b0, b1x);
        s.lam.push_back(cd(t, 0.0));
        s.w.push_back(s.wt[i] * b0);
    }

    ray_edges(lam_top, 1.4142135623730951 / (s_min + rho), s.edges);
    fixed_gauss(s.edges, p, gx, gw, ng, s.t, s.wt);

    const cd ray(0.7071067811865476, 0.7071067811865475);
    const cd start(lam_top, 0.0);
    if (rho == 0.0) {
        for (std::size_t i = 0; i < s.t.size(); ++i) {
            s.lam.push_back(start + s.t[i] * ray);
            s.w.push_back(s.wt[i] * ray);
        }
        return;
    }
    for (std::size_t i = 0; i < s.t.size(); ++i) {
        const cd up = start + s.t[i] * ray;
        s.lam.push_back(up);
        s.w.push_back(((s.wt[i] * ray) * 0.5) * qn_hankel::cyl_hankel_1(0.0, up * rho));
    }
    const cd down = std::conj(ray);
    for (std::size_t i = 0; i < s.t.size(); ++i) {
        const cd dn = start + s.t[i] * down;
        s.lam.push_back(dn);
        s.w.push_back(((s.wt[i] * down) * 0.5) * qn_hankel::cyl_hankel_2(0.0, dn * rho));
    }
}

// Everything of the kernel that does not depend on the member's heights,
// times the node weight; real and imaginary parts apart for the vector loops.
inline void column_factors(const cd& k_p, const cd& k_m, Scratch& s) {
    const std::size_t K = s.lam.size();
    const cd kp2 = k_p * k_p, km2 = k_m * k_m;
    s.gpr.resize(K);
    s.gpi.resize(K);
    s.gmr.resize(K);
    s.gmi.resize(K);
    s.fr.resize(6 * K);
    s.fi.resize(6 * K);
    const bool given = s.gp_given.size() == K && s.gm_given.size() == K && s.residue.size() == K;
    for (std::size_t k = 0; k < K; ++k) {
        const cd l = s.lam[k], wk = s.w[k];
        const cd g_p = given ? s.gp_given[k] : gamma_cut(l, k_p);
        const cd g_m = given ? s.gm_given[k] : gamma_cut(l, k_m);
        cd u, v;
        qn680::unit_factors(l, g_p, g_m, kp2, km2, given && s.residue[k] != 0, u, v);
        const cd wv = (g_p - g_m) * v;
        const cd f[6] = {u * wk,
                         v * wk,
                         wv * wk,
                         ((-g_p) * wv) * wk,
                         ((-(g_p * g_m)) * v) * wk,
                         (g_m * wv) * wk};
        for (int c = 0; c < 6; ++c) {
            s.fr[c * K + k] = f[c].real();
            s.fi[c * K + k] = f[c].imag();
        }
        s.gpr[k] = g_p.real();
        s.gpi[k] = g_p.imag();
        s.gmr[k] = g_m.real();
        s.gmi[k] = g_m.imag();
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
