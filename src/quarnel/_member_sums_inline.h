// The column member sums, written once over a vector level V and compiled per
// x86-64 level in its own translation unit (_member_sums_<level>.cpp).
// Python-free and free of the standard library's templates: every function
// here is a template over V, and each level's V lives in an anonymous
// namespace, so no out-of-line copy compiled for a wide level can stand in for
// a portable one at link time.
//
// V supplies: reg, W (doubles per register), load (unaligned), store (to
// W-aligned memory), set1, zero, sub, mul, max (the second operand when either
// is NaN), mul_add(a, b, c) = a·b + c, neg_mul_add(a, b, c) = c − a·b, exp,
// sin, cos and sum (the lanes added in a fixed order).
#pragma once

#include <math.h>
#include <stddef.h>

#include "_member_sums.h"

namespace qn_member_sums {

// er + i ei = exp(ar + i ai) for nb nodes: W-wide vector calls, then scalar exp
// and one sine/cosine call for the rest.
template <class V>
inline void block_exponentials(const double* ar, const double* ai, int nb, double* er,
                               double* ei) {
    int j = 0;
    for (; j + V::W <= nb; j += V::W) {
        const typename V::reg vi = V::load(ai + j);
        const typename V::reg ex = V::exp(V::load(ar + j));
        V::store(er + j, V::mul(ex, V::cos(vi)));
        V::store(ei + j, V::mul(ex, V::sin(vi)));
    }
    for (; j < nb; ++j) {
        const double ex = ::exp(ar[j]);
        double sn, cs;
        ::sincos(ai[j], &sn, &cs);
        er[j] = ex * cs;
        ei[j] = ex * sn;
    }
}

// accr/acci[c] += sum over the block of (er + i ei)(fr + i fi) for the six
// components, whose factors lie K apart. Twelve independent accumulators keep
// the multiply-adds throughput-bound rather than waiting on one chain.
template <class V>
inline void block_products(const double* er, const double* ei, int nb, const double* fr,
                           const double* fi, size_t K, double* accr, double* acci) {
    typename V::reg sr[6], si[6];
    for (int c = 0; c < 6; ++c) sr[c] = si[c] = V::zero();
    int j = 0;
    for (; j + V::W <= nb; j += V::W) {
        const typename V::reg a = V::load(er + j), b = V::load(ei + j);
        for (int c = 0; c < 6; ++c) {
            const typename V::reg x = V::load(fr + c * K + j);
            const typename V::reg y = V::load(fi + c * K + j);
            sr[c] = V::neg_mul_add(b, y, V::mul_add(a, x, sr[c]));
            si[c] = V::mul_add(b, x, V::mul_add(a, y, si[c]));
        }
    }
    for (int c = 0; c < 6; ++c) {
        double r = V::sum(sr[c]), i = V::sum(si[c]);
        for (int q = j; q < nb; ++q) {
            r += er[q] * fr[c * K + q] - ei[q] * fi[c * K + q];
            i += er[q] * fi[c * K + q] + ei[q] * fr[c * K + q];
        }
        accr[c] += r;
        acci[c] += i;
    }
}

// One member's six sums over the column's factors, out[2c], out[2c + 1] the
// real and imaginary part of component c. Blocks whose exponentials all
// underflow are skipped without evaluating any of them.
template <class V>
inline void column_member(const MemberFactors& f, size_t K, double z, double zp, double* out) {
    double accr[6] = {}, acci[6] = {};
    alignas(64) double ar[QN_BLOCK], ai[QN_BLOCK], er[QN_BLOCK], ei[QN_BLOCK];
    alignas(64) double lanes[V::W];
    const typename V::reg vz = V::set1(z), vzp = V::set1(zp);
    for (size_t k0 = 0; k0 < K; k0 += QN_BLOCK) {
        const int nb = K - k0 < static_cast<size_t>(QN_BLOCK) ? static_cast<int>(K - k0)
                                                               : QN_BLOCK;
        // max returns its second operand when the first is NaN: NaN never enters amax.
        typename V::reg vmax = V::set1(-__builtin_inf());
        int j = 0;
        for (; j + V::W <= nb; j += V::W) {
            const typename V::reg r = V::sub(V::mul(vzp, V::load(f.gmr + k0 + j)),
                                             V::mul(vz, V::load(f.gpr + k0 + j)));
            const typename V::reg i = V::sub(V::mul(vzp, V::load(f.gmi + k0 + j)),
                                             V::mul(vz, V::load(f.gpi + k0 + j)));
            V::store(ar + j, r);
            V::store(ai + j, i);
            vmax = V::max(r, vmax);
        }
        V::store(lanes, vmax);
        double amax = lanes[0];
        for (int q = 1; q < V::W; ++q)
            if (lanes[q] > amax) amax = lanes[q];
        for (; j < nb; ++j) {
            ar[j] = zp * f.gmr[k0 + j] - z * f.gpr[k0 + j];
            ai[j] = zp * f.gmi[k0 + j] - z * f.gpi[k0 + j];
            if (ar[j] > amax) amax = ar[j];
        }
        if (amax < QN_EXP_ZERO) continue;
        block_exponentials<V>(ar, ai, nb, er, ei);
        block_products<V>(er, ei, nb, f.fr + k0, f.fi + k0, K, accr, acci);
    }
    for (int c = 0; c < 6; ++c) {
        out[2 * c] = accr[c];
        out[2 * c + 1] = acci[c];
    }
}

// The members of a tensor grid of heights, z[i] x zp[j], over one column's
// factors: out[(i nzp + j) 12 + 2c (+1)] = component c. The height factor
// splits, exp(gm zp - gp z) = exp(-gp z) exp(gm zp), so per node block the
// exponentials are paid once per height (nz + nzp) and each member costs only
// the six complex multiply-adds. Those run across the zp heights in the
// registers' lanes (the zp factors stored node by node), each z height's
// factors broadcast: a matrix product whose sums stay in lanes over every node,
// with no sum across lanes per member. `work` holds tensor_work_doubles(nz,
// nzp) doubles, 64-byte aligned.
template <class V>
inline void tensor_sums(const MemberFactors& f, size_t K, const double* z, int nz,
                        const double* zp, int nzp, double* work, double* out) {
    using reg = typename V::reg;
    constexpr int W = V::W;
    const size_t J = tensor_padded(nzp);
    alignas(64) double ar[QN_BLOCK], ai[QN_BLOCK], er[QN_BLOCK], ei[QN_BLOCK];
    double* gr = work;                      // f_c exp(-gp z_i), component c at c QN_BLOCK
    double* gi = gr + 6 * QN_BLOCK;
    double* pr = gi + 6 * QN_BLOCK;         // exp(gm zp_j) at q J + j for node q
    double* pi = pr + QN_BLOCK * J;
    double* acc = pi + QN_BLOCK * J;        // member (i, j) component c at (12 i + 2c (+1)) J + j
    for (size_t x = 0; x < QN_BLOCK * J; ++x) pr[x] = pi[x] = 0.0;
    for (size_t x = 0; x < 12 * static_cast<size_t>(nz) * J; ++x) acc[x] = 0.0;
    for (size_t k0 = 0; k0 < K; k0 += QN_BLOCK) {
        const int nb = K - k0 < static_cast<size_t>(QN_BLOCK) ? static_cast<int>(K - k0)
                                                               : QN_BLOCK;
        for (int j = 0; j < nzp; ++j) {
            for (int q = 0; q < nb; ++q) {
                ar[q] = zp[j] * f.gmr[k0 + q];
                ai[q] = zp[j] * f.gmi[k0 + q];
            }
            block_exponentials<V>(ar, ai, nb, er, ei);
            for (int q = 0; q < nb; ++q) {
                pr[q * J + j] = er[q];
                pi[q * J + j] = ei[q];
            }
        }
        for (int i = 0; i < nz; ++i) {
            for (int q = 0; q < nb; ++q) {
                ar[q] = -z[i] * f.gpr[k0 + q];
                ai[q] = -z[i] * f.gpi[k0 + q];
            }
            block_exponentials<V>(ar, ai, nb, er, ei);
            for (int c = 0; c < 6; ++c)
                for (int q = 0; q < nb; ++q) {
                    const double xr = f.fr[c * K + k0 + q], xi = f.fi[c * K + k0 + q];
                    gr[c * QN_BLOCK + q] = er[q] * xr - ei[q] * xi;
                    gi[c * QN_BLOCK + q] = er[q] * xi + ei[q] * xr;
                }
            double* row = acc + 12 * static_cast<size_t>(i) * J;
            for (size_t j = 0; j < J; j += W) {
                reg sr[6], si[6];
                for (int c = 0; c < 6; ++c) {
                    sr[c] = V::load(row + (2 * c) * J + j);
                    si[c] = V::load(row + (2 * c + 1) * J + j);
                }
                for (int q = 0; q < nb; ++q) {
                    const reg a = V::load(pr + q * J + j), b = V::load(pi + q * J + j);
                    for (int c = 0; c < 6; ++c) {
                        const reg x = V::set1(gr[c * QN_BLOCK + q]);
                        const reg y = V::set1(gi[c * QN_BLOCK + q]);
                        sr[c] = V::neg_mul_add(b, y, V::mul_add(a, x, sr[c]));
                        si[c] = V::mul_add(b, x, V::mul_add(a, y, si[c]));
                    }
                }
                for (int c = 0; c < 6; ++c) {
                    V::store(row + (2 * c) * J + j, sr[c]);
                    V::store(row + (2 * c + 1) * J + j, si[c]);
                }
            }
        }
    }
    for (int i = 0; i < nz; ++i)
        for (int j = 0; j < nzp; ++j)
            for (int x = 0; x < 12; ++x)
                out[(static_cast<size_t>(i) * nzp + j) * 12 + x] =
                    acc[(12 * static_cast<size_t>(i) + x) * J + j];
}

// The member sums' throughput floor: only the exponentials and the six complex
// multiply-adds per node, over exponents and factors already in place (K a
// multiple of QN_BLOCK), for `members` passes; no exponent forming, no skip test.
template <class V>
inline void floor_sums(const double* ar, const double* ai, const double* fr, const double* fi,
                       size_t K, int members, double* acc) {
    alignas(64) double er[QN_BLOCK], ei[QN_BLOCK];
    double accr[6] = {}, acci[6] = {};
    for (int m = 0; m < members; ++m)
        for (size_t k0 = 0; k0 + QN_BLOCK <= K; k0 += QN_BLOCK) {
            block_exponentials<V>(ar + k0, ai + k0, QN_BLOCK, er, ei);
            block_products<V>(er, ei, QN_BLOCK, fr + k0, fi + k0, K, accr, acci);
        }
    for (int c = 0; c < 6; ++c) {
        acc[2 * c] = accr[c];
        acc[2 * c + 1] = acci[c];
    }
}

}  // namespace qn_member_sums
