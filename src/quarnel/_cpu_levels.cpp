// CPU feature detection and the choice of the member sums' level.
#include "_cpu_levels.h"

#include <cpuid.h>

#include <cstdlib>
#include <stdexcept>

namespace qn_cpu {

namespace {

// Order matters here: choose_member_sums takes the first entry that runs, so the widest level must
// come first. Baseline passes runs on any CPU, so an empty request always finds a match.
const qn_member_sums::MemberSumKernels* const LEVELS[] = {
    &qn_member_sums::QN_MEMBER_SUMS_AVX512, &qn_member_sums::QN_MEMBER_SUMS_AVX2,
    &qn_member_sums::QN_MEMBER_SUMS_BASELINE};
// This table and the two below are searched by level name, so their order carries no preference.
const qn_kernel_lanes::KernelLaneFns* const LANES[] = {
    &qn_kernel_lanes::QN_KERNEL_LANES_AVX512, &qn_kernel_lanes::QN_KERNEL_LANES_AVX2,
    &qn_kernel_lanes::QN_KERNEL_LANES_BASELINE};
const qn_cut_lanes::CutLaneFns* const CUT_LANES[] = {
    &qn_cut_lanes::QN_CUT_LANES_AVX512, &qn_cut_lanes::QN_CUT_LANES_AVX2,
    &qn_cut_lanes::QN_CUT_LANES_BASELINE};
const qn_table_lanes::TableLaneFns* const TABLE_LANES[] = {
    &qn_table_lanes::QN_TABLE_LANES_AVX512, &qn_table_lanes::QN_TABLE_LANES_AVX2,
    &qn_table_lanes::QN_TABLE_LANES_BASELINE};

// XGETBV by its encoding: the mnemonic would need -mxsave on this portable code.
std::uint64_t read_xcr0() {
    std::uint32_t lo, hi;
    // ECX = 0 selects XCR0, which comes back split over EDX:EAX.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

bool runs(const CpuFeatures& cpu, const std::string& level) {
    // Both bits must be set, hence the comparison with the mask: xcr0 = 0x7 allows avx2 but not
    // avx512, 0xe7 allows both.
    const bool os_avx = cpu.osxsave && (cpu.xcr0 & 0x6) == 0x6;
    const bool os_avx512 = os_avx && (cpu.xcr0 & 0xe0) == 0xe0;
    const bool avx2 = os_avx && cpu.avx && cpu.fma && cpu.avx2;
    if (level == "avx512") return avx2 && cpu.avx512f && os_avx512;
    if (level == "avx2") return avx2;
    return level == "baseline";
}

std::string joined(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
}

}  // namespace

CpuFeatures detect_cpu() {
    CpuFeatures cpu;
    unsigned a, b, c, d;
    // Without leaf 1 every feature stays false, which leaves only baseline.
    if (!__get_cpuid(1, &a, &b, &c, &d)) return cpu;
    cpu.fma = c & (1u << 12);
    cpu.osxsave = c & (1u << 27);
    cpu.avx = c & (1u << 28);
    // XGETBV faults unless the OS has enabled XSAVE.
    if (cpu.osxsave) cpu.xcr0 = read_xcr0();
    // Leaf 7 reports what the CPU has; whether the OS saves those registers is judged later, in
    // runs.
    if (__get_cpuid_max(0, nullptr) >= 7 && __get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        cpu.avx2 = b & (1u << 5);
        cpu.avx512f = b & (1u << 16);
    }
    return cpu;
}

std::vector<std::string> supported_levels(const CpuFeatures& cpu) {
    std::vector<std::string> out;
    for (const auto* k : LEVELS)
        if (runs(cpu, k->level)) out.push_back(k->level);
    return out;
}

const qn_member_sums::MemberSumKernels& choose_member_sums(const CpuFeatures& cpu,
                                                           const std::string& requested) {
    for (const auto* k : LEVELS) {
        // On a CPU that stops at AVX2, an empty request skips avx512 and returns avx2, while
        // "avx512" matches by name and then throws, listing "avx2, baseline".
        if (requested.empty() ? runs(cpu, k->level) : requested == k->level) {
            if (!runs(cpu, k->level))
                throw std::invalid_argument("QUARNEL_CPU=" + requested +
                                            ": this CPU cannot run that level; it runs " +
                                            joined(supported_levels(cpu)));
            return *k;
        }
    }
    // Only a non-empty request gets here. Names match exactly, so "AVX2" counts as unknown.
    throw std::invalid_argument("QUARNEL_CPU=" + requested +
                                ": unknown level; use avx512, avx2 or baseline (or leave it "
                                "unset for the widest this CPU runs)");
}

const qn_kernel_lanes::KernelLaneFns& kernel_lanes_of(
    const qn_member_sums::MemberSumKernels& level) {
    // Wrapping one name in std::string compares the text rather than pointers.
    for (const auto* k : LANES)
        if (std::string(k->level) == level.level) return *k;
    return qn_kernel_lanes::QN_KERNEL_LANES_BASELINE;
}

const qn_cut_lanes::CutLaneFns& cut_lanes_of(const qn_member_sums::MemberSumKernels& level) {
    for (const auto* k : CUT_LANES)
        if (std::string(k->level) == level.level) return *k;
    return qn_cut_lanes::QN_CUT_LANES_BASELINE;
}

const qn_table_lanes::TableLaneFns& table_lanes_of(const qn_member_sums::MemberSumKernels& level) {
    for (const auto* k : TABLE_LANES)
        if (std::string(k->level) == level.level) return *k;
    return qn_table_lanes::QN_TABLE_LANES_BASELINE;
}

void install_member_sums() {
    const char* requested = std::getenv("QUARNEL_CPU");
    // An unset variable and an empty one both mean automatic choice. A rejected request throws
    // before the assignment, so all four pointers keep their former values.
    active_member_sums = &choose_member_sums(detect_cpu(), requested ? requested : "");
    // The other three tables follow the level just chosen, so this must come after it.
    // CutIntegrand reads active_cut_lanes when constructed, so one built earlier keeps the former
    // table.
    active_kernel_lanes = &kernel_lanes_of(*active_member_sums);
    active_cut_lanes = &cut_lanes_of(*active_member_sums);
    active_table_lanes = &table_lanes_of(*active_member_sums);
}

}  // namespace qn_cpu
