// SPDX-License-Identifier: MIT
// keyword_runs.cpp - the keywords' bytes looked up 32 at a time by nibbles, and the runs among
// them found in 64-bit masks.
#include "keyword_runs.h"

#include <algorithm>

#include "folded_text.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr std::size_t kWindow = 64;
constexpr std::size_t kLongestRun = 8;  // a longer shortest keyword is looked for as 8 bytes

// The first start in [q, q + kWindow - length + 1) from which `length` bytes are all members
// (bit i of `in`: byte i of the window is one), or -1; at it, *stop is the first byte of the
// window after it that is not one, or the window's end.
__attribute__((always_inline)) inline int first_run(std::uint64_t in, std::size_t length,
                                                    std::size_t* stop)
{
    // Bit i of runs: bytes i to i + n - 1 are members; n doubles, then makes up the rest.
    std::uint64_t runs = in;
    for (std::size_t n = 1; n < length;) {
        const std::size_t more = n < length - n ? n : length - n;
        runs &= runs >> more;
        n += more;
    }
    runs &= (std::uint64_t{1} << (kWindow - length + 1)) - 1;
    if (runs == 0) return -1;
    const auto at = static_cast<std::size_t>(__builtin_ctzll(runs));
    const std::uint64_t outside = ~in >> at;
    *stop = outside != 0 ? at + static_cast<std::size_t>(__builtin_ctzll(outside)) : kWindow;
    return static_cast<int>(at);
}

#if defined(__x86_64__)
// Bit i set: byte i of the 32 at p is a member: its low nibble looks up the high nibbles
// that members with it have, its high nibble its own bit.
__attribute__((target("avx2"), always_inline)) inline std::uint32_t members32(const char* p,
                                                                              __m256i lows,
                                                                              __m256i highs)
{
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i lo = _mm256_and_si256(v, nibble);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    const __m256i in =
        _mm256_and_si256(_mm256_shuffle_epi8(lows, lo), _mm256_shuffle_epi8(highs, hi));
    return ~static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(in, _mm256_setzero_si256())));
}

// KeywordRuns::next's windows, the members looked up by vector: the first run's start, with
// *stop its end in the window and *stopped the window; or null, with *stopped the first
// window that fewer than 64 bytes are left for.
__attribute__((target("avx2"))) const char* next_avx2(const char* q, const char* end,
                                                      std::size_t length, const std::uint8_t* low,
                                                      const std::uint8_t* high, std::size_t* stop,
                                                      const char** stopped)
{
    const __m256i lows =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(low)));
    const __m256i highs =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(high)));
    for (; static_cast<std::size_t>(end - q) >= kWindow; q += kWindow - length + 1) {
        const std::uint64_t in =
            members32(q, lows, highs) | std::uint64_t{members32(q + 32, lows, highs)} << 32;
        const int at = first_run(in, length, stop);
        if (at >= 0) {
            *stopped = q;
            return q + at;
        }
    }
    *stopped = q;
    return nullptr;
}
#endif

}  // namespace

void KeywordRuns::build(const std::vector<std::string>& keywords, bool crs)
{
    std::fill(std::begin(member_), std::end(member_), false);
    std::fill(std::begin(low_), std::end(low_), 0);
    std::fill(std::begin(high_), std::end(high_), 0);
    length_ = 0;
    std::size_t shortest = SIZE_MAX;
    for (const std::string& kw : keywords) {
        shortest = std::min(shortest, kw.size());
        for (const char c : kw) {
            const auto b = static_cast<unsigned char>(c);
            if (b >= 0x80) return;
            member_[b] = true;
            if (folded::is_letter(c)) member_[b | 0x20] = true;
        }
    }
    if (keywords.empty() || shortest < 3) return;
    if (crs) member_[static_cast<unsigned char>('\r')] = true;
    for (std::size_t b = 0; b < 0x80; ++b)
        if (member_[b]) low_[b & 15] |= static_cast<std::uint8_t>(1u << (b >> 4));
    for (std::size_t h = 0; h < 8; ++h) high_[h] = static_cast<std::uint8_t>(1u << h);
    length_ = std::min(shortest, kLongestRun);
}

// Windows of 64 bytes, overlapping by length - 1, so that every start is looked at once with
// all the bytes of its run.
const char* KeywordRuns::next(const char** p, const char* end, const char** run_end) const
{
    std::size_t stop = 0;
    const char* q = *p;
    const char* run = nullptr;
#if defined(__x86_64__)
    if (vector_) run = next_avx2(q, end, length_, low_, high_, &stop, &q);
#endif
    if (!vector_) {
        for (; run == nullptr && static_cast<std::size_t>(end - q) >= kWindow;) {
            std::uint64_t in = 0;
            for (std::size_t i = 0; i < kWindow; ++i)
                in |= std::uint64_t{member_[static_cast<unsigned char>(q[i])]} << i;
            const int at = first_run(in, length_, &stop);
            if (at >= 0) {
                run = q + at;
            } else {
                q += kWindow - length_ + 1;
            }
        }
    }
    *p = q;
    if (run == nullptr) return nullptr;
    // The run goes on to the first byte that is not a keyword byte.
    const char* after = q + stop;
    while (after < end && member_[static_cast<unsigned char>(*after)]) ++after;
    *run_end = after;
    return run;
}
