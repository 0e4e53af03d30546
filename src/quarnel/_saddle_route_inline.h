// Saddle route: J0 = (H1 + H2)/2 turns the integral into half of one of the
// kernel times H2(lam rho) over the whole real axis (below the origin), which is
// deformed onto the steepest-descent path of the exponent
// -i lam rho - g_p z + g_m zp through its saddle point. Along that path the
// integrand is exp(-u^2) times a slowly varying amplitude: nothing cancels, and
// the rule is the same at every height and distance.
//
// The path is traced in the angle of a reference medium r (lam = k_r sin a,
// g_r = i k_r cos a), which takes that medium's branch point in its stride: the
// upper medium, or the lower one when the source's depth weighs more. The other
// medium's g keeps its principal branch (cut straight down from its wavenumber);
// where the path crosses that cut, the cut's stretch from the branch point to
// the crossing is wrapped. A TM pole between the real axis and the path is passed
// by its residue. Arrangements these rules do not cover are reported unusable.
// Python-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "_branch_cut_inline.h"
#include "_contour_engine_inline.h"
#include "_hankel_inline.h"
#include "_hankel_interpolant_inline.h"
#include "_point_evaluator_inline.h"

namespace qn_saddle {

using cd = std::complex<double>;
using qn_branch::gamma_cut;

// exp(-u^2) at the ends of the two arms: 1.6e-28.
constexpr double QN_SADDLE_SPAN = 8.0;
// Spacing in u of the traced path from which every node's Newton solve starts.
constexpr double QN_SADDLE_STEP = 0.125;
constexpr int QN_SADDLE_TRACK = 64;  // SPAN / STEP points per arm
// A traced point's Newton solve moves it at most this many steps off the predicted one.
constexpr double QN_SADDLE_JUMP = 2.0;
// Newton from either end of a traced step meets at its middle within this share of the step.
constexpr double QN_SADDLE_AGREE = 1e-4;
constexpr int QN_SADDLE_NEWTON = 40;
// Tracing beyond the quadrature's reach, for the checks only: at most this change
// of the angle per step, and this many steps.
constexpr double QN_SADDLE_REACH_ANGLE = 0.05;
constexpr int QN_SADDLE_REACH_STEPS = 2000;
// Below this many wavelengths between the points (k R) the route is not taken.
constexpr double QN_SADDLE_MIN_K_R = 30.0;
// The route's cost hardly changes with k R, the real-axis path's grows with it: the
// route costs less from this k R on, times (R_h / rho)^(1/5) with R_h = rho + z - zp
// (measured by benchmarks/saddle_crossover.py).
constexpr double QN_SADDLE_COST_K_R = 2000.0;
// Below this many nepers of loss between the source and the interface the real-axis
// path's cost grows as above; deeper sources keep it small.
constexpr double QN_SADDLE_DEEP = 20.0;
// Up to this k R the real-axis path served every pair before the saddle route existed.
constexpr double QN_SADDLE_HANDBACK_K_R = 1e4;
// Panel edges of each arm in u; the adaptive rule refines them.
constexpr int QN_SADDLE_PANELS = 8;
constexpr double QN_SADDLE_EDGES[QN_SADDLE_PANELS + 1] = {0.0, 0.5, 1.0, 1.5, 2.0,
                                                          3.0, 4.0, 5.5, 8.0};
// Beyond this |u| the path contributes below rounding (exp(-36) = 2.3e-16 of the
// saddle's value).
constexpr double QN_SADDLE_NEGLIGIBLE_U = 6.0;
// Where the largest of the path's terms lies below this exponent, they are formed scaled
// (exp(-700) = 1e-304, a thousand times the smallest normal double).
constexpr double QN_SADDLE_TINY = -700.0;
// Beyond this |u| (exp(-256) of the saddle's value) where the path crosses a cut does not
// matter, only whether it does.
constexpr double QN_SADDLE_DEEP_U = 2.0 * QN_SADDLE_SPAN;
// Samples of the line that closes off a path's end sideways.
constexpr int QN_SADDLE_CLOSE_SAMPLES = 400;
// A wrapped cut whose improper side would grow past this exponent is not used: its
// values cancel down to the result, which costs about eps exp(2.6 growth) (against
// mpmath: 2.4e-14 at growth 1.6, 2.4e-13 at 3.1), below the least rtol (1e-13) here.
constexpr double QN_SADDLE_MAX_GROWTH = 2.0;
// A carried height's amplitude may rise this far above the path's top (the saddle's value,
// or the wrapped cut's at its branch point where that is larger) along the arms (with
// exp(-u^2)): the arms' values then cancel by at most that much (exp(4.5) = 90; a
// plasmonic pair at 4.1, with a detoured wrap, came within 6e-14 of mpmath).
constexpr double QN_SADDLE_CARRIED_GROWTH = 4.5;
// A wrapped cut's values may rise this far down its line above the larger of the saddle's
// and its branch point's under a carried height (the source's depth): they then cancel by
// at most that much, which the sum's rounding (its mass) counts; lossy sources 2.2 and 2.7
// rho down under a low observer, at rises of 2.2 and 2.7, came within 6e-13 and 1.4e-13 of
// mpmath, within R k eps.
constexpr double QN_SADDLE_CARRIED_LINE_GROWTH = 3.0;
// The reference cut's wrap (SaddlePath::ref_side) may rise this far above the larger of the
// saddle and its branch point: a short line out to where the path crosses it, whose values
// cancel by at most that much, as the sum's rounding (its mass) shows (plasmonic sources
// under rises of 2.5 to 5.6 came within 1.4e-13 of mpmath at both rtols).
constexpr double QN_SADDLE_REF_GROWTH = 6.0;
// A wrapped cut whose values stay this many nepers below the saddle's is left out: it adds
// nothing the saddle's rounding does not hide, whatever its improper side does.
constexpr double QN_SADDLE_WRAP_NEGLIGIBLE = 50.0;
// Samples of a wrapped cut for its largest value.
constexpr int QN_WRAP_SAMPLES = 64;
// Panel edges of a wrapped cut in v = sqrt(rho t): 0, then SPAN / 4^j.
constexpr int QN_CUT_PANELS = 7;
// How far a wrapped cut's path bends off its line, away from a TM pole beside it:
// v = s (1 + i bend (1 - s/v_end)).
constexpr double QN_CUT_BEND = 0.25;
// A detoured wrap's path runs along the steepest-descent line of its saddle this far
// beyond it, in units of the Gaussian's width (exp(-64)).
constexpr double QN_LATERAL_REACH = 8.0;
// Spacing in v of the samples that check a detoured wrap, and their most per piece.
constexpr double QN_LATERAL_SAMPLE = 0.25;
constexpr int QN_LATERAL_SAMPLES = 16384;
// The longest straight piece of a detoured wrap (its unit panels).
constexpr double QN_LATERAL_LENGTH = QN_LATERAL_SAMPLES * QN_LATERAL_SAMPLE;
// A wrap left out by another path may go over a corner this far from the real v axis, as a
// fraction of the straight piece's distance there.
constexpr double QN_LEFT_OUT_RAISE = 0.3;
// A truncated end of a detoured wrap stays this many nepers below its peak.
constexpr double QN_LATERAL_NEGLIGIBLE = 40.0;
// Rounding of the route's sum, per unit of its mass (the largest term of each panel times
// its length, added up): where the terms cancel far down to the result (a wrap whose values
// turn fast in phase), the sum keeps about this much of the mass as noise, and the result
// is only as good as that.
constexpr double QN_SADDLE_ROUNDING = 8.0 * 2.220446049250313e-16;
// Far out the inputs fix the phase k R only to about R k eps (k the larger wavenumber), and
// a path's nodes round apart by a share of that (an equal-media pair 8.6 million
// wavelengths apart: 5e-10 from node to node, 1.9e-9 its R k eps): no test of the route
// tells its error from that rounding below it. So the route holds a pair to
// max(rtol, QN_PHASE_ROUNDING R k eps) instead of rtol.
constexpr double QN_PHASE_ROUNDING = 1.0;
// A path whose accepted panels' summed estimates pass the point batch's slack (their tests,
// each against its own panel, cannot see the panels cancel to a far smaller sum) is summed
// again with each panel's test tightened by the shortfall, at most this much.
constexpr double QN_SADDLE_TIGHTEN_MOST = 1e-3;
// Nor below this: a panel's own rounding.
constexpr double QN_SADDLE_TIGHTEST = 1e-14;
// Corners of a detoured wrap's improper side: the branch point, the foot of the saddle's
// line, its far end, back on the real v axis, the end of the tail.
constexpr int QN_LATERAL_CORNERS = 5;

// The two media as the path sees them: the reference r, whose angle traces it,
// and the other o; h is each one's distance from the interface.
struct Media {
    cd k_r, k_o;
    double rho, h_r, h_o;
    bool upper_is_r;
};

struct Saddle {
    cd alpha, lam, g_r, g_o;
};

// lam, g_r, g_o at an angle, the exponent's rise above the saddle and its slope.
struct Rise {
    cd lam, g_r, g_o, rise, slope;
};

// Both the rise and its slope are formed from differences to the saddle's values,
// each accurate to rounding relative to itself: near the saddle the rise is small
// against the exponent (which grows with k R), and the path keeps its accuracy.
inline Rise rise_at(const cd& alpha, const Saddle& s, const Media& m) {
    const cd j(0.0, 1.0);
    const cd half_w = 0.5 * (alpha - s.alpha), mean = 0.5 * (alpha + s.alpha);
    const cd sin_w = std::sin(half_w);
    const cd d_lam = (2.0 * m.k_r) * std::cos(mean) * sin_w;
    const cd d_gr = (-2.0 * j * m.k_r) * std::sin(mean) * sin_w;
    Rise r;
    r.lam = s.lam + d_lam;
    r.g_r = s.g_r + d_gr;
    r.g_o = gamma_cut(r.lam, m.k_o);
    const cd d_go = d_lam * (r.lam + s.lam) / (r.g_o + s.g_o);
    r.rise = -j * m.rho * d_lam - m.h_r * d_gr - m.h_o * d_go;
    // d/d alpha of the exponent, -rho g_r + i h_r lam + i h_o lam g_r/g_o, less
    // its (zero) value at the saddle.
    const cd d_ratio =
        (s.g_o * (d_lam * r.g_r + s.lam * d_gr) - s.lam * s.g_r * d_go) / (r.g_o * s.g_o);
    r.slope = -m.rho * d_gr + j * m.h_r * d_lam + j * m.h_o * d_ratio;
    return r;
}

// Newton on rise(alpha) = -u^2 from alpha; false if it does not settle. It has
// settled when a step is at rounding size, or when steps stop shrinking at a
// size the exponent's own rounding explains.
inline bool solve(cd& alpha, double u, const Saddle& s, const Media& m) {
    double last = 1e300;
    for (int it = 0; it < QN_SADDLE_NEWTON; ++it) {
        const Rise r = rise_at(alpha, s, m);
        if (r.rise + u * u == 0.0) return true;  // the saddle itself, where the slope is 0
        const cd step = (r.rise + u * u) / r.slope;
        alpha -= step;
        const double size = std::abs(step), scale = 1.0 + std::abs(alpha);
        if (!(size > 4e-15 * scale) || (size > 0.5 * last && size < 1e-11 * scale))
            return std::isfinite(alpha.real()) && std::isfinite(alpha.imag());
        last = size;
    }
    return false;
}

// Whether Newton from either end of the traced step between points i and j (the
// nodes' own starts) meets at its middle. Where the lines of steepest descent crowd
// (around a branch point of the other medium next to the reference one), a step may
// leap onto a neighbouring line within the jump test's reach: its two halves then
// lie on different lines, and the integral along them misses what lies between.
inline bool step_agrees(const cd* alpha, const cd* slope, int i, int j, const Saddle& s,
                        const Media& m) {
    const double u_i = QN_SADDLE_STEP * (i - QN_SADDLE_TRACK);
    const double u_j = QN_SADDLE_STEP * (j - QN_SADDLE_TRACK);
    const double mid = 0.5 * (u_i + u_j);
    cd from_i = alpha[i] + slope[i] * (mid - u_i), from_j = alpha[j] + slope[j] * (mid - u_j);
    if (!solve(from_i, mid, s, m) || !solve(from_j, mid, s, m)) return false;
    return std::abs(from_i - from_j) <=
           QN_SADDLE_AGREE * std::max(std::abs(slope[i]), std::abs(slope[j])) * QN_SADDLE_STEP;
}

// Newton for the exponent's saddle (its lam derivative vanishing) from the
// geometric angle, with g_r on the real axis' branch (or from the angle *from).
// False if it fails.
inline bool find_saddle(const Media& m, Saddle& s, cd& e_s, cd& e2, const cd* from = nullptr) {
    const cd j(0.0, 1.0);
    const double theta = std::atan2(m.rho, m.h_r + m.h_o);
    cd alpha(theta, 0.0);
    {
        const cd lam = m.k_r * std::sin(theta);
        if ((j * m.k_r * std::cos(theta) / gamma_cut(lam, m.k_r)).real() < 0.0)
            alpha = cd(qn_contour::QN_PI - theta, 0.0);
    }
    if (from) alpha = *from;
    // The exponent's slope grows like tan(alpha) towards the branch point at pi/2, where
    // a full step would overshoot onto the mirror saddle at -lam: no step goes more than
    // half way there.
    const double side = std::copysign(1.0, 0.5 * qn_contour::QN_PI - alpha.real());
    for (int it = 0; it < QN_SADDLE_NEWTON; ++it) {
        const cd lam = m.k_r * std::sin(alpha), g_r = j * m.k_r * std::cos(alpha);
        const cd g_o = gamma_cut(lam, m.k_o);
        const cd d1 = -j * m.rho - lam * (m.h_r / g_r + m.h_o / g_o);
        const cd d2 = (m.h_r * (m.k_r * m.k_r) / (g_r * g_r * g_r) +
                       m.h_o * (m.k_o * m.k_o) / (g_o * g_o * g_o)) *
                      (-j * g_r);
        cd step = d1 / d2;
        if (!(std::isfinite(step.real()) && std::isfinite(step.imag()))) return false;
        if (std::abs(step) > 0.5) step *= 0.5 / std::abs(step);
        const double room = side * (0.5 * qn_contour::QN_PI - alpha.real());
        if (!(room > 0.0)) return false;
        if (-side * step.real() > 0.5 * room) step *= 0.5 * room / (-side * step.real());
        alpha -= step;
        if (std::abs(step) <= 1e-13 * (1.0 + std::abs(alpha))) {
            s.alpha = alpha;
            s.lam = m.k_r * std::sin(alpha);
            s.g_r = j * m.k_r * std::cos(alpha);
            s.g_o = gamma_cut(s.lam, m.k_o);
            e_s = -j * m.rho * s.lam - s.g_r * m.h_r - s.g_o * m.h_o;
            // Second derivative in alpha at the saddle: (d^2 E/d lam^2) (d lam/d alpha)^2.
            const cd dl = -j * s.g_r;
            e2 = (m.h_r * (m.k_r * m.k_r) / (s.g_r * s.g_r * s.g_r) +
                  m.h_o * (m.k_o * m.k_o) / (s.g_o * s.g_o * s.g_o)) *
                 dl * dl;
            return std::isfinite(e_s.real()) && std::isfinite(std::abs(e2));
        }
    }
    return false;
}

// Even-odd crossings of the horizontal ray from p to the right with segment a-b.
inline int crossings(const cd& p, const cd& a, const cd& b) {
    if ((a.imag() > p.imag()) == (b.imag() > p.imag())) return 0;
    const double x =
        a.real() + (p.imag() - a.imag()) * (b.real() - a.real()) / (b.imag() - a.imag());
    return p.real() < x ? 1 : 0;
}

// The traced path of one pair and what its checks found.
struct SaddlePath {
    Media m;
    Saddle s;
    cd e_s;                             // exponent at the saddle
    cd alpha[2 * QN_SADDLE_TRACK + 1];  // angle at u = STEP * (i - TRACK)
    cd slope[2 * QN_SADDLE_TRACK + 1];  // d alpha / du there
    double wrap = 0.0;                  // length of the other medium's cut to wrap
    double v_wrap = 0.0;                // and its reach in v = sqrt(rho t) that matters
    double u_cross = 1e300;             // where the path crosses it (the integrand jumps)
    double bend = 0.0;                  // the wrap's bend off its line (0: straight)
    // A wrap whose improper side would grow too far on the cut's line goes through that
    // side's own saddle instead (see lateral_detour): its corners in v, the proper side's
    // reach along the real v axis.
    bool lateral = false;
    cd corners[QN_LATERAL_CORNERS];
    int n_corners = 0;
    double v_proper = 0.0;
    // A wrap that cancels on the cut's line may run along a line parallel to the real v
    // axis instead (see shift_wrap): its imaginary part (0: none), and the cut of the
    // reference g that the swept region leaves alone.
    double wrap_shift = 0.0;
    cd tilt{0.0, -1.0};
    bool has_pole = false;
    cd pole;
    double pole_sign = 0.0;             // -1 below the real axis, +1 above
    // The other medium's height where the path is traced without it (m.h_o = 0): the
    // integrand carries it as the amplitude exp(-(g_o - g_o at the saddle) carried).
    double carried = 0.0;
    // Every term is formed exp(-shift) larger and the sum scaled back once: results below
    // the smallest normal double would lose digits in each term (0: none needed).
    double shift = 0.0;
    // A path that passes under the reference medium's own branch point and ends on that g's
    // improper sheet (a source deep under a branch point that lies far above the saddle):
    // beyond u_cross, on the arm of sign ref_side, the integrand takes the principal g_r, and
    // the wrap (wrap, v_wrap, bend, lateral) is the reference cut's stretch above the
    // crossing, as the other cut of ref_m (the media seen from the other medium's angle).
    double ref_side = 0.0;
    Media ref_m{};
    bool usable = false;
};

// The media with the pair's own heights, where the path's tracing left one out.
inline Media heights(const SaddlePath& p) {
    Media m = p.m;
    m.h_o += p.carried;
    return m;
}

// Checks over consecutive points of the whole path, in order: the H2 cut is
// never touched, jumps of the other medium's g (crossings of its cut) are
// counted and located, and the crossings of the region's boundary are counted
// for the points whose side matters. Far beyond the quadrature's reach lam grows too
// large for rounding to resolve its side of the cut, and the path seems to cross it back
// and forth: such deep jumps are counted apart, only their parity matters.
struct PathChecks {
    enum { POLE, REF_BRANCH, OTHER_BRANCH, N_POINTS };
    cd point[N_POINTS];
    int cross[N_POINTS] = {};
    cd k_o;
    bool ok = true, started = false;
    int jumps = 0, deep_jumps = 0;
    cd jump_at, deep_at;
    // Where the first deep jump's two points lie either side of the cut's line, the line's
    // point between them (deep_across), else none.
    cd deep_chord;
    bool deep_across = false;
    double jump_u0 = 0.0, jump_u1 = 0.0;  // abscissae either side of the jump
    double deep_u = 0.0;                  // inner abscissa of the first deep jump
    cd last_lam, last_go;
    double last_u = 0.0;
    // A carried height's amplitude against the saddle's, with exp(-u^2): its largest
    // exponent beyond the arms' ends (amp_h = 0: nothing carried).
    cd amp_g0;
    double amp_h = 0.0, amp_beyond = -1e300;
    // Where the path may end on the reference g's improper sheet (ref_h = h_r, else 0): the
    // points where the traced g_r leaves or rejoins the principal one (its cut's line crossed
    // below k_r), and beyond the arms' ends the principal side's exponent against the saddle's.
    cd k_r;
    double ref_h = 0.0, ref_u0 = 0.0, ref_u1 = 0.0, ref_beyond = -1e300;
    int ref_flips = 0;
    bool ref_agrees = true;
    void segment(const cd& a, const cd& b) {
        for (int i = 0; i < N_POINTS; ++i) cross[i] += crossings(point[i], a, b);
    }
    void add(const cd& lam, const cd& g_o, double u, const cd& g_r = 0.0) {
        if (ref_h != 0.0) {
            const cd principal = gamma_cut(lam, k_r);
            const bool agrees = std::abs(g_r - principal) < std::abs(g_r + principal);
            if (started && agrees != ref_agrees) {
                ++ref_flips;
                ref_u0 = last_u;
                ref_u1 = u;
            }
            ref_agrees = agrees;
            if (std::fabs(u) > QN_SADDLE_SPAN && !agrees)
                ref_beyond = std::max(ref_beyond, -u * u + 2.0 * (g_r * ref_h).real());
        }
        if (lam.real() < 0.0 && lam.imag() >= 0.0) ok = false;
        if (amp_h != 0.0 && std::fabs(u) > QN_SADDLE_SPAN)
            amp_beyond = std::max(amp_beyond, -u * u - ((g_o - amp_g0) * amp_h).real());
        if (started) {
            segment(last_lam, lam);
            if (!(std::abs(g_o - last_go) < std::abs(g_o + last_go))) {
                // Each arm is traced outwards: the last point is the inner one.
                if (std::min(std::fabs(last_u), std::fabs(u)) >= QN_SADDLE_DEEP_U) {
                    if (deep_jumps++ == 0) {
                        deep_at = last_lam;
                        deep_u = last_u;
                        const double a = last_lam.real() - k_o.real(), b = lam.real() - k_o.real();
                        deep_across = a * b < 0.0;
                        if (deep_across) deep_chord = last_lam + (-a / (b - a)) * (lam - last_lam);
                    }
                } else {
                    ++jumps;
                    const double a = last_lam.real() - k_o.real(), b = lam.real() - k_o.real();
                    if (a * b > 0.0) ok = false;
                    jump_at = last_lam + (-a / (b - a)) * (lam - last_lam);
                    jump_u0 = last_u;
                    jump_u1 = u;
                }
            }
        }
        started = true;
        last_lam = lam;
        last_go = g_o;
        last_u = u;
    }
    // The closing off of the path's end sideways to `to`, far beyond everything; where it
    // passes below the other medium's branch point it crosses that cut, deep as the end.
    void close(const cd& to) {
        segment(last_lam, to);
        if (last_lam.imag() < k_o.imag() &&
            (last_lam.real() - k_o.real()) * (to.real() - k_o.real()) < 0.0 &&
            deep_jumps++ == 0) {
            deep_at = last_lam;
            deep_u = last_u;
        }
    }
};

// The angle on the path at abscissa u, from the nearest traced point; false if its
// Newton solve did not settle (alpha is then where it stopped).
inline bool path_alpha(const SaddlePath& p, double u, cd& alpha) {
    int i = static_cast<int>(std::lround(u / QN_SADDLE_STEP)) + QN_SADDLE_TRACK;
    i = std::min(std::max(i, 0), 2 * QN_SADDLE_TRACK);
    alpha = p.alpha[i] + p.slope[i] * (u - QN_SADDLE_STEP * (i - QN_SADDLE_TRACK));
    return solve(alpha, u, p.s, p.m);
}

// lam on the path at abscissa u, from the nearest traced point.
inline Rise path_point(const SaddlePath& p, double u) {
    cd alpha;
    path_alpha(p, u, alpha);
    return rise_at(alpha, p.s, p.m);
}

// Bisection for the abscissa between u0 and u1 where the path crosses a cut's line
// (Re lam = re), so that no panel straddles the jump there; beyond the quadrature's
// reach it does not matter.
inline double crossing(const SaddlePath& p, double u0, double u1, double re) {
    if (std::fabs(u0) > QN_SADDLE_SPAN && std::fabs(u1) > QN_SADDLE_SPAN) return 1e300;
    u0 = std::max(std::min(u0, QN_SADDLE_SPAN), -QN_SADDLE_SPAN);
    u1 = std::max(std::min(u1, QN_SADDLE_SPAN), -QN_SADDLE_SPAN);
    const bool right0 = path_point(p, u0).lam.real() > re;
    for (int it = 0; it < 60; ++it) {
        const double mid = 0.5 * (u0 + u1);
        if ((path_point(p, mid).lam.real() > re) == right0) {
            u0 = mid;
        } else {
            u1 = mid;
        }
    }
    return 0.5 * (u0 + u1);
}

// Whether the path may end at angle alpha, closed off sideways towards its end of the real
// axis: along that line (g_r continued from the path's, g_o principal) the integrand stays
// exp(-DEEP_U^2) below the saddle's, and g_r comes out proper at its end, where both g then
// grow like lam and the exponent only falls. The exponents are the pair's own (a carried
// height included).
inline bool closes_quietly(const cd& alpha, double direction, const SaddlePath& p) {
    const Media m = heights(p);
    const Rise r = rise_at(alpha, p.s, p.m);
    const double span = 4.0 * std::max(std::abs(m.k_r), std::abs(m.k_o)) + std::fabs(r.lam.real());
    const double floor = p.e_s.real() - QN_SADDLE_DEEP_U * QN_SADDLE_DEEP_U;
    cd g_r = r.g_r, lam = r.lam;
    for (int i = 0; i <= QN_SADDLE_CLOSE_SAMPLES; ++i) {
        const double x =
            i == 0 ? 0.0
                   : span * std::pow(10.0, -8.0 + 9.0 * (i - 1) / (QN_SADDLE_CLOSE_SAMPLES - 1));
        lam = r.lam + direction * x;
        cd g = gamma_cut(lam, m.k_r);
        if (std::abs(g - g_r) > std::abs(g + g_r)) g = -g;
        g_r = g;
        const double e =
            (cd(0.0, -1.0) * m.rho * lam - g_r * m.h_r - gamma_cut(lam, m.k_o) * m.h_o).real();
        if (!(e <= floor)) return false;
    }
    const cd proper = gamma_cut(lam, m.k_r);
    return std::abs(g_r - proper) < std::abs(g_r + proper);
}

// Whether a step of the path's continuation far down, predicted to `start` (a change
// `predicted`), has its solve land on another line of the same height: more than the jump
// test's steps off. Only the other medium's cut, met on the way, makes the exponent jump
// so; the line found may run off anywhere, e.g. over the H2 cut to the wrong end of the
// real axis.
inline bool leaps(const cd& start, const cd& a, const cd& predicted, double u) {
    return std::fabs(u) >= QN_SADDLE_DEEP_U &&
           !(std::abs(a - start) <= QN_SADDLE_JUMP * std::abs(predicted));
}

// The path beyond the quadrature's reach from (u, alpha) on, until lam is well
// beyond both branch points where both g are proper, as at the ends of the real
// axis; false if it does not get there. Feeds every point to the checks. With the
// height split evenly the path may run down between the cuts for ever: far enough down
// (H2 below every height's growth, exp(-256) of the saddle's value) it ends there too
// (deep_end), where the reference g leans the way of its end of the real axis; closing
// it off sideways then crosses the other medium's cut instead.
inline bool reach_end(cd alpha, cd slope, double u, double direction, const SaddlePath& p,
                      PathChecks& checks, cd& end_lam, bool& deep_end, bool* ref_end = nullptr) {
    const double reach = 4.0 * std::max(std::abs(p.m.k_r), std::abs(p.m.k_o));
    const double sunk = 2.0 * (std::abs(p.m.k_r) * p.m.h_r + std::abs(p.m.k_o) * p.m.h_o) + 100.0;
    for (int i = 0; i < QN_SADDLE_REACH_STEPS; ++i) {
        const double step =
            direction * std::min(QN_SADDLE_REACH_ANGLE / std::max(std::abs(slope), 1e-300),
                                 0.5 * std::fabs(u) + 1.0);
        const cd start = alpha + slope * step;
        cd a = start;
        const bool settled = solve(a, u + step, p.s, p.m);
        if (!settled || leaps(start, a, slope * step, u)) {
            // Far down, where the path meets the other medium's cut, its far side's exponent
            // differs by that g's jump and the solve finds no point there, or one on another
            // line: the path may end where it is, closed off sideways as a deep end, if that
            // costs nothing. Else the checks go on along a line found.
            if (i > 0 && std::fabs(u) >= QN_SADDLE_DEEP_U && closes_quietly(alpha, direction, p)) {
                end_lam = rise_at(alpha, p.s, p.m).lam;
                deep_end = true;
                return true;
            }
            if (!settled) return false;
        }
        alpha = a;
        u += step;
        const Rise r = rise_at(alpha, p.s, p.m);
        slope = -2.0 * u / r.slope;
        checks.add(r.lam, r.g_o, u, r.g_r);
        const bool proper = r.g_r.real() > 0.0 && r.g_o.real() > 0.0;
        deep_end = !proper && std::fabs(u) >= QN_SADDLE_DEEP_U &&
                   (std::min(p.m.k_o.imag(), p.m.k_r.imag()) - r.lam.imag()) * p.m.rho >= sunk &&
                   direction * (r.g_r / r.lam).real() > 0.0;
        if (std::abs(r.lam) > reach && (proper || deep_end)) {
            end_lam = r.lam;
            return true;
        }
        // On the reference g's improper sheet, the other g proper: the reference cut's
        // stretch that the path passed under is wrapped (see SaddlePath::ref_side).
        if (ref_end && std::abs(r.lam) > reach && r.g_r.real() < 0.0 && r.g_o.real() > 0.0) {
            end_lam = r.lam;
            *ref_end = true;
            return true;
        }
    }
    return false;
}

// (upper, lower) from (reference, other).
inline void upper_lower(const Media& m, const cd& x_r, const cd& x_o, cd& up, cd& low) {
    up = m.upper_is_r ? x_r : x_o;
    low = m.upper_is_r ? x_o : x_r;
}

// Where the TM denominator vanishes on some sheet of the two g (right half plane);
// false if nowhere.
inline bool tm_root(const Media& m, cd& l0) {
    cd k_p, k_m;
    upper_lower(m, m.k_r, m.k_o, k_p, k_m);
    const cd kp2 = k_p * k_p, km2 = k_m * k_m;
    if (kp2 + km2 == 0.0) return false;
    l0 = std::sqrt(kp2 * km2 / (kp2 + km2));
    if (l0.real() < 0.0) l0 = -l0;
    return true;
}

// The TM pole, if the TM denominator vanishes there on the principal sheets.
inline bool tm_pole(const Media& m, cd& l0) {
    if (!tm_root(m, l0)) return false;
    cd k_p, k_m;
    upper_lower(m, m.k_r, m.k_o, k_p, k_m);
    const cd kp2 = k_p * k_p, km2 = k_m * k_m;
    const cd gp = gamma_cut(l0, k_p), gm = gamma_cut(l0, k_m);
    return std::abs(kp2 * gm + km2 * gp) <= 1e-6 * (std::abs(kp2 * gm) + std::abs(km2 * gp));
}

// How far the improper side of the wrapped cut grows against the cut's own
// size: exp(-g_o h_o) reaches about exp(|k_o| h_o^2/(4 rho)) where H2 has
// fallen, while the cut's start is exp(Im k_o rho) smaller than the result.
inline double wrap_growth(const Media& m) {
    return std::abs(m.k_o) * m.h_o * m.h_o / (4.0 * m.rho) + m.k_o.imag() * m.rho;
}

// The exponent of the larger side of the wrapped cut at t below the branch point.
inline double wrap_exponent(const Media& m, double t) {
    const cd j(0.0, 1.0);
    const cd lam = m.k_o - j * t;
    const cd g_o = (j * std::sqrt(t)) * std::sqrt(j * (2.0 * m.k_o - j * t));
    return (-j * m.rho * lam - gamma_cut(lam, m.k_r) * m.h_r).real() +
           std::fabs(g_o.real()) * m.h_o;
}

// The largest value, as an exponent, of either side of the wrapped cut: its start
// exp(-i k_o rho - g_r h_r), H2's decay and the improper side's rise, sampled out to
// where that rise has fallen off (t rho = 4 |k_o| h_o^2/(4 rho) + 200) or the wrap ends.
inline double wrap_peak(const Media& m, double wrap) {
    const double reach = (std::abs(m.k_o) * m.h_o * m.h_o / m.rho + 200.0) / m.rho;
    double peak = -1e300;
    for (int i = 0; i <= QN_WRAP_SAMPLES; ++i) {
        const double f = static_cast<double>(i) / QN_WRAP_SAMPLES;
        peak = std::max(peak, wrap_exponent(m, std::min(reach * f * f, wrap)));
    }
    return peak;
}

// How far along the wrapped cut, in v = sqrt(rho t), its values stay within exp(-SPAN^2)
// of `top`: SPAN where H2's decay exp(-v^2) rules, further where the reference medium's
// height pulls against it (a deep source: exp(-g_r h_r) grows down the cut), at most the
// whole wrap.
inline double wrap_reach(const Media& m, double wrap, double top) {
    const double v_all = std::sqrt(m.rho * wrap);
    double v = QN_SADDLE_SPAN;
    while (v < v_all && v < QN_LATERAL_LENGTH &&
           wrap_exponent(m, v * v / m.rho) > top - QN_SADDLE_SPAN * QN_SADDLE_SPAN)
        v += QN_LATERAL_SAMPLE;
    return std::min(v, v_all);
}

// lam, g_r and the improper side's g_o at v = sqrt(i rho (lam - k_o)) on either sheet
// (v > 0: the cut's improper side; the proper side's g_o is that at -v). In v both sides
// of the cut are one analytic function.
inline void cut_point(const Media& m, const cd& v, cd& lam, cd& g_r, cd& g_o,
                      const cd* tilt = nullptr) {
    const cd j(0.0, 1.0);
    const cd r = v / std::sqrt(m.rho), t = r * r;
    lam = m.k_o - j * t;
    g_r = tilt ? qn_branch::gamma_tilt(lam, m.k_r, *tilt) : gamma_cut(lam, m.k_r);
    g_o = (j * r) * qn_branch::principal_sqrt(j * (2.0 * m.k_o - j * t));
}

// The exponent -i lam rho - g_r h_r - g_o h_o at v, g_o continued from the improper side.
inline cd cut_exponent(const Media& m, const cd& v) {
    cd lam, g_r, g_o;
    cut_point(m, v, lam, g_r, g_o);
    return cd(0.0, -1.0) * (m.k_o * m.rho) - v * v - g_r * m.h_r - g_o * m.h_o;
}

// The exponent at v less its value at the branch point, -i k_o rho - g_r0 h_r (g_r0 that
// of the reference medium there), accurate relative to itself: that value's phase grows
// with rho and is rounded once, where each node's would round apart.
inline cd cut_rise(const Media& m, const cd& v, const cd& lam, const cd& g_r, const cd& g_o,
                   const cd& g_r0) {
    const cd d_lam = cd(0.0, -1.0) * (v * v / m.rho);
    return -v * v - m.h_r * (d_lam * (lam + m.k_o) / (g_r + g_r0)) - m.h_o * g_o;
}

// The improper sheet's saddle in v and the exponent's second derivative there: Newton on
// -i rho - lam (h_r/g_r + h_o/g_o) = 0 (the exponent's v derivative over d lam/dv) from
// the saddle of its first two terms about the branch point. False if it fails.
inline bool lateral_saddle(const Media& m, cd& v, cd& e2) {
    const cd j(0.0, 1.0);
    const cd g_r0 = gamma_cut(m.k_o, m.k_r);
    const cd c1 = -j * std::sqrt(2.0 * j * m.k_o) * m.h_o / std::sqrt(m.rho);
    const cd c2 = -1.0 + j * m.k_o * m.h_r / (g_r0 * m.rho);
    if (!(std::isfinite(c2.real()) && std::isfinite(c2.imag()) && c2.real() < 0.0)) return false;
    v = -c1 / (2.0 * c2);
    for (int it = 0; it < QN_SADDLE_NEWTON; ++it) {
        cd lam, g_r, g_o;
        cut_point(m, v, lam, g_r, g_o);
        const cd dlam = -2.0 * j * v / m.rho;
        const cd d = -j * m.rho - lam * (m.h_r / g_r + m.h_o / g_o);
        const cd dd = dlam * (m.h_r * (m.k_r * m.k_r) / (g_r * g_r * g_r) +
                              m.h_o * (m.k_o * m.k_o) / (g_o * g_o * g_o));
        const cd step = d / dd;
        if (!(std::isfinite(step.real()) && std::isfinite(step.imag()))) return false;
        v -= step;
        if (std::abs(step) <= 1e-13 * (1.0 + std::abs(v))) {
            e2 = dlam * dd;
            return true;
        }
    }
    return false;
}

// Whether the region between the real v axis and the polygon of n corners (closed back
// to the first) holds a singularity of a wrap's improper side: the branch points of the
// reference medium and of H2, a TM pole where the root is one on the improper side.
inline bool sweeps_singularity(const Media& m, const cd* corners, int n_corners) {
    cd l0, k_p, k_m;
    const bool root = tm_root(m, l0);
    upper_lower(m, m.k_r, m.k_o, k_p, k_m);
    const cd singular[3] = {m.k_r, 0.0, l0};
    for (int i = 0; i < (root ? 3 : 2); ++i) {
        const cd w = std::sqrt(cd(0.0, m.rho) * (singular[i] - m.k_o));
        for (const cd& at : {w, -w}) {
            if (i == 2) {
                cd lam, g_r, g_o, g_p, g_m;
                cut_point(m, at, lam, g_r, g_o);
                upper_lower(m, g_r, g_o, g_p, g_m);
                const cd a = k_p * k_p * g_m, b = k_m * k_m * g_p;
                if (std::abs(a + b) > 1e-6 * (std::abs(a) + std::abs(b))) continue;
            }
            int n = 0;
            for (int c = 0; c < n_corners; ++c)
                n += crossings(at, corners[c], corners[(c + 1) % n_corners]);
            if (n % 2 == 1) return true;
        }
    }
    return false;
}

// The largest exponent of a wrap's improper side sampled along straight pieces between
// corners, and its last; false where a piece crosses the reference medium's cut (g_r
// would jump), comes near H2's or is too long.
inline bool improper_peak(const Media& m, const cd* corners, int n_corners, double& peak,
                          double& last_e) {
    peak = -1e300;
    last_e = 0.0;
    cd last_gr;
    bool started = false;
    for (int c = 0; c + 1 < n_corners; ++c) {
        const cd a = corners[c], b = corners[c + 1];
        if (!(std::abs(b - a) <= QN_LATERAL_LENGTH)) return false;
        const int n = 1 + static_cast<int>(std::min(std::abs(b - a) / QN_LATERAL_SAMPLE,
                                                    static_cast<double>(QN_LATERAL_SAMPLES)));
        for (int i = 0; i <= n; ++i) {
            const cd v = a + (b - a) * (static_cast<double>(i) / n);
            cd lam, g_r, g_o;
            cut_point(m, v, lam, g_r, g_o);
            if (!(lam.real() > 0.0)) return false;
            if (started && !(std::abs(g_r - last_gr) < std::abs(g_r + last_gr))) return false;
            started = true;
            last_gr = g_r;
            last_e = (cd(0.0, -1.0) * (m.k_o * m.rho) - v * v - g_r * m.h_r - g_o * m.h_o).real();
            peak = std::max(peak, last_e);
        }
    }
    return true;
}

// The detour of a wrap whose improper side grows: that side's path from the branch point
// (v = 0) straight to the foot of its saddle's steepest-descent line, along the line as
// far past the saddle, straight back to the real v axis and on to v_end (or to where it
// is negligible); the proper side along the real v axis. Along it the wrap stays near its
// start instead of growing. False where it would sweep over a singularity (the reference
// medium's cut, H2's, a TM pole) or its checks fail; else peak is its largest exponent,
// size the larger of those at the branch point and the saddle.
inline bool lateral_detour(const Media& m, double v_end, SaddlePath& p, double& peak,
                           double& size, bool meets_axis) {
    cd v_s, e2;
    if (!lateral_saddle(m, v_s, e2)) return false;
    cd d = std::sqrt(-std::conj(e2) / std::abs(e2));
    if (d.real() < 0.0) d = -d;
    const double foot = (v_s * std::conj(d)).real();
    const double reach = QN_LATERAL_REACH * std::sqrt(2.0 / std::abs(e2));
    if (!(foot > 0.0 && d.real() > 0.0)) return false;
    // As far past the saddle as the foot lies before it (where the real v axis has come
    // back down from the improper side's rise), and the Gaussian's reach further.
    const cd p1 = v_s - foot * d;
    double x = foot + reach;
    if ((v_s + x * d).real() > v_end) {
        x = (v_end - v_s.real()) / d.real();
        if (!(x > -foot)) return false;
    }
    // With a height carried (or on the reference cut) the saddle may lie next to the real v
    // axis, its descent line crossing back over it soon past the saddle: there the detour ends
    // where it meets the axis.
    // It ends on the axis itself: rounding must not put that end across.
    const bool to_axis = meets_axis && (v_s + x * d).imag() * v_s.imag() < 0.0;
    if (to_axis) x = -v_s.imag() / d.imag();
    const cd p2 = to_axis ? cd((v_s + x * d).real(), 0.0) : v_s + x * d, p3(p2.real(), 0.0);
    // The detour stays on the saddle's side of the real v axis.
    if (!(p1.imag() * v_s.imag() >= 0.0 && p2.imag() * v_s.imag() >= 0.0)) return false;
    const double tail = std::min(v_end, p3.real() + QN_SADDLE_SPAN);
    p.n_corners = tail > p3.real() ? 5 : 4;
    p.corners[0] = 0.0;
    p.corners[1] = p1;
    p.corners[2] = p2;
    p.corners[3] = p3;
    p.corners[4] = tail;
    p.v_proper = std::min(v_end, QN_SADDLE_SPAN);
    if (sweeps_singularity(m, p.corners, 4)) return false;
    double last_e;
    if (!improper_peak(m, p.corners, p.n_corners, peak, last_e)) return false;
    const int n = 1 + static_cast<int>(p.v_proper / QN_LATERAL_SAMPLE);
    double proper_e = 0.0;
    for (int i = 0; i <= n; ++i) {
        proper_e = cut_exponent(m, cd(-p.v_proper * i / n, 0.0)).real();
        peak = std::max(peak, proper_e);
    }
    // Where a side is cut short of v_end, what is left out is negligible.
    if ((tail < v_end && last_e > peak - QN_LATERAL_NEGLIGIBLE) ||
        (p.v_proper < v_end && proper_e > peak - QN_LATERAL_NEGLIGIBLE))
        return false;
    size = std::max(cut_exponent(m, 0.0).real(), cut_exponent(m, v_s).real());
    return std::isfinite(peak);
}

// Whether a wrap whose detour fails or rises too far is still negligible, its values
// staying below `below` along another path: the improper side from the branch point
// straight to its own saddle and straight on to the wrap's end, the proper side along the
// real v axis. In v both sides are one analytic function, so any such path gives the
// wrap's value. The denser medium's cut seen from the rarer medium's angle starts far
// down, and its improper side's saddle lies far out: the detour's far end there overran
// the reference medium's and H2's branch points (k_m = 0.5 with the observer 1.1 rho up,
// the source 0.14 rho down, at rho k 7.5e5, where the saddle lies 49089 nepers down).
inline bool wrap_left_out(const Media& m, double v_end, double below) {
    cd v_s, e2;
    if (!lateral_saddle(m, v_s, e2)) return false;
    const int n = 1 + static_cast<int>(std::min(v_end / QN_LATERAL_SAMPLE,
                                                static_cast<double>(QN_LATERAL_SAMPLES)));
    for (int i = 0; i <= n; ++i)
        if (!(cut_exponent(m, cd(-v_end * i / n, 0.0)).real() < below)) return false;
    // Straight on to the wrap's end, else over a corner raised towards the real v axis: the
    // image of the reference medium's cut runs from its branch point towards that axis, and
    // the straight piece may pass it.
    const cd straight[3] = {0.0, v_s, v_end};
    double peak, last_e;
    if (!sweeps_singularity(m, straight, 3) && improper_peak(m, straight, 3, peak, last_e) &&
        peak < below)
        return true;
    for (const double f : {0.5, 0.75}) {
        const cd q = v_s + f * (v_end - v_s);
        const cd raised[4] = {0.0, v_s, cd(q.real(), QN_LEFT_OUT_RAISE * q.imag()), v_end};
        if (!sweeps_singularity(m, raised, 4) && improper_peak(m, raised, 4, peak, last_e) &&
            peak < below)
            return true;
    }
    return false;
}

// A TM pole beside the wrapped stretch of the cut, on either side's continuation
// (over lossy ground it sits a rounding error from the line, next to the branch
// point), would leave the wrap's panels unresolved: the wrap's path then bends
// away from it, which either side's function allows (each is analytic on its own
// side, and the pole is the only singularity nearby).
inline double wrap_bend(const Media& m, double wrap) {
    cd l0;
    if (!tm_root(m, l0)) return 0.0;
    const cd t0 = cd(0.0, 1.0) * (l0 - m.k_o);
    if (!(0.0 < t0.real() && t0.real() < wrap && std::fabs(t0.imag()) < t0.real())) return 0.0;
    return t0.imag() < 0.0 ? QN_CUT_BEND : -QN_CUT_BEND;
}

// Spacing in v of the samples that choose and check a wrap's shifted line, and their most
// per side.
constexpr double QN_SHIFT_GRID = 0.5;
constexpr int QN_SHIFT_SAMPLES = 256;
// The cuts of the reference g tried for it: straight down (gamma_cut's), right, left, up.
const cd QN_SHIFT_TILTS[4] = {cd(0.0, -1.0), cd(1.0, 0.0), cd(-1.0, 0.0), cd(0.0, 1.0)};

// A wrap whose values turn fast in phase (the other medium's height times a g nearly
// imaginary on its cut) cancels on the cut's line far below the result. In v both sides of
// the cut are one analytic function, whose integral over the whole wrap (v from -v_all to
// v_all, where the path meets the cut) may run along a line parallel to the real v axis
// instead, joined to the ends by vertical pieces (v_wrap becomes v_all): the line
// whose largest value is least, with a cut of the reference g that the region swept between
// the two does not meet. False where no line serves: on every one the region holds a
// singularity (a g jumps in it, lam comes near H2's cut, a TM pole lies in it), or the
// vertical pieces are not negligible.
inline bool shift_wrap(SaddlePath& p) {
    if (!(p.usable && p.wrap > 0.0 && !p.lateral && p.bend == 0.0 && p.v_wrap > 0.0 &&
          p.ref_side == 0.0))
        return false;
    const Media m = heights(p);
    const double reach = std::min(std::sqrt(m.rho * p.wrap), QN_LATERAL_LENGTH);
    const int n = std::min(QN_SHIFT_SAMPLES / 2,
                           std::max(2, static_cast<int>(std::ceil(reach / QN_SHIFT_GRID))));
    const double h = reach / n;
    const int side = 2 * n + 1;  // v = (i - n) h + i (j - n) h, row j = n on the real v axis
    cd l0;
    const bool root = tm_root(m, l0);
    const cd w0 = root ? std::sqrt(cd(0.0, m.rho) * (l0 - m.k_o)) : cd(0.0, 0.0);
    std::vector<cd> gr(side * side), go(side * side);
    std::vector<double> e(side * side);
    std::vector<char> near_h2(side * side);
    double best = HUGE_VAL;
    for (const cd& tilt : QN_SHIFT_TILTS) {
        for (int j = 0; j < side; ++j)
            for (int i = 0; i < side; ++i) {
                const cd v((i - n) * h, (j - n) * h);
                cd lam, g_o;
                const int k = j * side + i;
                cut_point(m, v, lam, gr[k], g_o, &tilt);
                e[k] = (cd(0.0, -1.0) * (m.k_o * m.rho) - v * v - gr[k] * m.h_r - g_o * m.h_o)
                           .real();
                // g_o is i v/sqrt(rho) times this root, which vanishes nowhere near v = 0.
                go[k] = qn_branch::principal_sqrt(cd(0.0, 1.0) * (m.k_o + lam));
                near_h2[k] = !(lam.imag() < 0.0 || lam.real() > 0.0);
            }
        const auto jumps = [](const cd& a, const cd& b) {
            return !(std::abs(a - b) < std::abs(a + b));
        };
        // On the cut's line this g must be gamma_cut's, which the wrap's values take there.
        bool same = true;
        for (int i = 0; i < side && same; ++i) {
            const cd v((i - n) * h, 0.0);
            cd lam, g_r, g_o;
            cut_point(m, v, lam, g_r, g_o);
            same = !jumps(g_r, gr[n * side + i]);
        }
        if (!same) continue;
        for (int dir = -1; dir <= 1; dir += 2) {
            double ends = -HUGE_VAL;
            for (int step = 1; step <= n; ++step) {
                const int j = n + dir * step, prev = j - dir;
                // Row j joins the region: nothing singular on it or between it and the last.
                bool clear = true;
                for (int i = 0; i < side && clear; ++i) {
                    const int k = j * side + i, up = prev * side + i;
                    clear = !near_h2[k] && !jumps(gr[k], gr[up]) && !jumps(go[k], go[up]) &&
                            (i == 0 || (!jumps(gr[k], gr[k - 1]) && !jumps(go[k], go[k - 1])));
                }
                const double y = dir * step * h;
                if (root)
                    for (const cd& at : {w0, -w0})
                        if (std::fabs(at.real()) <= reach && at.imag() * dir > 0.0 &&
                            std::fabs(at.imag()) <= std::fabs(y))
                            clear = false;
                if (!clear) break;
                ends = std::max({ends, e[j * side], e[j * side + side - 1]});
                double line = -HUGE_VAL;
                for (int i = 0; i < side; ++i) line = std::max(line, e[j * side + i]);
                const double floor =
                    std::max(p.e_s.real(), line) - QN_SADDLE_SPAN * QN_SADDLE_SPAN;
                if (line < best && ends <= floor) {
                    best = line;
                    p.wrap_shift = y;
                    p.tilt = tilt;
                }
            }
        }
    }
    if (p.wrap_shift == 0.0) return false;
    p.v_wrap = reach;
    return true;
}

// The height factor's exponent at a TM pole: -g_m h_m - g_p z.
inline double pole_exponent(const Media& m, const cd& pole) {
    cd k_p, k_m, z, h_m;
    upper_lower(m, m.k_r, m.k_o, k_p, k_m);
    upper_lower(m, m.h_r, m.h_o, z, h_m);
    return (-gamma_cut(pole, k_m) * h_m - gamma_cut(pole, k_p) * z).real();
}

// Nearly equal media: branch points closer than the far route's joined cuts' gap (1e-3 of
// the larger |k|), whose pairs the window route serves closer than a saddle path.
inline bool close_media(const Media& m) {
    return std::abs(m.k_o - m.k_r) < 1e-3 * std::max(std::abs(m.k_o), std::abs(m.k_r));
}

// The reference cut's wrap of a path with one arm on the reference g's improper sheet
// (path_for's `ref_wrap`): the traced g_r leaves the principal one once, where that arm
// crosses the cut's line below k_r within the arms; the other medium's cut is not met.
// The real axis is then the path with the principal g_r beyond that crossing, plus the
// cut's stretch above it wrapped: a finite line, on which the reference g's improper side
// grows at most as a wrap's may, or whose improper side takes the detour through its own
// saddle. The path's far side beyond the crossing must stay within that growth on the arm
// and negligible beyond it. False where any of that fails.
inline bool ref_cut_wrap(SaddlePath& p, const PathChecks& left, const PathChecks& right,
                         int other_jumps, bool other_inside, bool right_arm) {
    const Media& m = p.m;
    if (other_jumps != 0 || other_inside || left.ref_flips + right.ref_flips != 1) return false;
    const PathChecks& flipped = left.ref_flips == 1 ? left : right;
    const double side = right_arm ? 1.0 : -1.0;
    const double u0 = flipped.ref_u0, u1 = flipped.ref_u1;
    if (!(std::fabs(u0) <= QN_SADDLE_SPAN && std::fabs(u1) <= QN_SADDLE_SPAN && u0 * side > 0.0 &&
          u1 * side > 0.0))
        return false;
    const double u_c = crossing(p, u0, u1, m.k_r.real());
    const cd at = path_point(p, u_c).lam;
    const double depth = m.k_r.imag() - at.imag();
    if (!(std::fabs(at.real() - m.k_r.real()) <= 1e-9 * std::abs(at - m.k_r) && depth > 0.0))
        return false;
    p.ref_m = Media{m.k_o, m.k_r, m.rho, m.h_o, m.h_r, !m.upper_is_r};
    const double top = std::max(p.e_s.real(), cut_exponent(p.ref_m, 0.0).real());
    if (!(wrap_peak(p.ref_m, depth) <= top + QN_SADDLE_REF_GROWTH)) {
        // The improper side rises too far down the line: it takes the detour through its own
        // saddle, which lies next to the real v axis, its descent line meeting that axis again
        // before the crossing (plasmonic sources, the line rising e^8 past its branch point).
        double peak, size;
        if (!(lateral_detour(p.ref_m, std::sqrt(m.rho * depth), p, peak, size, true) &&
              wrap_bend(p.ref_m, depth) == 0.0 &&
              peak <= std::max(p.e_s.real(), size) + QN_SADDLE_MAX_GROWTH))
            return false;
        p.lateral = true;
    }
    // The far side: the principal g_r, exp(2 g_r h_r) off the traced exponent.
    for (int i = 0; i <= 2 * QN_SADDLE_TRACK; ++i) {
        const double u = QN_SADDLE_STEP * (i - QN_SADDLE_TRACK);
        if (!((u - u_c) * side > 0.0)) continue;
        const cd g_r = rise_at(p.alpha[i], p.s, m).g_r;
        if (!(p.e_s.real() - u * u + 2.0 * (g_r * m.h_r).real() <= top + QN_SADDLE_MAX_GROWTH))
            return false;
    }
    const PathChecks& arm = right_arm ? right : left;
    if (!(p.e_s.real() + arm.ref_beyond <= top - QN_SADDLE_SPAN * QN_SADDLE_SPAN)) return false;
    p.u_cross = u_c;
    p.ref_side = side;
    p.wrap = depth;
    p.bend = wrap_bend(p.ref_m, depth);
    p.v_wrap = wrap_reach(p.ref_m, depth, top);
    return true;
}

// Saddle, traced path and checks in one reference medium's angle. With `carried`, the
// path is traced without the other medium's height (m.h_o = 0), which its integrand
// then carries as an amplitude. With `last_resort`, a growing wrap whose detour does not
// serve is still left out where another path shows it negligible (wrap_left_out). With
// `ref_wrap`, one arm may end on the reference g's improper sheet (SaddlePath::ref_side);
// saddle_from is where its saddle's Newton starts (see the path through the other saddle).
inline void path_for(const Media& m, SaddlePath& p, double carried = 0.0,
                     bool last_resort = false, bool ref_wrap = false,
                     const cd* saddle_from = nullptr) {
    p.usable = false;
    p.ref_side = 0.0;
    p.has_pole = false;
    p.wrap = 0.0;
    p.v_wrap = 0.0;
    p.u_cross = 1e300;
    p.bend = 0.0;
    p.lateral = false;
    p.wrap_shift = 0.0;
    p.tilt = cd(0.0, -1.0);
    p.shift = 0.0;
    p.m = m;
    p.carried = carried;
    // The pair's own heights, for everything but the tracing.
    const Media mh = heights(p);
    cd e2;
    if (!find_saddle(m, p.s, p.e_s, e2, saddle_from)) return;
    p.e_s -= p.s.g_o * carried;
    cd c = std::sqrt(-2.0 / e2);
    if ((c * (m.k_r * std::cos(p.s.alpha))).real() < 0.0) c = -c;
    const int n = QN_SADDLE_TRACK;
    p.alpha[n] = p.s.alpha;
    p.slope[n] = c;
    for (int direction = 1; direction >= -1; direction -= 2) {
        cd a = p.s.alpha, da = c;
        for (int j = 1; j <= n; ++j) {
            const int i = n + direction * j;
            const double u = QN_SADDLE_STEP * (i - n);
            const cd start = a + da * (direction * QN_SADDLE_STEP);
            a = start;
            if (!solve(a, u, p.s, m)) return;
            // A solve that lands farther off than twice the step has left the path (near a
            // cut it meets, the exponent jumps): where that matters, nothing serves.
            if (std::fabs(u) < QN_SADDLE_NEGLIGIBLE_U &&
                !(std::abs(a - start) <= QN_SADDLE_JUMP * std::abs(da) * QN_SADDLE_STEP))
                return;
            da = -2.0 * u / rise_at(a, p.s, m).slope;
            p.alpha[i] = a;
            p.slope[i] = da;
            if (std::fabs(u) < QN_SADDLE_NEGLIGIBLE_U &&
                !step_agrees(p.alpha, p.slope, i - direction, i, p.s, m))
                return;
        }
    }
    cd l0;
    const bool root_there = tm_root(m, l0);
    const bool pole_there = root_there && tm_pole(m, l0);
    PathChecks left, checks;
    for (PathChecks* c_ : {&left, &checks}) {
        c_->point[PathChecks::POLE] = root_there ? l0 : cd(0.0, 0.0);
        c_->point[PathChecks::REF_BRANCH] = cd(m.k_r.real(), m.k_r.imag() - 1e-300);
        c_->point[PathChecks::OTHER_BRANCH] = cd(m.k_o.real(), m.k_o.imag() - 1e-300);
        c_->k_o = m.k_o;
        c_->amp_g0 = p.s.g_o;
        c_->amp_h = carried;
        c_->k_r = m.k_r;
        c_->ref_h = ref_wrap ? m.h_r : 0.0;
    }
    // The whole path: each arm's continuation beyond the track, joined to it (the
    // left one traced outwards: its segments and jumps count the same).
    cd left_end, right_end;
    const Rise first = rise_at(p.alpha[0], p.s, m);
    left.add(first.lam, first.g_o, -QN_SADDLE_SPAN, first.g_r);
    bool left_deep, right_deep, left_ref = false, right_ref = false;
    if (!reach_end(p.alpha[0], p.slope[0], -QN_SADDLE_SPAN, -1.0, p, left, left_end, left_deep,
                   ref_wrap ? &left_ref : nullptr))
        return;
    for (int i = 0; i <= 2 * n; ++i) {
        const Rise r = rise_at(p.alpha[i], p.s, m);
        checks.add(r.lam, r.g_o, QN_SADDLE_STEP * (i - n), r.g_r);
    }
    if (!reach_end(p.alpha[2 * n], p.slope[2 * n], QN_SADDLE_SPAN, 1.0, p, checks, right_end,
                   right_deep, ref_wrap ? &right_ref : nullptr))
        return;
    // The new ending is for paths no other rule serves: one arm on the improper sheet, the
    // other medium's cut not met at all. Nearly equal media keep their own routes (the
    // joined line's and the window's phase holds closer: 1e-10 off from such a path).
    if (ref_wrap && !(left_ref != right_ref && carried == 0.0 && !close_media(m))) return;
    // Both arms head right: one over the reference branch point, the left one under it, where
    // it turns right near another saddle and goes on to g_r's improper sheet. The saddle found
    // is then the improper side's own, of the cut the arm crosses; the path through the other
    // one passes under the branch point with its left arm heading left, and its wrap's detour
    // runs through this one. Newton for it starts from the arm's last point before the crossing.
    if (ref_wrap && saddle_from == nullptr && left_ref && left_end.real() > 0.0) {
        const auto principal = [&](int i) {
            const Rise r = rise_at(p.alpha[i], p.s, m);
            const cd g = gamma_cut(r.lam, m.k_r);
            return std::abs(r.g_r - g) < std::abs(r.g_r + g);
        };
        const bool at_saddle = principal(n);
        int inner = n;
        while (inner > 0 && principal(inner - 1) == at_saddle) --inner;
        if (inner == 0) return;
        const cd from = p.alpha[inner];
        path_for(m, p, 0.0, false, true, &from);
        return;
    }
    if (!((left_deep || left_end.real() < 0.0) && (right_deep || 0.0 < right_end.real()))) return;
    if (!(std::max(left.amp_beyond, checks.amp_beyond) <=
          -QN_SADDLE_NEGLIGIBLE_U * QN_SADDLE_NEGLIGIBLE_U))
        return;
    // The region swept between the real axis and the path: the path's ends are
    // closed off sideways, far beyond everything, then up to the real axis.
    const double far = 1e6 * std::max({std::abs(m.k_r), std::abs(m.k_o), std::abs(left_end),
                                       std::abs(right_end)});
    const cd corners[4] = {cd(far, right_end.imag()), cd(far, 0.0), cd(-far, 0.0),
                           cd(-far, left_end.imag())};
    checks.close(corners[0]);
    for (int i = 0; i < 3; ++i) checks.segment(corners[i], corners[i + 1]);
    left.close(corners[3]);
    if (!(checks.ok && left.ok)) return;
    int cross[PathChecks::N_POINTS];
    for (int i = 0; i < PathChecks::N_POINTS; ++i) cross[i] = checks.cross[i] + left.cross[i];
    const bool ref_inside = cross[PathChecks::REF_BRANCH] % 2 == 1;
    const bool other_inside = cross[PathChecks::OTHER_BRANCH] % 2 == 1;
    // Where the other medium's g jumps, the path crosses its cut: its branch point
    // then lies in the region, and the cut's stretch from it to the crossing is
    // wrapped, with the reference g principal there (which it is unless the region
    // also holds the reference branch point). Nothing else is accepted.
    const int jumps = checks.jumps + left.jumps, deep = checks.deep_jumps + left.deep_jumps;
    if (jumps > 1 || (jumps == 1 && deep % 2 == 1)) return;
    const bool crossing_deep = jumps == 0 && deep % 2 == 1;
    if (other_inside != (jumps == 1 || crossing_deep)) return;
    if (ref_wrap && !ref_cut_wrap(p, left, checks, jumps + deep, other_inside, right_ref)) return;
    if (jumps == 1 || crossing_deep) {
        if (ref_inside) return;
        if (crossing_deep) {
            // The deep jump nearest the saddle stands for all.
            const bool in_left = left.deep_jumps > 0 && (checks.deep_jumps == 0 ||
                                 std::fabs(left.deep_u) < std::fabs(checks.deep_u));
            const PathChecks& jumped = in_left ? left : checks;
            p.wrap = m.k_o.imag() - jumped.deep_at.imag();
            // The inner point may lie above the branch point where the path passes under it
            // within one coarse step: the cut is met where the step's chord crosses its line.
            // Not for nearly equal media: the window route keeps their phase closer.
            if (!(p.wrap > 0.0) && jumped.deep_across && !close_media(m))
                p.wrap = m.k_o.imag() - jumped.deep_chord.imag();
            if (!(p.wrap > 0.0)) return;
        } else {
            const PathChecks& jumped = checks.jumps == 1 ? checks : left;
            p.wrap = m.k_o.imag() - jumped.jump_at.imag();
            if (!(p.wrap > 0.0)) return;
            p.u_cross = crossing(p, jumped.jump_u0, jumped.jump_u1, m.k_o.real());
        }
        // The wrap ends where the path meets the cut. Where the other medium's height
        // turns its g's jump into a jump of the exponent, the path does not go on from
        // that point on the far side; such a path serves only where its far side is
        // negligible.
        if (std::fabs(p.u_cross) < QN_SADDLE_SPAN) {
            const cd at = path_point(p, p.u_cross).lam;
            if (std::fabs(at.real() - m.k_o.real()) <= 1e-9 * std::abs(at - m.k_o) &&
                at.imag() < m.k_o.imag()) {
                p.wrap = m.k_o.imag() - at.imag();
            } else if (std::fabs(p.u_cross) < QN_SADDLE_NEGLIGIBLE_U) {
                return;
            }
        }
        // A cut that starts far below the saddle (the denser medium's, seen from the
        // other medium's angle) is left out however its improper side grows; else that
        // side's growth bounds what its values cancel.
        const double line_peak = wrap_peak(mh, p.wrap);
        if (line_peak < p.e_s.real() - QN_SADDLE_WRAP_NEGLIGIBLE) {
            p.wrap = 0.0;
        } else if (!(wrap_growth(mh) <= QN_SADDLE_MAX_GROWTH)) {
            // Too much growth on the cut's line: its improper side takes the detour through
            // its own saddle, along which it stays near its start or that saddle's value.
            double peak, size;
            const double v_end = std::sqrt(m.rho * p.wrap);
            const double negligible = p.e_s.real() - QN_SADDLE_WRAP_NEGLIGIBLE;
            const bool detour = lateral_detour(mh, v_end, p, peak, size, carried != 0.0) &&
                                wrap_bend(m, p.wrap) == 0.0;
            if (detour && peak < negligible) {
                p.wrap = 0.0;
            } else if (detour && peak <= std::max(p.e_s.real(), size) + QN_SADDLE_MAX_GROWTH) {
                p.lateral = true;
            } else if (last_resort && wrap_left_out(mh, v_end, negligible)) {
                p.wrap = 0.0;
            } else {
                return;
            }
        } else if (carried != 0.0 &&
                   !(line_peak <= std::max(p.e_s.real(), cut_exponent(mh, 0.0).real()) +
                                      QN_SADDLE_CARRIED_LINE_GROWTH)) {
            // A deep source's height grows down the line: its values would cancel.
            return;
        }
        p.bend = wrap_bend(m, p.wrap);
        const double wrap_top = std::max(p.e_s.real(), cut_exponent(mh, 0.0).real());
        p.v_wrap = wrap_reach(mh, p.wrap, wrap_top);
        // Where the other medium's height makes the exponent jump at the crossing, the path's
        // far side is left out: it starts at the value of the cut's side it goes on from,
        // which need not be the path's (the cut's improper side under a lateral wave lay
        // exp(-19) below the result there, the path exp(-112), and the pair came back 1e-10
        // off at every rtol). That side must be negligible where the wrap runs to the crossing.
        // (A carried height does not make the traced path jump.) Nearly equal media too: their
        // paths that went on past such a crossing came back up to 3e-2 off with nothing unmet.
        const double v_cross = std::sqrt(m.rho * p.wrap);
        if (carried == 0.0 && !p.lateral && p.wrap > 0.0 && m.h_o != 0.0 && p.v_wrap >= v_cross &&
            !(std::max(cut_exponent(mh, v_cross).real(), cut_exponent(mh, -v_cross).real()) <=
              wrap_top - QN_SADDLE_NEGLIGIBLE_U * QN_SADDLE_NEGLIGIBLE_U))
            return;
    }
    double top = p.e_s.real();
    if (p.wrap > 0.0)
        top = std::max(top, cut_exponent(p.ref_side != 0.0 ? p.ref_m : mh, 0.0).real());
    // A carried amplitude may grow off the saddle (left of the cut below the real axis
    // Re g_o < 0): beyond the arms it stays negligible (see PathChecks); on them it is
    // bounded like a wrap's growth, what their values would cancel down to the result,
    // against the wrap's top where that is larger (under a deep source the lateral wave from
    // the branch point outweighs the saddle's value by far, and the arm past the crossing
    // rises above the saddle's value but not the wrap's). A detoured wrap keeps the saddle's
    // bound: such pairs have paths of their own.
    const double allowed = QN_SADDLE_CARRIED_GROWTH + (p.lateral ? 0.0 : top - p.e_s.real());
    for (int i = 0; carried != 0.0 && i <= 2 * n; ++i) {
        const double u = QN_SADDLE_STEP * (i - n);
        const cd g_o = rise_at(p.alpha[i], p.s, m).g_o;
        if (!(-u * u - ((g_o - p.s.g_o) * carried).real() <= allowed)) return;
    }
    // A TM root in the region, on whichever sheet, is passed only where the reference g is
    // principal there (with the reference cut wrapped up to the crossing, the region's g are
    // the principal ones); by its residue where the principal g are the region's.
    const bool root_inside = root_there && cross[PathChecks::POLE] % 2 == 1;
    if (root_inside && ref_inside && p.ref_side == 0.0) return;
    if (pole_there && root_inside) {
        p.has_pole = true;
        p.pole = l0;
        p.pole_sign = l0.imag() < 0.0 ? -1.0 : 1.0;
        top = std::max(top, pole_exponent(mh, l0));
    }
    p.shift = top < QN_SADDLE_TINY ? top : 0.0;
    p.usable = true;
}

// The path of one pair, in the angle of the medium whose height weighs more
// (k h), else of the other, a detoured wrap in the last resort; p.usable false if
// neither serves.
inline void saddle_path(double k_p, const cd& k_m, double rho, double z, double zp,
                        SaddlePath& p) {
    p.usable = false;
    if (!(k_p > 0.0 && rho > 0.0 && k_m.imag() <= 0.0 && k_m.real() > 0.0 &&
          std::isfinite(k_p) && std::isfinite(k_m.real()) && std::isfinite(k_m.imag()) &&
          std::isfinite(rho) && std::isfinite(z) && std::isfinite(zp)))
        return;
    const Media upper{cd(k_p, 0.0), k_m, rho, z, -zp, true};
    const Media lower{k_m, cd(k_p, 0.0), rho, -zp, z, false};
    const bool upper_first = k_p * z >= std::abs(k_m) * -zp;
    const Media& first = upper_first ? upper : lower;
    const Media& second = upper_first ? lower : upper;
    path_for(first, p);
    if (p.usable && !p.lateral) return;
    if (!p.usable) {
        path_for(second, p);
        // Where the path crosses the other medium's cut near the saddle and that medium lies
        // off the interface, the path traced in both heights jumps there; traced in the
        // reference height alone it goes on, and the other height rides along: for sources
        // deep in lossy ground, whose depth dominates the exponent.
        for (const Media* r : {&first, &second}) {
            if (p.usable) return;
            if (r->h_o == 0.0 || !(-r->k_r.imag() * r->h_r > QN_SADDLE_DEEP)) continue;
            Media traced = *r;
            traced.h_o = 0.0;
            path_for(traced, p, r->h_o);
        }
        // Pairs no path above serves: a growing wrap left out where another path shows it
        // negligible (the denser medium's cut from the rarer medium's angle).
        for (const Media* r : {&first, &second}) {
            if (p.usable) return;
            path_for(*r, p, 0.0, true);
        }
        // Then a path that passes under its reference medium's branch point, far above the
        // saddle, and ends on that g's improper sheet: a plasmonic source a few rho down
        // under an observer, the upper medium's branch point e^30 above the saddle.
        for (const Media* r : {&first, &second}) {
            if (p.usable) return;
            path_for(*r, p, 0.0, false, true);
        }
        return;
    }
    // A path whose wrap takes the detour is kept only where the other angle needs one too.
    SaddlePath other;
    path_for(second, other);
    if (other.usable && !other.lateral) p = other;
}

// Whether a pair is far enough apart in wavelengths for the route to serve it.
inline bool saddle_reach(double k_p, const cd& k_m, double rho, double z, double zp) {
    const double kk = std::max(k_p, std::abs(k_m));
    return kk * std::hypot(rho, z - zp) >= QN_SADDLE_MIN_K_R;
}

// The tolerance the route holds a pair to: rtol, or far out the rounding of its phase.
inline double phase_held_rtol(double k_p, const cd& k_m, double rho, double z, double zp,
                              double rtol) {
    const double kk = std::max(k_p, std::abs(k_m));
    const double floor = QN_PHASE_ROUNDING * 2.220446049250313e-16 * kk * std::hypot(rho, z - zp);
    return floor > rtol ? floor : rtol;
}

// The part of a row's error estimate that counts against rtol where the route held it to
// `held`: what lies beyond the phase's rounding, (held - rtol) of the row.
inline double beyond_phase_rounding(double left, double rtol, double held, const cd* row) {
    if (!(held > rtol)) return left;
    double size = 0.0;
    for (int c = 0; c < 6; ++c) size = std::max(size, std::abs(row[c]));
    const double beyond = left - (held - rtol) * size;
    return beyond > 0.0 || beyond != beyond ? beyond : 0.0;
}

// Whether today's real-axis path can serve the pair at a bounded cost, so that a saddle
// path left short of rtol may hand the pair back to it.
inline bool real_axis_reach(double k_p, const cd& k_m, double rho, double z, double zp) {
    const double kk = std::max(k_p, std::abs(k_m));
    return kk * std::hypot(rho, z - zp) < QN_SADDLE_HANDBACK_K_R;
}

// Whether the route costs less than the real-axis path for the pair, or that path
// cannot serve it.
inline bool saddle_worth(double k_p, const cd& k_m, double rho, double z, double zp) {
    if (!real_axis_reach(k_p, k_m, rho, z, zp)) return true;
    if (-k_m.imag() * -zp > QN_SADDLE_DEEP) return false;
    const double k_r = std::max(k_p, std::abs(k_m)) * std::hypot(rho, z - zp);
    return k_r * std::pow(rho, 0.2) >= QN_SADDLE_COST_K_R * std::pow(rho + (z - zp), 0.2);
}


// The six components from (reference, other) wavenumbers and vertical ones.
inline void six_of(const Media& m, const cd& lam, const cd& g_r, const cd& g_o, bool residue,
                   const cd& scale, cd* out) {
#ifdef QN_COUNT_KERNEL_CALLS
    ++qn680::kernel_calls;
#endif
    cd k_p, k_m, g_p, g_m, te, tm;
    upper_lower(m, m.k_r, m.k_o, k_p, k_m);
    upper_lower(m, g_r, g_o, g_p, g_m);
    qn680::unit_factors(lam, g_p, g_m, k_p * k_p, k_m * k_m, residue, te, tm);
    qn680::six_components(te * scale, tm * scale, g_p, g_m, out);
}

// One panel [u0, u1] of an arm, interpolated (qn_hankel::checked_chebyshev_n) from
// Newton solves at its Chebyshev points: the angle's offset from the saddle and xsf's
// scaled H2 of lam rho. A node then takes one rise_at at the interpolated angle
// instead of a Newton solve and an xsf call. The interpolant is a path of its own, a
// rounding error off the traced one: the integrand on it takes d lam/du from the
// polynomial's derivative and the exponent's departure from -u^2 there, so that the
// integral is the same by Cauchy's theorem. n = 0 (a sample that did not settle, or no
// degree checks out) leaves the panel's nodes to Newton and xsf.
struct ArmPiece {
    enum { OFFSET, HANKEL, DALPHA };
    static constexpr int S = qn_hankel::QN_CHEB_STRIDE;
    double mid = 0.0, half = 0.0;
    int n = 0;
    double ar[3 * S], ai[3 * S];

