// Test support bindings of _far_route_inline.h: the cut-wrap route of far pairs.
#pragma once

#include "common.h"
#include "member_sums.h"

// Registers probes that evaluate a single point by a chosen route, and one that compares two
// evaluations of a single cut line. The point probes zero the shared counter qn680::kernel_calls,
// run their route, then return the counter with the six values and the error left over. One of
// them lets the library pick the route as the batch does, while the others force the saddle,
// cut-wrap or window route. The line probe returns arrays by node instead and leaves the counter
// alone.
inline void add_far_route(py::module_& m) {
    m.def(
        "six_point_any",
        [](double k_p, cd k_m, double rho, double z, double zp, double rtol, double lam_mult,
           int depth, double detour, darr gx, darr gw) {
            const Rule r = check_rule(gx, gw);
            cd out[6];
            // The counter lives outside this function and keeps adding up, so it is zeroed before
            // the route runs and read only after it; otherwise the count would include earlier
            // calls.
            qn680::kernel_calls = 0;
            bool ok;
            double unmet = 0.0;
            // This flag comes from a separate far_pair test, not from six_point_any, so it has to
            // follow any change in how that function picks its route.
            const bool far = qn_far::far_pair(qn_far::far_path(k_p, k_m, rho), z, zp);
            {
                qn_hankel::QuietSpecialErrors quiet;
                ok = qn_far::six_point_any(k_p, k_m, rho, z, zp, rtol, lam_mult, depth, detour,
                                           r.gx.data(), r.gw.data(), r.ng(), out, &unmet);
            }
            return py::make_tuple(ok, six(out), qn680::kernel_calls, unmet, far);
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
        py::arg("rtol"), py::arg("lam_mult"), py::arg("depth"), py::arg("detour"), py::arg("gx"),
        py::arg("gw"),
        "One point as the point batch takes it -> (converged, six-vector, kernel evaluations, "
        "error left by panels out of depth, whether it took the far route).");

    m.def(
        "six_point_saddle",
        [](double k_p, cd k_m, double rho, double z, double zp, double rtol, int depth, darr gx,
           darr gw) {
            const Rule r = check_rule(gx, gw);
            cd out[6] = {};
            qn680::kernel_calls = 0;
            double unmet = 0.0;
            bool usable;
            {
                qn_hankel::QuietSpecialErrors quiet;
                // The route itself decides usable here, so it is called unconditionally, unlike
                // the cut-wrap and window probes, which test their layout first.
                usable = qn_far::six_point_saddle_any(k_p, k_m, rho, z, zp, rtol, depth,
                                                      r.gx.data(), r.gw.data(), r.ng(), out,
                                                      &unmet);
            }
            return py::make_tuple(usable, six(out), qn680::kernel_calls, unmet);
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
        py::arg("rtol"), py::arg("depth"), py::arg("gx"), py::arg("gw"),
        "One point by the saddle route whether or not the batch would take it -> (usable, "
        "six-vector, kernel evaluations, error left by panels out of depth).");

    m.def(
        "six_point_far",
        [](double k_p, cd k_m, double rho, double z, double zp, double rtol, int depth, darr gx,
           darr gw) {
            const Rule r = check_rule(gx, gw);
            cd out[6] = {};
            qn680::kernel_calls = 0;
            double unmet = 0.0;
            // The layout depends on the media and rho alone; the heights z and zp enter only in
            // six_point_far.
            const qn_far::FarPath f = qn_far::far_path(k_p, k_m, rho);
            // With an unusable layout the route is skipped, and the caller gets False with the
            // zeros set above: six zero values and zero unmet error.
            if (f.usable) {
                qn_hankel::QuietSpecialErrors quiet;
                qn_far::six_point_far(f, z, zp, rtol, depth, r.gx.data(), r.gw.data(), r.ng(),
                                      out, &unmet);
            }
            return py::make_tuple(f.usable, six(out), qn680::kernel_calls, unmet);
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
        py::arg("rtol"), py::arg("depth"), py::arg("gx"), py::arg("gw"),
        "One point by the cut-wrap route whether or not the batch would take it -> (usable, "
        "six-vector, kernel evaluations, error left by panels out of depth).");

    m.def(
        "far_cut_wrap",
        [](double k_p, cd k_m, double rho, double z, double zp, int line, const darr& v,
           const std::string& level, double fit_to) {
            const qn_far::FarPath f = qn_far::far_path(k_p, k_m, rho);
            // Lines count from 0, so a layout with n_lines = 2 accepts 0 and 1 and rejects -1 and
            // 2. pybind11 turns invalid_argument into a Python ValueError.
            if (!f.usable || line < 0 || line >= f.n_lines)
                throw std::invalid_argument("no such line of a usable far layout");
            if (v.ndim() != 1) throw std::invalid_argument("v must be 1-D");
            const auto& lanes = qn_cpu::cut_lanes_of(level_named(level));
            qn_hankel::CutHankel hankel;
            // The fit runs along the same cut_lam path that the nodes use, over [0, fit_to]. With
            // the default fit_to of 0 it is skipped and hankel stays as constructed.
            if (fit_to > 0.0)
                hankel.fit(0.0, fit_to, rho, [&](double x) { return qn_far::cut_lam(f, line, x); });
            // g gets no Hankel fit and serves as the reference, while fitted shares its line,
            // heights and lanes. hankel and lanes are passed by address, so they must outlive both
            // integrands.
            const qn_far::CutIntegrand g(f, line, z, zp, nullptr, &lanes);
            const qn_far::CutIntegrand fitted(f, line, z, zp, &hankel, &lanes);
            const py::ssize_t n = v.size();
            constexpr int L = qn_kernel_lanes::QN_LANES;
            py::array_t<cd> panel({n, static_cast<py::ssize_t>(6)});
            py::array_t<cd> node({n, static_cast<py::ssize_t>(6)});
            py::array_t<double> size(n);
            py::array_t<bool> handed_back(n);
            qn_hankel::QuietSpecialErrors quiet;
            for (py::ssize_t i0 = 0; i0 < n; i0 += L) {
                // The last panel may be short: with n = 2L + 3 the panels hold L, L and 3 nodes.
                const int nb = static_cast<int>(std::min<py::ssize_t>(L, n - i0));
                const double* vb = v.data() + i0;
                // Rows are six values wide and contiguous, so the panel that starts at node i0
                // writes from element 6 * i0.
                fitted.panel(vb, nb, panel.mutable_data() + 6 * i0);
                double hr[L], hi[L], yr[6 * L], yi[6 * L];
                for (int j = 0; j < nb; ++j) {
                    // wrap_lanes takes H2 as separate real and imaginary arrays. They are filled
                    // from cyl_hankel_2e rather than the fit, so the handed_back mask does not
                    // depend on fit_to.
                    const cd x = qn_far::cut_lam(f, line, vb[j]) * rho;
                    const cd h = qn_hankel::cyl_hankel_2e(0.0, x);
                    hr[j] = h.real();
                    hi[j] = h.imag();
                }
                // Only the returned mask is used; the sums in yr and yi are dropped. Without lanes
                // all bits are set, so all nodes count as handed back.
                const std::uint64_t back =
                    g.lanes ? g.lanes->wrap_lanes(g.at, vb, hr, hi, nb, yr, yi) : ~std::uint64_t(0);
                for (int j = 0; j < nb; ++j) {
                    g(vb[j], node.mutable_data() + 6 * (i0 + j));
                    // Bit j stands for node i0 + j: back = 5 marks the first and third nodes of
                    // the panel. The mask has 64 bits, which caps L at 64.
                    handed_back.mutable_at(i0 + j) = (back >> j) & 1u;
                    // the size the two sides' kernels reach before they are subtracted
                    qn_far::CutPoint p;
                    // One cut point supplies both sides: the two kernel calls share lam and the
                    // heights and differ only in the pair gr or gl.
                    qn_far::cut_point(f, line, vb[j], p);
                    cd r[6], l[6];
                    qn_far::kernel_at(f, p.lam, p.gr[0], p.gr[1], z, zp, false, r);
                    qn_far::kernel_at(f, p.lam, p.gl[0], p.gl[1], z, zp, false, l);
                    // Magnitudes are added before the maximum over the six components, so
                    // cancellation cannot shrink the size. With |r| = |l| = 5 and |fac| = 2 a
                    // component gives 20, even if r - l is nearly zero. That gives a scale against
                    // which to judge rounding differences between panel and node.
                    double s = 0.0;
                    for (int c = 0; c < 6; ++c)
                        s = std::max(s, (std::abs(r[c]) + std::abs(l[c])) * std::abs(p.fac));
                    size.mutable_at(i0 + j) = s;
                }
            }
            return py::make_tuple(panel, node, size, handed_back, hankel.n);
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
        py::arg("line"), py::arg("v"), py::arg("level") = "", py::arg("fit_to") = 0.0,
        "One far cut line's wrap at abscissae v -> (a panel at a time at a CPU level, H2 "
        "fitted over [0, fit_to] when fit_to > 0 (n, 6), node by node by the scalar code with "
        "xsf's H2 (n, 6), the size of the two sides' terms before they cancel, handed back to "
        "the scalar code, terms the fit kept (0: left to xsf)).");

    m.def(
        "six_point_window",
        [](double k_p, cd k_m, double rho, double z, double zp, double rtol, int depth, darr gx,
           darr gw) {
            const Rule r = check_rule(gx, gw);
            cd out[6] = {};
            qn680::kernel_calls = 0;
            double unmet = 0.0;
            qn_window::WindowPath w;
            // Unlike far_path, this takes the heights too, so w belongs to one pair and
            // six_point_window needs no z or zp. A new pair needs a new path.
            qn_window::window_path(k_p, k_m, rho, z, zp, w);
            if (w.usable) {
                qn_hankel::QuietSpecialErrors quiet;
                qn_window::six_point_window(w, rtol, depth, r.gx.data(), r.gw.data(), r.ng(), out,
                                            &unmet);
            }
            return py::make_tuple(w.usable, six(out), qn680::kernel_calls, unmet);
        },
        py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
        py::arg("rtol"), py::arg("depth"), py::arg("gx"), py::arg("gw"),
        "One point by the window route whether or not the batch would take it (any media) -> "
        "(usable, six-vector, kernel evaluations, error left by panels out of depth).");
}
