// SPDX-License-Identifier: MIT
// bytes.cpp - byte search and forward copy: AVX2, the C library's, and SWAR.
#include "bytes.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dos::bytes {
namespace {

std::atomic<Routines> forced{Routines::Best};

// Eight bytes as one word; the builtin becomes a single load or store.
std::uint64_t load8(const char* p)
{
    std::uint64_t w;
    __builtin_memcpy(&w, p, 8);
    return w;
}

void store8(char* p, std::uint64_t w) { __builtin_memcpy(p, &w, 8); }

constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kLows = 0x7F7F7F7F7F7F7F7Fu;

// The high bit of each byte of w that is zero, and of no other: no carry crosses a byte.
std::uint64_t zero_bytes(std::uint64_t w) { return ~(((w & kLows) + kLows) | w | kLows); }

// The first of the bytes a word of 8 marks in hits (each byte's high bit).  Bytes load in the
// processor's order: the lowest set bit is the first byte on a little-endian machine, the
// highest on a big-endian one.
const char* first_marked(const char* p, std::uint64_t hits)
{
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
        return p + __builtin_ctzll(hits) / 8;
    else
        return p + __builtin_clzll(hits) / 8;
}

// The last of the bytes a word of 8 marks in hits.
const char* last_marked(const char* p, std::uint64_t hits)
{
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
        return p + (63 - __builtin_clzll(hits)) / 8;
    else
        return p + (63 - __builtin_ctzll(hits)) / 8;
}

[[maybe_unused]] const char* find_last_scalar(const char* begin, const char* p, char c)
{
    const std::uint64_t pc = kOnes * static_cast<unsigned char>(c);
    for (; p - begin >= 8; p -= 8) {
        const std::uint64_t hits = zero_bytes(load8(p - 8) ^ pc);
        if (hits != 0) return last_marked(p - 8, hits);
    }
    while (p > begin)
        if (*--p == c) return p;
    return nullptr;
}

const char* find_either_scalar(const char* p, const char* end, char a, char b)
{
    const std::uint64_t pa = kOnes * static_cast<unsigned char>(a);
    const std::uint64_t pb = kOnes * static_cast<unsigned char>(b);
    for (; end - p >= 8; p += 8) {
        const std::uint64_t w = load8(p);
        const std::uint64_t hits = zero_bytes(w ^ pa) | zero_bytes(w ^ pb);
        if (hits != 0) return first_marked(p, hits);
    }
    for (; p < end; ++p)
        if (*p == a || *p == b) return p;
    return nullptr;
}

// 32 bytes a turn while they are all c, by one test of four words (a run of NUL bytes passes
// at the speed of loads), then 8 at a time to the first other.
const char* find_other_scalar(const char* p, const char* end, char c)
{
    const std::uint64_t pc = kOnes * static_cast<unsigned char>(c);
    for (; end - p >= 32; p += 32) {
        const std::uint64_t any =
            (load8(p) ^ pc) | (load8(p + 8) ^ pc) | (load8(p + 16) ^ pc) | (load8(p + 24) ^ pc);
        if (any != 0) break;
    }
    for (; end - p >= 8; p += 8) {
        const std::uint64_t others = ~zero_bytes(load8(p) ^ pc) & ~kLows;
        if (others != 0) return first_marked(p, others);
    }
    for (; p < end; ++p)
        if (*p != c) return p;
    return nullptr;
}

[[maybe_unused]] void move_down_scalar(char* dst, const char* src, std::size_t n)
{
    std::size_t i = 0;
    for (; n - i >= 8; i += 8) store8(dst + i, load8(src + i));
    for (; i < n; ++i) dst[i] = src[i];
}

#if defined(__linux__)
// The scalar set on Linux: glibc's (and musl's) memchr, memrchr and memmove are vector routines
// on every processor, SSE2 on x86-64 without AVX2 and ASIMD on ARM64.  On 1 GB of text with
// LF line ends the search of each block for a CR or a 0x1A took a quarter of the run 8 bytes at
// a time, a tenth as two memchr calls.  The Windows C runtime's are byte loops: there the SWAR
// ones serve.
const char* find_libc(const char* begin, const char* end, char c)
{
    return static_cast<const char*>(std::memchr(begin, c, static_cast<std::size_t>(end - begin)));
}

// Two searches, the second only up to where the first stopped.  A short stretch (a line of
// DOS text between two CRs) costs less by words than by two calls.
const char* find_either_libc(const char* begin, const char* end, char a, char b)
{
    constexpr std::ptrdiff_t kShort = 64;
    if (end - begin < kShort) return find_either_scalar(begin, end, a, b);
    const char* first = find_libc(begin, end, a);
    const char* other = find_libc(begin, first != nullptr ? first : end, b);
    return other != nullptr ? other : first;
}

const char* find_last_libc(const char* begin, const char* end, char c)
{
    return static_cast<const char*>(memrchr(begin, c, static_cast<std::size_t>(end - begin)));
}

void move_down_libc(char* dst, const char* src, std::size_t n) { std::memmove(dst, src, n); }
#endif

#if defined(__x86_64__)
// The bytes of 32 that equal a (or b, with kTwo), as a bit mask.
template <bool kTwo>
__attribute__((target("avx2"), always_inline)) inline unsigned hits_at(const char* p, __m256i a,
                                                                       __m256i b)
{
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i eq = _mm256_cmpeq_epi8(v, a);
    if constexpr (kTwo) eq = _mm256_or_si256(eq, _mm256_cmpeq_epi8(v, b));
    return static_cast<unsigned>(_mm256_movemask_epi8(eq));
}

// Most searches for a line feed end within a line: the first 32 bytes are looked at alone,
// then 64 a turn, then the last 32 bytes, overlapping what was looked at already, instead of a
// byte loop.
template <bool kTwo>
__attribute__((target("avx2"))) const char* find_avx2(const char* p, const char* end, char a,
                                                      char b)
{
    const auto n = static_cast<std::size_t>(end - p);
    if (n < 32) return find_either_scalar(p, end, a, b);
    const __m256i va = _mm256_set1_epi8(a);
    const __m256i vb = _mm256_set1_epi8(b);
    if (const unsigned h = hits_at<kTwo>(p, va, vb)) return p + __builtin_ctz(h);
    const char* const last = end - 32;
    for (p += 32; last - p >= 32; p += 64) {
        const unsigned h0 = hits_at<kTwo>(p, va, vb);
        const unsigned h1 = hits_at<kTwo>(p + 32, va, vb);
        if ((h0 | h1) != 0) return h0 != 0 ? p + __builtin_ctz(h0) : p + 32 + __builtin_ctz(h1);
    }
    if (p < last) {
        if (const unsigned h = hits_at<kTwo>(p, va, vb)) return p + __builtin_ctz(h);
    }
    if (const unsigned h = hits_at<kTwo>(last, va, vb)) return last + __builtin_ctz(h);
    return nullptr;
}

// 128 bytes a turn while they are all c (a run of NUL bytes passes at the speed of loads),
// then 32 at a time to the first other.
__attribute__((target("avx2"), always_inline)) inline __m256i differs(const char* at, __m256i c)
{
    return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), c);
}