    void fit(const SaddlePath& p, double u0, double u1) {
        mid = 0.5 * (u0 + u1);
        half = 0.5 * (u1 - u0);
        n = qn_hankel::checked_chebyshev_n<2>(
            [&](double y, cd* q, double* size) {
                cd alpha;
                if (!path_alpha(p, mid + half * y, alpha)) return false;
                // The offset is known to the angle's rounding, not to its own.
                q[OFFSET] = alpha - p.s.alpha;
                size[OFFSET] = std::fabs(alpha.real()) + std::fabs(alpha.imag());
                q[HANKEL] = qn_hankel::cyl_hankel_2e(0.0, rise_at(alpha, p.s, p.m).lam * p.m.rho);
                size[HANKEL] = std::fabs(q[HANKEL].real()) + std::fabs(q[HANKEL].imag());
                return true;
            },
            ar, ai);
        // The offset's derivative in u: d_{k-1} = d_{k+1} + 2 k c_k, d_0 halved.
        double* dr = ar + DALPHA * S;
        double* di = ai + DALPHA * S;
        for (int k = 0; k < n; ++k) dr[k] = di[k] = 0.0;
        for (int k = n - 1; k >= 1; --k) {
            const double next_r = k + 1 < n ? dr[k + 1] : 0.0;
            const double next_i = k + 1 < n ? di[k + 1] : 0.0;
            dr[k - 1] = next_r + (2.0 * k / half) * ar[OFFSET * S + k];
            di[k - 1] = next_i + (2.0 * k / half) * ai[OFFSET * S + k];
        }
        dr[0] *= 0.5;
        di[0] *= 0.5;
    }

