// SPDX-License-Identifier: MIT
// simd.h - the x86-64 vector intrinsics, for the files whose routines choose them at run time.
#pragma once

#if defined(__x86_64__)
// g++ 12 warns of the undefined registers inside the AVX-512 intrinsics themselves.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif
