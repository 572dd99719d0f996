// SPDX-License-Identifier: MIT
// cpu.h - what the processor can do, asked once per run.
#pragma once

namespace dos {

/// The widest vector routines a search may use.
enum class Vectors { None, Avx2, Avx512 };

/// Whether the processor has AVX2, which the vector searches need.
inline bool has_avx2()
{
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

/// Whether the processor has the AVX-512 the widest searches need: the foundation, byte and
/// word operations, and the byte permute (VBMI); the system saves its registers, or the
/// answer is no.
inline bool has_avx512()
{
#if defined(__x86_64__)
    static const bool avx512 = __builtin_cpu_supports("avx512f") &&
                               __builtin_cpu_supports("avx512bw") &&
                               __builtin_cpu_supports("avx512vbmi");
    return avx512;
#else
    return false;
#endif
}

/// AVX-512 with the byte compress (VBMI2), which squeezes bytes out of 64 at once.
inline bool has_avx512_vbmi2()
{
#if defined(__x86_64__)
    static const bool vbmi2 = has_avx512() && __builtin_cpu_supports("avx512vbmi2");
    return vbmi2;
#else
    return false;
#endif
}

/// The widest the processor has.
inline Vectors best_vectors()
{
    return has_avx512() ? Vectors::Avx512 : has_avx2() ? Vectors::Avx2 : Vectors::None;
}

}  // namespace dos
