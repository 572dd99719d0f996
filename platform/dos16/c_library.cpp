// SPDX-License-Identifier: MIT
// c_library.cpp - what the DOS programs need of a C and C++ runtime, and no more: the string
// routines under their C names (c_string.h), which the compiler may also call for copies of
// its own, and the few symbols that classes with virtual functions refer to.
#include <cstddef>

#include "c_string.h"
#include "dos.h"

using namespace dos::dos16;

extern "C" {

std::size_t strlen(const char* s) { return length(s); }
int strcmp(const char* a, const char* b) { return compare(a, b); }
char* strcpy(char* dst, const char* src) { return copy(dst, src); }
char* strchr(const char* s, int c) { return find_char(s, c); }
char* strpbrk(const char* s, const char* set) { return find_any(s, set); }
char* strstr(const char* haystack, const char* needle) { return find_text(haystack, needle); }
void* memcpy(void* dst, const void* src, std::size_t n) { return copy_bytes(dst, src, n); }
void* memmove(void* dst, const void* src, std::size_t n) { return move_bytes(dst, src, n); }
void* memset(void* dst, int c, std::size_t n) { return fill_bytes(dst, c, n); }
int memcmp(const void* a, const void* b, std::size_t n) { return compare_bytes(a, b, n); }

// A pure virtual function called, which a correct program never does: the run ends as after
// any other failure.
void __cxa_pure_virtual() { dos::exit(100); }

}  // extern "C"

// Nothing is ever allocated, so nothing is deleted; the deleting destructors of the classes
// with virtual destructors still name these.
void operator delete(void* /*p*/) noexcept { dos::exit(100); }
void operator delete(void* /*p*/, std::size_t /*n*/) noexcept { dos::exit(100); }
