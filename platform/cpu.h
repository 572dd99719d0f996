// SPDX-License-Identifier: MIT
// cpu.h - the vector set of this run, decided once, that every routine follows: the reader's,
// the filter's and the runs'.  It is the widest set the processor has, capped by the build
// (ZORPF_VECTORS: best, avx2 or scalar), so that another processor's routines can be measured
// and tested on this one without editing code.  Tests that force a narrower set for one
// routine still may; nothing goes wider than this.
#pragma once

namespace dos {

/// The vector sets, narrowest first.
enum class Vectors { None, Avx2, Avx512 };

// The build's cap: 0 scalar, 1 AVX2, 2 the widest there is.
#ifndef ZORPF_VECTORS_CAP
#define ZORPF_VECTORS_CAP 2
#endif

namespace cpu_detail {

// The widest set the processor has: AVX-512 needs the foundation, byte and word operations and
// the byte permute (VBMI), and the system saving its registers, or the answer is AVX2 or none.
inline Vectors processor_vectors()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi"))
        return Vectors::Avx512;
    if (__builtin_cpu_supports("avx2")) return Vectors::Avx2;
#endif
    return Vectors::None;
}

inline bool processor_has_vbmi2()
{
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx512vbmi2");
#else
    return false;
#endif
}

}  // namespace cpu_detail

/// The vector set of this run: the processor's widest, capped by the build.  Asked once.
inline Vectors vectors()
{
    static const Vectors run = [] {
        const Vectors cap = static_cast<Vectors>(ZORPF_VECTORS_CAP);
        const Vectors widest = cpu_detail::processor_vectors();
        return widest < cap ? widest : cap;
    }();
    return run;
}

/// Whether this run may use AVX2, which the vector searches need.
inline bool has_avx2() { return vectors() >= Vectors::Avx2; }

/// Whether this run may use the AVX-512 of the widest searches.
inline bool has_avx512() { return vectors() == Vectors::Avx512; }

/// AVX-512 with the byte compress (VBMI2), which squeezes bytes out of 64 at once.
inline bool has_avx512_vbmi2()
{
    static const bool vbmi2 = has_avx512() && cpu_detail::processor_has_vbmi2();
    return vbmi2;
}

}  // namespace dos