    // The angle, its derivative in u and the scaled H2 at u; false where the piece
    // does not hold u.
    bool at(const SaddlePath& p, double u, cd& alpha, cd& dalpha, cd& h2e) const {
        const double y = (u - mid) / half;
        if (n == 0 || !(std::fabs(y) <= 1.0)) return false;
        alpha = p.s.alpha + qn_hankel::chebyshev_at(ar + OFFSET * S, ai + OFFSET * S, n, y);
        dalpha = qn_hankel::chebyshev_at(ar + DALPHA * S, ai + DALPHA * S, n, y);
        h2e = qn_hankel::chebyshev_at(ar + HANKEL * S, ai + HANKEL * S, n, y);
        return true;
    }
};

// Half the H2 half's integrand along the path at abscissa u: the height factor
// and H2's phase are the exact exp(e_s - u^2), so no node rounds a large phase
// (the phase, `turn` = exp(i Im e_s), is the same at every node). With `piece`, the
// path and H2 from its interpolant where that holds u.
struct SaddleIntegrand {
    const SaddlePath& p;
    const ArmPiece* piece = nullptr;
    cd turn = std::polar(1.0, p.e_s.imag());
    void operator()(double u, cd* out) const {
        cd alpha, dalpha, h2e;
        Rise r;
        cd e = std::exp(p.e_s.real() - p.shift - u * u) * turn;
        if (piece && piece->at(p, u, alpha, dalpha, h2e)) {
            r = rise_at(alpha, p.s, p.m);
            // exp(rise + u^2): within rounding of 1 on the interpolated path.
            const cd d = r.rise + u * u;
            e *= std::abs(d) < 1e-5 ? 1.0 + d * (1.0 + 0.5 * d) : std::exp(d);
        } else {
            r = path_point(p, u);
            dalpha = -2.0 * u / r.slope;
            h2e = qn_hankel::cyl_hankel_2e(0.0, r.lam * p.m.rho);
        }
        if (p.carried != 0.0) e *= std::exp(-(r.g_o - p.s.g_o) * p.carried);
        const cd dlam = (cd(0.0, -1.0) * r.g_r) * dalpha;
        cd g_r = r.g_r;
        if (p.ref_side != 0.0 && (u - p.u_cross) * p.ref_side > 0.0) {
            e *= std::exp(2.0 * g_r * p.m.h_r);
            g_r = -g_r;
        }
        six_of(p.m, r.lam, g_r, r.g_o, false, (0.5 * e) * h2e * dlam, out);
    }
};

// One side of the other medium's cut at v = sqrt(i rho (lam - k_o)) (complex: off the
// cut's line), times dv/ds: side +1 the improper one (left of the cut), -1 the proper one
// at -v. Its exponent is that at the branch point, each of its two phases rounded once,
// plus the rise from there, accurate relative to itself (cut_rise): formed whole at each
// node, g_r h_r would round its phase apart by about eps |g_r| h_r, past rtol for a high
// reference medium, and the exponent's terms would over- and underflow apart.
struct CutSides {
    const SaddlePath& p;
    cd g_r0, phase0;  // g_r at the branch point, the phases of the exponent there
    double real0;     // and its real part
    const cd* tilt;   // the reference g's cut where it is not gamma_cut's (a shifted wrap)
    explicit CutSides(const SaddlePath& p_, const cd* tilt_ = nullptr) : p(p_), tilt(tilt_) {
        g_r0 = gamma_cut(p.m.k_o, p.m.k_r);
        const cd height = g_r0 * p.m.h_r;
        phase0 = std::exp(cd(0.0, -p.m.k_o.real() * p.m.rho)) * std::exp(cd(0.0, -height.imag()));
        real0 = p.m.k_o.imag() * p.m.rho - height.real() - p.shift;
    }
    // xsf's scaled H2 of lam rho at v, lam as cut_point forms it.
    cd h2e_at(const cd& v) const {
        const cd r = v / std::sqrt(p.m.rho);
        return qn_hankel::cyl_hankel_2e(0.0, (p.m.k_o - cd(0.0, 1.0) * (r * r)) * p.m.rho);
    }
    // h2e, where given, is the scaled H2 of lam rho at v (both sides share it).
    void at(const cd& v, const cd& dv, double side, cd* out, const cd* h2e = nullptr) const {
        const Media m = heights(p);
        const double sigma = std::sqrt(m.rho);
        const cd r = v / sigma;
        cd lam, g_r, g_left;
        cut_point(m, v, lam, g_r, g_left, tilt);
        const cd g_o = side * g_left;
        const cd e = real0 + cut_rise(m, v, lam, g_r, g_o, g_r0);
        const cd fac = (0.5 * side * cd(0.0, 1.0)) * phase0 *
                       (h2e ? *h2e : qn_hankel::cyl_hankel_2e(0.0, lam * m.rho)) *
                       ((2.0 / sigma) * r * dv) * std::exp(e);
        six_of(m, lam, g_r, g_o, false, fac, out);
    }
};

// The scaled H2 of lam rho on one panel [s0, s1] of a wrap, at v(s), interpolated
// (qn_hankel::checked_chebyshev_n) from xsf at its Chebyshev points: a node then takes
// the interpolant instead of an xsf call (a detoured wrap made 60 times the path's
// calls). n = 0 (no degree checks out) leaves the panel's nodes to xsf.
struct HankelPiece {
    static constexpr int S = qn_hankel::QN_CHEB_STRIDE;
    double mid = 0.0, half = 0.0;
    int n = 0;
    double ar[S], ai[S];

