// Test support bindings of _cpu_levels.h: the CPU level choice of the member sums.
#pragma once

#include "common.h"

// Shows Python which CPU level the member sums use and how that level is chosen. The installation
// runs first because the cpu_level attribute reads the pointer to the active sums. The two
// functions then give the choice for a described CPU and the features detected on this one.
inline void add_cpu_levels(py::module_& m) {
    qn_cpu::install_member_sums();

    // Converted once, at import: a later change of active_member_sums would not show in this
    // attribute.
    m.attr("cpu_level") = qn_cpu::active_member_sums->level;

    m.def(
        "choose_cpu_level",
        [](const std::string& requested, bool osxsave, bool avx, bool fma, bool avx2,
           bool avx512f, std::uint64_t xcr0) {
            // Filled from the arguments instead of detect_cpu, so choices for other machines can
            // be tested on any host.
            qn_cpu::CpuFeatures cpu;
            cpu.osxsave = osxsave;
            cpu.avx = avx;
            cpu.fma = fma;
            cpu.avx2 = avx2;
            cpu.avx512f = avx512f;
            cpu.xcr0 = xcr0;
            return py::make_tuple(qn_cpu::choose_member_sums(cpu, requested).level,
                                  qn_cpu::supported_levels(cpu));
        },
        py::arg("requested"), py::arg("osxsave"), py::arg("avx"), py::arg("fma"), py::arg("avx2"),
        py::arg("avx512f"), py::arg("xcr0"),
        "The level choice for a described CPU -> (level, levels it runs); ValueError when "
        "refused.");

    m.def(
        "detect_cpu",
        []() {
            const qn_cpu::CpuFeatures cpu = qn_cpu::detect_cpu();
            py::dict d;
            d["osxsave"] = cpu.osxsave;
            d["avx"] = cpu.avx;
            d["fma"] = cpu.fma;
            d["avx2"] = cpu.avx2;
            d["avx512f"] = cpu.avx512f;
            d["xcr0"] = cpu.xcr0;
            return d;
        },
        "This CPU's features as the level choice reads them.");
}
