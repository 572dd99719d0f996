// SPDX-License-Identifier: MIT
// bytes.h - finding a byte and moving bytes, by routines of the project's own.
//
// The reader, the filter and the console do this for every byte of every file.  A C library's
// memchr and memmove are vector routines on one host and a byte loop on another (the Windows
// C runtime the programs link against), and a program cannot choose which it gets.  With AVX2
// these work 32 or 64 bytes a turn, chosen once per run.  Without it they are the C library's
// on Linux (glibc's are vector routines on every processor, ARM64 too) and 8 bytes at a time
// (SWAR) on Windows; finding where a run of one byte ends is always the project's own.
#pragma once

#include <cstddef>

namespace dos::bytes {

/// The first c in [begin, end), or null.
const char* find(const char* begin, const char* end, char c);

/// The first a or b in [begin, end), or null: two searches in one pass.
const char* find_either(const char* begin, const char* end, char a, char b);

/// The last c in [begin, end), or null.
const char* find_last(const char* begin, const char* end, char c);

/// The first byte of [begin, end) that is not c, or null: where a run of c ends.
const char* find_other(const char* begin, const char* end, char c);

/// Copies n bytes from src to dst, which may overlap src only where dst comes first: what
/// moving a tail to the front of a buffer, or squeezing bytes out of it, needs.
void move_down(char* dst, const char* src, std::size_t n);

/// Which routines run, these and the text reader's own: the vector ones where the processor
/// has them, or the AVX2 ones without those for AVX-512, or the scalar twins, which tests and
/// the fuzz targets force.
enum class Routines { Best, Avx2, Scalar };
void force(Routines r);

/// Whether the vector routines run: the processor has them and they are not forced off.
bool vectors();

/// The routines above as one set, for a caller that chooses once (the text reader does, when
/// it is made), whatever force() says later.
struct Set {
    const char* (*find)(const char* begin, const char* end, char c);
    const char* (*find_either)(const char* begin, const char* end, char a, char b);
    const char* (*find_other)(const char* begin, const char* end, char c);
    const char* (*find_last)(const char* begin, const char* end, char c);
    void (*move_down)(char* dst, const char* src, std::size_t n);
    bool vector;  // the AVX2 set: the caller's own AVX2 kernels go with it
    bool wide;    // and AVX-512 (with VBMI2) for the caller's kernels that have it
};

/// The set r names: for Best, the widest routines the processor has; for Avx2, AVX2 at most.
const Set& set(Routines r);

/// The set in force now: the one force() named last, Best unless forced.
const Set& current();

}  // namespace dos::bytes
