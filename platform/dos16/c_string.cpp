// SPDX-License-Identifier: MIT
// c_string.cpp - the string routines, byte by byte.
#include "c_string.h"

namespace dos::dos16 {

std::size_t length(const char* s)
{
    std::size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

int compare(const char* a, const char* b)
{
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    while (*x != 0 && *x == *y) ++x, ++y;
    return *x - *y;
}

char* copy(char* dst, const char* src)
{
    char* d = dst;
    while ((*d++ = *src++) != '\0') {
    }
    return dst;
}

char* find_char(const char* s, int c)
{
    const char wanted = static_cast<char>(c);
    for (;; ++s) {
        if (*s == wanted) return const_cast<char*>(s);
        if (*s == '\0') return nullptr;
    }
}

char* find_any(const char* s, const char* set)
{
    for (; *s != '\0'; ++s)
        for (const char* t = set; *t != '\0'; ++t)
            if (*s == *t) return const_cast<char*>(s);
    return nullptr;
}

char* find_text(const char* haystack, const char* needle)
{
    if (*needle == '\0') return const_cast<char*>(haystack);
    for (; *haystack != '\0'; ++haystack) {
        if (*haystack != *needle) continue;
        const char* h = haystack;
        const char* n = needle;
        while (*n != '\0' && *h == *n) ++h, ++n;
        if (*n == '\0') return const_cast<char*>(haystack);
    }
    return nullptr;
}

void* copy_bytes(void* dst, const void* src, std::size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    while (n-- > 0) *d++ = *s++;
    return dst;
}

void* move_bytes(void* dst, const void* src, std::size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    if (d <= s) return copy_bytes(dst, src, n);
    while (n-- > 0) d[n] = s[n];
    return dst;
}

void* fill_bytes(void* dst, int c, std::size_t n)
{
    auto* d = static_cast<unsigned char*>(dst);
    while (n-- > 0) *d++ = static_cast<unsigned char>(c);
    return dst;
}

int compare_bytes(const void* a, const void* b, std::size_t n)
{
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    for (; n > 0; --n, ++x, ++y)
        if (*x != *y) return *x - *y;
    return 0;
}

}  // namespace dos::dos16
