// Test support bindings of _column_evaluator_inline.h: the column evaluator: column rules and their sizes.
#pragma once

#include "common.h"

// Registers Python entry points that run the qn899 column rules on plain numbers and arrays. The
// edge list and Gauss steps can be called alone, and the full rule comes either in one build or
// refined until a tolerance is tested. Bindings that take gx and gw pass them through check_rule
// before the header code sees them. Results are gathered in a local scratch or vectors and copied
// out to Python, so no state lasts between calls.
inline void add_column_evaluator(py::module_& m) {
    m.def(
        "sub_seed",
        [](const std::vector<double>& edges, double rho) {
            std::vector<double> out;
            qn899::sub_seed(edges, rho, out);
            return out;
        },
        py::arg("edges"), py::arg("rho"));

    m.def(
        "fixed_gauss",
        [](const std::vector<double>& edges, int p, darr gx, darr gw) {
            // r has to stay in scope for the whole call, since fixed_gauss gets only raw pointers
            // and a length from it.
            const Rule r = check_rule(gx, gw);
            std::vector<double> t, wt;
            qn899::fixed_gauss(edges, p, r.gx.data(), r.gw.data(), r.ng(), t, wt);
            return py::make_tuple(t, wt);
        },
        py::arg("edges"), py::arg("p"), py::arg("gx"), py::arg("gw"));

    m.def(
        "column_rule",
        [](double rho, double k_p, cd k_m, double s_min, double lam_mult, int p, double detour,
           darr gx, darr gw) {
            const Rule r = check_rule(gx, gw);
            // The braces fill the first argument by position. Several neighbours are doubles, so
            // swapping rho and k_p, say, would still compile and give a different rule.
            const qn899::Scratch s = build_column({rho, k_p, k_m, s_min, lam_mult, p, detour}, r);
            py::dict d;
            // With no base object passed, pybind11 copies the data, so the array outlives s.
            d["lam"] = py::array_t<cd>(s.lam.size(), s.lam.data());
            d["w"] = py::array_t<cd>(s.w.size(), s.w.data());
            d["ray_edges"] = s.edges;
            d["middle_edges"] = s.seeded;
            return d;
        },
        py::arg("rho"), py::arg("k_p"), py::arg("k_m"), py::arg("s_min"), py::arg("lam_mult"),
        py::arg("p"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
        "A column's rule: nodes, weights and the edge lists left in its scratch.");

    m.def("column_rule_size", &qn899::column_rule_size, py::arg("rho"), py::arg("k_p"),
          py::arg("k_m"), py::arg("s_min"), py::arg("lam_mult"), py::arg("p"), py::arg("detour"),
          py::arg("ng"), "The header's bound on the node count of column_rule.");

    m.def(
        "adaptive_column_rule",
        [](double rho, double k_p, cd k_m, darr z, darr zp, double lam_mult, int p,
           double rtol, int depth, double detour, darr gx, darr gw) {
            const Rule r = check_rule(gx, gw);
            // Sizes are checked before the loop reads zp by z's index: two z with three zp throws,
            // as does an empty pair. The order, closest first, is left to the caller.
            if (z.size() != zp.size() || z.size() < 1 || z.size() > qn899::QN_TESTED_MEMBERS)
                throw py::value_error("z and zp: one to five test members, closest first");
            qn899::TestedMembers tm;
            for (py::ssize_t i = 0; i < z.size(); ++i) tm.add(z.data()[i], zp.data()[i]);
            qn899::Scratch s;
            bool met;
            {
                // The guard lives only inside this block, so met is declared outside it.
                qn_hankel::QuietSpecialErrors quiet;
                met = qn899::adaptive_column_rule(rho, k_p, k_m, tm, lam_mult, p, rtol, depth,
                                                  detour, r.gx.data(), r.gw.data(), r.ng(), s);
            }
            py::dict d;
            d["lam"] = py::array_t<cd>(s.lam.size(), s.lam.data());
            d["w"] = py::array_t<cd>(s.w.size(), s.w.data());
            // Missing rtol raises nothing: the nodes and weights are returned all the same, with
            // met false.
            d["met"] = met;
            return d;
        },
        py::arg("rho"), py::arg("k_p"), py::arg("k_m"), py::arg("z"), py::arg("zp"),
        py::arg("lam_mult"), py::arg("p"), py::arg("rtol"), py::arg("depth"), py::arg("detour"),
        py::arg("gx"), py::arg("gw"), "An error-controlled column rule tested on the members at heights z, zp (the closest first), and whether it met rtol.");
}
