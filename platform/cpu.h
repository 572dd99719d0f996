// SPDX-License-Identifier: MIT
// cpu.h - what the processor can do, asked once per run.
#pragma once

namespace dos {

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

}  // namespace dos
