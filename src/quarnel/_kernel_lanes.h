// The kernel's panel-wide evaluation: the interface between the portable
// evaluators and the code compiled per x86-64 level (_level_<name>.cpp).
// Plain data and function pointers only: nothing here is compiled for a wide
// level.
#pragma once

#include <stdint.h>

namespace qn_kernel_lanes {

// Nodes per call at most: a panel of up to this many Gauss nodes is evaluated
// at once; longer rules go in pieces. A lane mask fits in 64 bits.
constexpr int QN_LANES = 32;

// The media and the heights, as plain doubles.
struct LaneMedia {
    double z, zp;
    double kpr, kpi, kmr, kmi;
    double kp2r, kp2i, km2r, km2i;
};

// Up to QN_LANES nodes lam = lr + i li, each with a complex factor fac = fr +
// i fi (path derivative, radial factor, weight). When g_given the wavenumbers
// gp = gpr + i gpi and gm = gmr + i gmi are inputs (a side of a cut chosen by
// the caller), otherwise outputs (gamma_cut). Outputs, component-major at
// c·QN_LANES + j, either pair may be null: f (fr_out, fi_out) the six
// components at zero heights times fac, and k (kr, ki) those times the height
// factor exp(zp gm - z gp). Every output array holds QN_LANES values (lanes
// past n may be written).
struct LaneBatch {
    int n;
    const double* lr;
    const double* li;
    const double* fr;
    const double* fi;
    double* gpr;
    double* gpi;
    double* gmr;
    double* gmi;
    bool g_given;
    double* fr_out;
    double* fi_out;
    double* kr;
    double* ki;
};

// One level's compiled kernel. six_lanes returns the mask of lanes it left to
// the caller's scalar code (bit j for node j): non-finite input, or values so
// small or large that the vector arithmetic would lose what libm keeps (scaled
// square roots and quotients, IEEE rules at infinities); their outputs are
// unspecified. j0_lanes writes J0(x) for n <= QN_LANES arguments x = xr + i xi
// in Hankel's asymptotic regime (|x| >= 25, Re x >= 0, |Im x| moderate) and
// returns the mask of the others, left to the scalar code likewise.
// phase_lanes writes m e^{ix} (pr + i pi) for n <= QN_LANES finite x = xr + i xi
// with Im x below about 700. ray_lanes writes H0(1)(x) (hr + i hi) at n <=
// QN_LANES nodes t of one interpolated piece of an up ray (see RayPiece), given
// x = x(t) (xr + i xi) as the caller formed it for the piece's samples.
struct RayPiece;
struct KernelLaneFns {
    const char* level;
    uint64_t (*six_lanes)(const LaneMedia& m, const LaneBatch& b);
    uint64_t (*j0_lanes)(const double* xr, const double* xi, int n, double* j0r, double* j0i);
    void (*phase_lanes)(const double* xr, const double* xi, const double* m, int n, double* pr,
                        double* pi);
    void (*ray_lanes)(const RayPiece& p, const double* t, const double* xr, const double* xi,
                      int n, double* hr, double* hi);
};

// A piece [t0, t1] of the up ray x(t) = rho (lam_top + t e^{i pi/4}) whose
// H0(1)(x) e^{-ix} sqrt(t + lam_top) is the Chebyshev series (ar + i ai, nc terms)
// in y, affine in 1/(t + lam_top) with y(t0) = -1, y(t1) = 1 (a = t0 + lam_top,
// b = t1 + lam_top); the nodes lie in the piece, Im x below about 700.
struct RayPiece {
    double t0, t1, a, b, lam_top, rho;
    const double* ar;
    const double* ai;
    int nc;
};

extern const KernelLaneFns QN_KERNEL_LANES_AVX512;
extern const KernelLaneFns QN_KERNEL_LANES_AVX2;
extern const KernelLaneFns QN_KERNEL_LANES_BASELINE;

}  // namespace qn_kernel_lanes
