// Test support: binds the evaluator internals on NumPy arrays, one add_<concept>
// per evaluator header (_probe_bindings/). Not public API.
#define QN_COUNT_KERNEL_CALLS
#include "_probe_bindings/branch_cut.h"
#include "_probe_bindings/column_evaluator.h"
#include "_probe_bindings/contour_engine.h"
#include "_probe_bindings/cpu_levels.h"
#include "_probe_bindings/far_route.h"
#include "_probe_bindings/hankel.h"
#include "_probe_bindings/hankel_interpolant.h"
#include "_probe_bindings/kernel_lanes.h"
#include "_probe_bindings/member_sums.h"
#include "_probe_bindings/point_evaluator.h"

PYBIND11_MODULE(_near_interface_probe, m) {
    m.doc() = "Test support for quarnel: the evaluator internals on NumPy arrays (not public API).";
    add_hankel(m);
    add_hankel_interpolant(m);
    add_branch_cut(m);
    add_contour_engine(m);
    add_point_evaluator(m);
    add_kernel_lanes(m);
    add_far_route(m);
    add_column_evaluator(m);
    add_member_sums(m);
    add_cpu_levels(m);
}
