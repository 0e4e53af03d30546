// Which compiled level of the member sums and the kernel's panel-wide
// evaluation runs: the CPU's features, read once at import, and an optional
// request (the environment variable QUARNEL_CPU).
// Portable code: built without any -m flag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "_cut_lanes.h"
#include "_kernel_lanes.h"
#include "_member_sums.h"
#include "_table_lanes.h"

namespace qn_cpu {

// What the level choice needs from CPUID and XGETBV. xcr0 says which register
// states the operating system saves across context switches: bits 1-2 for
// SSE/AVX, bits 5-7 for the AVX-512 mask and upper ZMM registers.
struct CpuFeatures {
    bool osxsave = false, avx = false, fma = false, avx2 = false, avx512f = false;
    std::uint64_t xcr0 = 0;
};

CpuFeatures detect_cpu();

// The levels this CPU can run, widest first; "baseline" always.
std::vector<std::string> supported_levels(const CpuFeatures& cpu);

// The widest supported level when `requested` is empty, otherwise the
// requested one; std::invalid_argument naming the offending value when it is
// no level or one the CPU lacks.
const qn_member_sums::MemberSumKernels& choose_member_sums(const CpuFeatures& cpu,
                                                           const std::string& requested);

// The kernel's panel-wide evaluation of the level of those member sums.
const qn_kernel_lanes::KernelLaneFns& kernel_lanes_of(
    const qn_member_sums::MemberSumKernels& level);

// The far route's cut wraps of that level.
const qn_cut_lanes::CutLaneFns& cut_lanes_of(const qn_member_sums::MemberSumKernels& level);

// The tables' stencil sums of that level.
const qn_table_lanes::TableLaneFns& table_lanes_of(const qn_member_sums::MemberSumKernels& level);

// The level in use; baseline until install_member_sums runs.
inline const qn_member_sums::MemberSumKernels* active_member_sums =
    &qn_member_sums::QN_MEMBER_SUMS_BASELINE;
inline const qn_kernel_lanes::KernelLaneFns* active_kernel_lanes =
    &qn_kernel_lanes::QN_KERNEL_LANES_BASELINE;
inline const qn_cut_lanes::CutLaneFns* active_cut_lanes = &qn_cut_lanes::QN_CUT_LANES_BASELINE;
inline const qn_table_lanes::TableLaneFns* active_table_lanes =
    &qn_table_lanes::QN_TABLE_LANES_BASELINE;

// Chooses from this CPU and QUARNEL_CPU and installs the result (member sums,
// kernel lanes, cut wraps and table sums of one level); called once per module
// import, before any numerical work.
void install_member_sums();

}  // namespace qn_cpu