    template <class V>
    void fit(const CutSides& sides, const V& v_at, double s0, double s1) {
        mid = 0.5 * (s0 + s1);
        half = 0.5 * (s1 - s0);
        n = qn_hankel::checked_chebyshev_n<1>(
            [&](double y, cd* q, double* size) {
                q[0] = sides.h2e_at(v_at(mid + half * y));
                size[0] = std::fabs(q[0].real()) + std::fabs(q[0].imag());
                return true;
            },
            ar, ai);
    }
    // The scaled H2 at s from the interpolant, else from xsf at v.
    cd at(const CutSides& sides, double s, const cd& v) const {
        const double y = (s - mid) / half;
        if (n > 0 && std::fabs(y) <= 1.0) return qn_hankel::chebyshev_at(ar, ai, n, y);
        return sides.h2e_at(v);
    }
};

// The wrap of the other medium's cut, straight down from k_o, at
// v = sqrt(rho t) = s (1 + i bend (1 - s/v_end)): both sides, the improper less the proper.
struct CutIntegrand {
    CutSides sides;
    double v_end;
    HankelPiece piece;
    CutIntegrand(const SaddlePath& p, double v_end_) : sides(p), v_end(v_end_) {}
    cd v_at(double s) const {
        return cd(s, s * sides.p.bend * (1.0 - s / v_end));
    }
    void fit(double s0, double s1) {
        piece.fit(sides, [&](double s) { return v_at(s); }, s0, s1);
    }
    void operator()(double s, cd* out) const {
        const double bend = sides.p.bend;
        const cd v = v_at(s), dv(1.0, bend * (1.0 - 2.0 * s / v_end));
        const cd h2e = piece.at(sides, s, v);
        cd proper[6];
        sides.at(v, dv, 1.0, out, &h2e);
        sides.at(v, dv, -1.0, proper, &h2e);
        for (int c = 0; c < 6; ++c) out[c] += proper[c];
    }
};

// One side of a wrap along a straight piece v = a + s dv of a detoured or shifted wrap.
struct LateralIntegrand {
    CutSides sides;
    cd a, dv;
    double side;
    HankelPiece piece;
    LateralIntegrand(const SaddlePath& p, const cd& a_, const cd& dv_, double side_,
                     const cd* tilt = nullptr)
        : sides(p, tilt), a(a_), dv(dv_), side(side_) {}
    void fit(double s0, double s1) {
        piece.fit(sides, [&](double s) { return a + s * dv; }, s0, s1);
    }
    void operator()(double s, cd* out) const {
        const cd v = a + s * dv, h2e = piece.at(sides, s, v);
        sides.at(v, dv, side, out, &h2e);
    }
};

// Panel edges along one straight piece of a detoured wrap of the given length: unit
// panels, and towards the branch point those of a cut. Returns their count + 1.
inline int lateral_edges(double length, bool from_branch, double* edges, int most) {
    int n = 0;
    edges[n++] = 0.0;
    if (from_branch)
        for (int j = QN_CUT_PANELS - 1; j >= 0; --j) {
            const double e = QN_SADDLE_SPAN * std::pow(0.25, j);
            if (e < std::min(length, 1.0)) edges[n++] = e;
        }
    for (double e = 1.0; e < length && n < most - 1; e += 1.0) edges[n++] = e;
    edges[n++] = length;
    return n;
}

// An integrand that keeps the largest component of any node it is asked for.
template <class G>
struct Weighed {
    const G& g;
    double& peak;
    void operator()(double u, cd* out) const {
        g(u, out);
        for (int c = 0; c < 6; ++c) peak = std::fmax(peak, std::abs(out[c]));
    }
};

// One adaptive panel [lo, hi] of g added to out, its mass (largest term times length) to mass,
// the estimates of its accepted pieces to spent.
template <class G>
inline void weighed_panel(const G& g, double lo, double hi, double rtol, int depth,
                          const double* gx, const double* gw, int ng, cd* out, double* unmet,
                          double& mass, double* spent) {
    double peak = 0.0;
    const Weighed<G> w{g, peak};
    cd part[6];
    qn_contour::adaptive_segment<6>(w, lo, hi, rtol, depth, gx, gw, ng, nullptr, 0.0, part, unmet,
                                    spent);
    for (int c = 0; c < 6; ++c) out[c] += part[c];
    mass += peak * (hi - lo);
}

// The six integrals of one pair along its path, the wrapped stretch of the other
// medium's cut and the residue of a passed pole; each panel adaptive to rtol, the
// error of panels that ran out of depth added to *unmet, and the sum's rounding: the
// panels' own tests cannot see their terms cancel against each other. *spent gets the
// accepted panels' summed estimates.
inline void six_point_saddle(const SaddlePath& p, double rtol, int depth, const double* gx,
                             const double* gw, int ng, cd* out, double* unmet = nullptr,
                             double* rounding = nullptr, double* spent = nullptr) {
    for (int c = 0; c < 6; ++c) out[c] = 0.0;
    double left = 0.0, mass = 0.0, accepted = 0.0;
    double* const scaled_unmet = unmet ? &left : nullptr;
    double* const scaled_spent = spent ? &accepted : nullptr;
    ArmPiece piece;
    const SaddleIntegrand g{p, &piece};
    for (int arm = -1; arm <= 1; arm += 2) {
        for (int i = 0; i < QN_SADDLE_PANELS; ++i) {
            const double a = arm * QN_SADDLE_EDGES[i], b = arm * QN_SADDLE_EDGES[i + 1];
            const double lo = std::min(a, b), hi = std::max(a, b);
            // A panel holding the cut's crossing is split there.
            const bool split = lo < p.u_cross && p.u_cross < hi;
            const double edges[3] = {lo, split ? p.u_cross : hi, hi};
            for (int k = 0; k < (split ? 2 : 1); ++k) {
                piece.fit(p, edges[k], edges[k + 1]);
                weighed_panel(g, edges[k], edges[k + 1], rtol, depth, gx, gw, ng, out,
                              scaled_unmet, mass, scaled_spent);
            }
        }
    }
    // The wrap's media: the reference cut's is the other cut of ref_m.
    SaddlePath seen;
    if (p.ref_side != 0.0) {
        seen = p;
        seen.m = p.ref_m;
    }
    const SaddlePath& w = p.ref_side != 0.0 ? seen : p;
    if (w.lateral) {
        // The proper side along the real v axis, the improper one along its corners.
        const int most = static_cast<int>(QN_LATERAL_LENGTH) + 16;
        std::vector<double> edges(most);
        for (int piece = -1; piece + 1 < w.n_corners; ++piece) {
            const cd a = piece < 0 ? cd(0.0, 0.0) : w.corners[piece];
            const cd b = piece < 0 ? cd(w.v_proper, 0.0) : w.corners[piece + 1];
            const double length = std::abs(b - a);
            if (length == 0.0) continue;
            LateralIntegrand side(w, a, (b - a) / length, piece < 0 ? -1.0 : 1.0);
            const int n = lateral_edges(length, piece <= 0, edges.data(), most);
            for (int i = 0; i + 1 < n; ++i) {
                side.fit(edges[i], edges[i + 1]);
                weighed_panel(side, edges[i], edges[i + 1], rtol, depth, gx, gw, ng, out,
                              scaled_unmet, mass, scaled_spent);
            }
        }
    } else if (w.wrap > 0.0 && w.wrap_shift != 0.0) {
        // From -v_wrap up or down to the shifted line, along it, and back to v_wrap.
        const double v_end = w.v_wrap;
        const cd corners[4] = {-v_end, cd(-v_end, w.wrap_shift), cd(v_end, w.wrap_shift), v_end};
        const int most = static_cast<int>(2.0 * QN_LATERAL_LENGTH) + 16;
        std::vector<double> edges(most);
        for (int piece = 0; piece < 3; ++piece) {
            const cd a = corners[piece], b = corners[piece + 1];
            const double length = std::abs(b - a);
            LateralIntegrand line(w, a, (b - a) / length, 1.0, &w.tilt);
            const int n = lateral_edges(length, false, edges.data(), most);
            for (int i = 0; i + 1 < n; ++i) {
                line.fit(edges[i], edges[i + 1]);
                weighed_panel(line, edges[i], edges[i + 1], rtol, depth, gx, gw, ng, out,
                              scaled_unmet, mass, scaled_spent);
            }
        }
    } else if (w.wrap > 0.0) {
        const double v_end = w.v_wrap;
        CutIntegrand cut(w, v_end);
        double lo = 0.0;
        // The cut's panels, then beyond SPAN (a deep source's slow decay) panels of SPAN/2.
        for (int j = QN_CUT_PANELS - 1; lo < v_end; --j) {
            const double hi = std::min(
                j >= 0 ? QN_SADDLE_SPAN * std::pow(0.25, j) : lo + 0.5 * QN_SADDLE_SPAN, v_end);
            if (hi <= lo) continue;
            cut.fit(lo, hi);
            weighed_panel(cut, lo, hi, rtol, depth, gx, gw, ng, out, scaled_unmet, mass,
                          scaled_spent);
            lo = hi;
        }
    }
    if (p.has_pole) {
        const Media m = heights(p);
        cd k_p, k_m, z, h_m;
        upper_lower(m, m.k_r, m.k_o, k_p, k_m);
        upper_lower(m, m.h_r, m.h_o, z, h_m);
        const cd gp = gamma_cut(p.pole, k_p), gm = gamma_cut(p.pole, k_m);
        const cd g_r = m.upper_is_r ? gp : gm, g_o = m.upper_is_r ? gm : gp;
        const cd w = std::exp(-gm * h_m - gp * z - p.shift) *
                     cd(0.0, p.pole_sign * qn_contour::QN_PI) *
                     qn_hankel::cyl_hankel_2(0.0, p.pole * m.rho);
        cd r[6];
        six_of(m, p.pole, g_r, g_o, true, w, r);
        double peak = 0.0;
        for (int c = 0; c < 6; ++c) {
            out[c] += r[c];
            peak = std::fmax(peak, std::abs(r[c]));
        }
        mass += peak;
    }
    // Back to the true scale in two steps: exp(shift) alone would underflow.
    const double back = std::exp(0.5 * p.shift);
    for (int c = 0; c < 6; ++c) out[c] = (out[c] * back) * back;
    if (unmet) *unmet += ((left + QN_SADDLE_ROUNDING * mass) * back) * back;
    if (rounding) *rounding = ((QN_SADDLE_ROUNDING * mass) * back) * back;
    if (spent) *spent = (accepted * back) * back;
}

// six_point_saddle held to rtol of its whole sum: where the accepted panels' summed estimates
// pass the point batch's slack of the result and the sum's rounding (their tests, each
// against its own panel, cannot see the panels cancel to a far smaller sum), the path is
// summed again with the panels' tests tightened by the shortfall, unless its rounding alone
// misses rtol already. Where that still passes both, the path's terms cancel past what its
// panels resolve: all its error counts as unmet and as the sum's rounding, so that the
// pair's other paths are tried (tightened panels out of depth do not make it stand).
inline void six_point_held(const SaddlePath& p, double rtol, int depth, const double* gx,
                           const double* gw, int ng, cd* out, double* unmet,
                           double* rounding = nullptr) {
    double spent = 0.0, left = 0.0, noise = 0.0;
    six_point_saddle(p, rtol, depth, gx, gw, ng, out, &left, &noise, &spent);
    const double slack = qn680::QN_SPENT_SLACK * rtol;
    auto short_of = [&] { return spent > noise && !qn_contour::depth_met(spent, slack, out); };
    if (short_of() && std::isfinite(spent) && qn_contour::depth_met(noise, rtol, out)) {
        double size = 0.0;
        for (int c = 0; c < 6; ++c) size = std::max(size, std::abs(out[c]));
        const double tighter = std::max(
            rtol * std::max(slack * size / spent, QN_SADDLE_TIGHTEN_MOST), QN_SADDLE_TIGHTEST);
        left = 0.0;
        six_point_saddle(p, tighter, depth, gx, gw, ng, out, &left, &noise, &spent);
    }
    if (short_of()) {
        left += spent;
        noise = left;
    }
    *unmet += left;
    if (rounding) *rounding = noise;
}

// The other paths of a pair, tried where the preferred one's sum misses rtol (a wrap whose
// terms cancel past it): each angle traced in both heights (which 0, 1) and in its own
// height alone, the other one carried (2, 3). The preferred path itself is left unusable.
inline void saddle_alternative(double k_p, const cd& k_m, double rho, double z, double zp,
                               int which, const SaddlePath& preferred, SaddlePath& p) {
    p.usable = false;
    const Media upper{cd(k_p, 0.0), k_m, rho, z, -zp, true};
    const Media lower{k_m, cd(k_p, 0.0), rho, -zp, z, false};
    const bool upper_first = k_p * z >= std::abs(k_m) * -zp;
    const Media& r = (which % 2 == 0) == upper_first ? upper : lower;
    const bool carry = which >= 2;
    if (r.upper_is_r == preferred.m.upper_is_r && carry == (preferred.carried != 0.0)) return;
    if (!carry) {
        path_for(r, p);
    } else if (r.h_o != 0.0) {
        Media traced = r;
        traced.h_o = 0.0;
        path_for(traced, p, r.h_o);
    }
}

// The route's six integrals where a path serves the pair (false where none does): the
// preferred path's, or where its terms cancel past rtol (*left, the error of panels out of
// depth and of the sum's rounding, against the largest component, misses it by the
// rounding) that with its wrap shifted, else the first other path's (shifted where it
// misses) that meets it, else the one that comes closest. A preferred path whose panels ran
// out of depth stands: the pair goes on to the other routes as before. Without `others`,
// the preferred path's alone (shifted where it misses). Held to phase_held_rtol, not rtol.
inline bool six_point_paths(double k_p, const cd& k_m, double rho, double z, double zp,
                            double rtol, int depth, const double* gx, const double* gw, int ng,
                            cd* out, double* left, bool others = true) {
    rtol = phase_held_rtol(k_p, k_m, rho, z, zp, rtol);
    SaddlePath preferred, p;
    saddle_path(k_p, k_m, rho, z, zp, preferred);
    if (!preferred.usable) return false;
    // A row that is not finite misses by all.
    auto miss = [](double unmet, const cd* row) {
        double size = 0.0;
        for (int c = 0; c < 6; ++c) {
            if (!(std::isfinite(row[c].real()) && std::isfinite(row[c].imag()))) return HUGE_VAL;
            size = std::max(size, std::abs(row[c]));
        }
        const double r = unmet / size;
        return r == r ? r : HUGE_VAL;
    };
    *left = 0.0;
    double rounding = 0.0;
    six_point_held(preferred, rtol, depth, gx, gw, ng, out, left, &rounding);
    double best = miss(*left, out);
    if (best <= rtol || !(miss(*left - rounding, out) <= rtol)) return true;
    // A path's sum, and where it misses rtol, its sum with the wrap shifted off the cut's line.
    auto attempt = [&](SaddlePath& path, bool shifted) {
        for (; !(best <= rtol); shifted = true) {
            if (shifted && !shift_wrap(path)) return;
            cd row[6];
            double unmet = 0.0;
            six_point_held(path, rtol, depth, gx, gw, ng, row, &unmet);
            const double r = miss(unmet, row);
            if (r < best) {
                best = r;
                *left = unmet;
                for (int c = 0; c < 6; ++c) out[c] = row[c];
            }
            if (shifted) return;
        }
    };
    attempt(preferred, true);
    for (int which = 0; others && which < 4 && !(best <= rtol); ++which) {
        saddle_alternative(k_p, k_m, rho, z, zp, which, preferred, p);
        if (p.usable) attempt(p, false);
    }
    return true;
}

}  // namespace qn_saddle
