// Test support bindings of _kernel_lanes.h: the kernel and J0 a panel at a
// time at each CPU level.
#pragma once

#include "common.h"
#include "member_sums.h"

// Runs the kernel and J0 over arrays in panels of at most QN_LANES nodes at a chosen CPU level.
// Both bindings look up the lane functions for the level first, then walk the input panel by panel
// and write each panel's results at its own offset in the output.
inline void add_kernel_lanes(py::module_& m) {
    m.def(
        "core_six_panel",
        [](const carr& lam, const carr& fac, double z, double zp, cd k_p, cd k_m,
           const std::string& level) {
            // The loop reads both arrays through raw pointers up to lam's length, so a shorter fac
            // would be read past its end.
            if (lam.ndim() != 1 || fac.ndim() != 1 || fac.size() != lam.size())
                throw std::invalid_argument("lam and fac must be 1-D of one length");
            // An empty level means the installed one; a level this CPU does not run is refused
            // before any array is allocated.
            const auto& lanes = qn_cpu::kernel_lanes_of(level_named(level));
            const qn680::CoreSix core = make_core(z, zp, k_p, k_m);
            const py::ssize_t n = lam.size();
            py::array_t<cd> kv({n, static_cast<py::ssize_t>(6)}), f({n, static_cast<py::ssize_t>(6)});
            py::array_t<cd> gp(n), gm(n);
            for (py::ssize_t i0 = 0; i0 < n; i0 += qn_kernel_lanes::QN_LANES) {
                const int nb = static_cast<int>(std::min<py::ssize_t>(qn_kernel_lanes::QN_LANES, n - i0));
                // The two (n, 6) arrays hold six values per node in a row, hence the factor 6: the
                // panel starting at node 16 writes from element 96. g_p and g_m hold one value per
                // node.
                qn680::six_panel(core, nb, lam.data() + i0, fac.data() + i0,
                                 kv.mutable_data() + 6 * i0, f.mutable_data() + 6 * i0,
                                 gp.mutable_data() + i0, gm.mutable_data() + i0, nullptr, nullptr,
                                 &lanes);
            }
            return py::make_tuple(kv, f, gp, gm);
        },
        py::arg("lam"), py::arg("fac"), py::arg("z"), py::arg("zp"), py::arg("k_p"),
        py::arg("k_m"), py::arg("level") = "",
        "The kernel at many nodes at once, each times fac, at a CPU level -> (kernel (n, 6), "
        "components at zero heights (n, 6), g_p, g_m).");

    m.def(
        "j0_lanes",
        [](const carr& x, const std::string& level) {
            if (x.ndim() != 1) throw std::invalid_argument("x must be 1-D");
            const auto& lanes = qn_cpu::kernel_lanes_of(level_named(level));
            const py::ssize_t n = x.size();
            py::array_t<cd> j0(n);
            py::array_t<bool> handed_back(n);
            const cd* xp = x.data();
            for (py::ssize_t i0 = 0; i0 < n; i0 += qn_kernel_lanes::QN_LANES) {
                const int nb =
                    static_cast<int>(std::min<py::ssize_t>(qn_kernel_lanes::QN_LANES, n - i0));
                // The lanes take real and imaginary parts in separate arrays, while std::complex
                // stores them side by side, so each panel is split here and joined again
                // afterwards. In a short last panel the entries from nb on stay unset.
                double xr[qn_kernel_lanes::QN_LANES], xi[qn_kernel_lanes::QN_LANES];
                double jr[qn_kernel_lanes::QN_LANES], ji[qn_kernel_lanes::QN_LANES];
                for (int j = 0; j < nb; ++j) {
                    xr[j] = xp[i0 + j].real();
                    xi[j] = xp[i0 + j].imag();
                }
                const std::uint64_t back = lanes.j0_lanes(xr, xi, nb, jr, ji);
                for (int j = 0; j < nb; ++j) {
                    j0.mutable_at(i0 + j) = cd(jr[j], ji[j]);
                    // Bit j of back marks node i0 + j. Its value is copied out all the same, so
                    // callers must look at this flag before using j0.
                    handed_back.mutable_at(i0 + j) = (back >> j) & 1u;
                }
            }
            return py::make_tuple(j0, handed_back);
        },
        py::arg("x"), py::arg("level") = "",
        "J0 over a 1-D complex array at a CPU level -> (values, handed back to the scalar "
        "code: those values are unspecified).");
}