__attribute__((target("avx2"))) const char* find_other_avx2(const char* p, const char* end, char c)
{
    const __m256i vc = _mm256_set1_epi8(c);
    for (; end - p >= 128; p += 128) {
        const __m256i any =
            _mm256_or_si256(_mm256_or_si256(differs(p, vc), differs(p + 32, vc)),
                            _mm256_or_si256(differs(p + 64, vc), differs(p + 96, vc)));
        if (!_mm256_testz_si256(any, any)) break;
    }
    for (; end - p >= 32; p += 32) {
        const auto same = static_cast<unsigned>(_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), vc)));
        if (same != 0xFFFFFFFFu) return p + __builtin_ctz(~same);
    }
    return find_other_scalar(p, end, c);
}

// 32 bytes a turn backwards from the end.
__attribute__((target("avx2"))) const char* find_last_avx2(const char* begin, const char* p, char c)
{
    const __m256i vc = _mm256_set1_epi8(c);
    for (; p - begin >= 32; p -= 32) {
        const auto hits = static_cast<unsigned>(_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 32)), vc)));
        if (hits != 0) return p - 32 + (31 - __builtin_clz(hits));
    }
    return find_last_scalar(begin, p, c);
}

// 32 bytes a turn forward: a store never reaches bytes not yet loaded, as dst comes first.
// The last 32 are loaded before anything is stored, and stored last, over what the loop left.
__attribute__((target("avx2"))) void move_down_avx2(char* dst, const char* src, std::size_t n)
{
    if (n < 32) {
        move_down_scalar(dst, src, n);
        return;
    }
    const __m256i tail = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + n - 32));
    for (std::size_t i = 0; n - i > 32; i += 32)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + n - 32), tail);
}
#endif

}  // namespace

// The free routines run the set in force, chosen in one place.
const char* find_either(const char* begin, const char* end, char a, char b)
{
    return current().find_either(begin, end, a, b);
}

const char* find(const char* begin, const char* end, char c)
{
    return current().find(begin, end, c);
}

const char* find_other(const char* begin, const char* end, char c)
{
    return current().find_other(begin, end, c);
}

const char* find_last(const char* begin, const char* end, char c)
{
    return current().find_last(begin, end, c);
}

void move_down(char* dst, const char* src, std::size_t n) { current().move_down(dst, src, n); }

bool vectors()
{
#if defined(__x86_64__)
    return has_avx2() && forced.load(std::memory_order_relaxed) != Routines::Scalar;
#else
    return false;
#endif
}

const Set& set(Routines r)
{
#if defined(__linux__)
    static const Set kScalar = {
        &find_libc, &find_either_libc, &find_other_scalar, &find_last_libc, &move_down_libc, false,
        false};
#else
    static const Set kScalar = {
        [](const char* b, const char* e, char c) { return find_either_scalar(b, e, c, c); },
        &find_either_scalar,
        &find_other_scalar,
        &find_last_scalar,
        &move_down_scalar,
        false,
        false};
#endif
#if defined(__x86_64__)
    static const Set kVector = {
        [](const char* b, const char* e, char c) { return find_avx2<false>(b, e, c, c); },
        [](const char* b, const char* e, char x, char y) { return find_avx2<true>(b, e, x, y); },
        &find_other_avx2,
        &find_last_avx2,
        &move_down_avx2,
        true,
        false};
    static const Set kWide = [] {
        Set wide = kVector;
        wide.wide = true;
        return wide;
    }();
    if (r == Routines::Best && has_avx512_vbmi2()) return kWide;
    if (r != Routines::Scalar && has_avx2()) return kVector;
#else
    (void)r;
#endif
    return kScalar;
}

const Set& current() { return set(forced.load(std::memory_order_relaxed)); }

void force(Routines r) { forced.store(r, std::memory_order_relaxed); }

}  // namespace dos::bytes
