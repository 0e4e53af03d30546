// The Kronrod extension of a Gauss-Legendre rule: 2 ng + 1 nodes on [-1, 1] whose
// odd-indexed ones are the Gauss nodes, exact to degree 3 ng + 1, from the table
// that tests/make_kronrod.py computes in mpmath. Python-free.
#pragma once

#include <cmath>
#include <vector>

#include "_kronrod_table_inline.h"

namespace qn_kronrod {

// A caller's Gauss node counts as the table's within this (leggauss's are within 1e-16).
constexpr double QN_KRONROD_NODE_MATCH = 1e-14;

struct KronrodRule {
    int ng = 0;                // the Gauss order; 0 where there is no extension
    std::vector<double> x, w;  // 2 ng + 1 nodes, ascending, and their weights
};

// The extension of the rule (gx, gw), ascending Gauss-Legendre nodes of an order the
// table holds; an empty rule otherwise. Its Gauss nodes are gx's own, so that the
// embedded Gauss estimate on them is the caller's rule.
inline KronrodRule kronrod_of(const double* gx, int ng) {
    KronrodRule r;
    if (ng < 1 || ng > QN_KRONROD_MAX_ORDER) return r;
    const int at = (ng - 1) * (ng + 2) / 2;  // the table's rules of order < ng come first
    const int nk = 2 * ng + 1;
    r.x.resize(nk);
    r.w.resize(nk);
    for (int h = 0; h <= ng; ++h) {  // the table holds x >= 0, from 0 up
        r.x[ng - h] = -QN_KRONROD_X[at + h];
        r.x[ng + h] = QN_KRONROD_X[at + h];
        r.w[ng + h] = r.w[ng - h] = QN_KRONROD_W[at + h];
    }
    for (int q = 0; q < ng; ++q) {
        const int k = 2 * q + 1;
        if (!(std::fabs(gx[q] - r.x[k]) <= QN_KRONROD_NODE_MATCH)) return KronrodRule{};
        r.x[k] = gx[q];
    }
    r.ng = ng;
    return r;
}

}  // namespace qn_kronrod
