// Test support bindings of _hankel_interpolant_inline.h: Hankel factors by checked interpolation.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "common.h"
#include "member_sums.h"

// Registers a probe that builds Hankel interpolants along one ray and reads them back at chosen
// points. The order matters: the CPU level is set, start fixes the ray, cover adds the pieces
// between edges, and only then are values asked for. A mask returned beside the values tells which
// points a kept piece served.
inline void add_hankel_interpolant(py::module_& m) {
    m.def(
        "ray_hankel",
        [](double lam_top, double rho, const darr& edges, const darr& t,
           const std::string& level, bool ahead) {
            auto ray = std::make_unique<qn_hankel::RayHankel>();
            ray->level = &qn_cpu::kernel_lanes_of(level_named(level));
            const double* e = edges.data();
            const py::ssize_t n = t.size();
            py::array_t<cd> h(n);
            py::array_t<bool> kept(n);
            cd* hp = h.mutable_data();
            bool* kp = kept.mutable_data();
            qn_hankel::QuietSpecialErrors quiet;
            ray->start(lam_top, rho);
            // ahead: each piece first tried over its panel and the next two, as the
            // point batch's march asks.
            const py::ssize_t ne = edges.size();
            // The third argument is the far end of a three-interval try, or 0 for none. With five
            // edges and ahead set, the first piece passes e[3], the second e[4], and the last two
            // pass 0. Fewer than two edges cover nothing.
            for (py::ssize_t i = 1; i < ne; ++i)
                ray->cover(e[i - 1], e[i], ahead && i + 2 < ne ? e[i + 2] : 0.0);
            const double nan = std::numeric_limits<double>::quiet_NaN();
            // In panels of up to 16 nodes, as the rays ask.
            for (py::ssize_t j0 = 0; j0 < n; j0 += 16) {
                const int nb = static_cast<int>(std::min<py::ssize_t>(16, n - j0));
                // values answers with one bit per node of this panel. For 20 points the panels
                // hold 16 and 4, and bit 1 of the second mask belongs to t[17].
                const std::uint64_t got = ray->values(t.data() + j0, nb, hp + j0);
                for (int j = 0; j < nb; ++j) {
                    kp[j0 + j] = (got >> j) & 1u;
                    // Nodes without a kept piece are overwritten with NaN in both parts, so
                    // whatever the buffer held cannot pass for a result.
                    if (!kp[j0 + j]) hp[j0 + j] = cd(nan, nan);
                }
            }
            return py::make_tuple(h, kept);
        },
        py::arg("lam_top"), py::arg("rho"), py::arg("edges"), py::arg("t"),
        py::arg("level") = "", py::arg("ahead") = false,
        "H0(1)(rho (lam_top + t e^{i pi/4})) from the interpolants of the pieces between "
        "consecutive edges (with ahead, over three edge intervals where that checks out), "
        "at a CPU level -> (values, whether a kept piece gave each; NaN where not).");
}
