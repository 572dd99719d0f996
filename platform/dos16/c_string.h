// SPDX-License-Identifier: MIT
// c_string.h - the string routines of a C library that the DOS programs link against none of.
// Plain byte loops: a .COM has 64 KiB for everything, and its lines are 254 bytes at most.
// The DOS build gives them their C names (c_library.cpp); elsewhere the tests hold them
// against the host's own.
#pragma once

#include <cstddef>

namespace dos::dos16 {

std::size_t length(const char* s);
int compare(const char* a, const char* b);
char* copy(char* dst, const char* src);
/// The first c in s, the terminator included when c is 0; or null.
char* find_char(const char* s, int c);
/// The first byte of s that is one of set's; or null.
char* find_any(const char* s, const char* set);
/// The first place where needle stands in haystack; haystack itself for an empty needle.
char* find_text(const char* haystack, const char* needle);

void* copy_bytes(void* dst, const void* src, std::size_t n);
void* move_bytes(void* dst, const void* src, std::size_t n);
void* fill_bytes(void* dst, int c, std::size_t n);
int compare_bytes(const void* a, const void* b, std::size_t n);

}  // namespace dos::dos16
