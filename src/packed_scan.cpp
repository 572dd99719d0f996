// SPDX-License-Identifier: MIT
// packed_scan.cpp - the nibble tables, their vector scan and its scalar twin.
#include "packed_scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <numeric>

#include "folded_text.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using folded::commonness;
using folded::fold;
using folded::is_letter;

// Bit 0x20 set in every byte: a and A become the same, and so do a few other pairs (@ and `,
// for one), which only lets a candidate through to the exact compare.
constexpr std::uint64_t kFoldBits = 0x2020202020202020;

// The share of prose that a byte is, case told apart: sentences are mostly lower case.
std::array<double, 256> byte_shares()
{
    std::array<double, 256> share{};
    for (int b = 0; b < 256; ++b) {
        const auto c = static_cast<char>(b);
        double s = commonness(fold(c)) / 1000.0;
        if (c >= 'a' && c <= 'z') s *= 0.95;
        if (is_letter(c)) s *= 0.05;
        share[static_cast<std::size_t>(b)] = s;
    }
    return share;
}

// Candidates pay for their compare while they come no thicker than one in this many text
// positions, after a start of a few (the stretch then goes to the streamed DFA).
constexpr std::size_t kPositionsPerCandidate = 32;
constexpr std::size_t kCandidatesFree = 16;

bool too_thick(std::size_t checked, std::size_t scanned)
{
    return checked > kCandidatesFree + scanned / kPositionsPerCandidate;
}

}  // namespace

void PackedScan::build(const std::vector<std::string>& keywords, std::size_t width)
{
    static const std::array<double, 256> share = byte_shares();
    keywords_ = keywords;
    width_ = width;
    for (auto& position : tables_) std::fill(std::begin(position), std::end(position), 0);
    for (auto& bucket : buckets_) bucket.clear();

    // The share of prose a bucket's tables let through at one position.
    static const std::vector<std::size_t> seen = [] {
        std::vector<std::size_t> bytes;
        for (std::size_t b = 0; b < 256; ++b)
            if (share[b] > 0) bytes.push_back(b);
        return bytes;
    }();
    const auto passing = [&](std::size_t i, unsigned bit) {
        double sum = 0;
        for (const std::size_t b : seen)
            if ((tables_[i][b & 31] & bit) != 0) sum += share[b];
        return sum;
    };
    // An empty bucket lets nothing through: it costs 0.
    const auto bucket_cost = [&](unsigned bit) {
        double product = 1;
        for (std::size_t i = 0; i < width_; ++i) product *= passing(i, bit);
        return product;
    };
    const auto enter = [&](std::size_t i, char c, unsigned bit) {
        tables_[i][static_cast<unsigned char>(c) & 31] |= static_cast<std::uint8_t>(bit);
    };
    const auto member = [&](std::size_t k, std::uint32_t offset) {
        const std::string& kw = keywords_[k];
        Member m{0, 0, static_cast<std::uint32_t>(k), offset};
        const std::size_t n = std::min<std::size_t>(kw.size(), 8);
        std::memcpy(&m.head, kw.data(), n);
        m.head_mask = n == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
        m.head |= kFoldBits & m.head_mask;
        return m;
    };

    // Each keyword's fingerprint where its bytes are rarest; the rarest fingerprints are
    // placed first, each into the bucket where it adds the least.
    std::vector<std::uint32_t> offsets(keywords_.size(), 0);
    std::vector<double> rarity(keywords_.size(), 0);
    for (std::size_t k = 0; k < keywords_.size(); ++k) {
        const std::string& kw = keywords_[k];
        double best = 2;
        for (std::size_t o = 0; o + width_ <= kw.size(); ++o) {
            double product = 1;
            for (std::size_t i = 0; i < width_; ++i)
                product *= share[static_cast<unsigned char>(kw[o + i])] +
                           share[static_cast<unsigned char>(kw[o + i]) | 0x20];
            if (product < best) {
                best = product;
                offsets[k] = static_cast<std::uint32_t>(o);
            }
        }
        rarity[k] = best;
    }
    std::vector<std::size_t> order(keywords_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t x, std::size_t y) { return rarity[x] < rarity[y]; });
    double cost[kBuckets] = {};
    for (const std::size_t k : order) {
        const char* fingerprint = keywords_[k].data() + offsets[k];
        std::size_t best = 0;
        double best_cost = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            std::uint8_t saved[kMostWidth][32];
            std::memcpy(saved, tables_, sizeof saved);
            for (std::size_t i = 0; i < width_; ++i) enter(i, fingerprint[i], 1u << b);
            const double with = bucket_cost(1u << b);
            std::memcpy(tables_, saved, sizeof saved);
            if (b == 0 || with - cost[b] < best_cost - cost[best]) {
                best = b;
                best_cost = with;
            }
        }
        for (std::size_t i = 0; i < width_; ++i) enter(i, fingerprint[i], 1u << best);
        cost[best] = best_cost;
        buckets_[best].push_back(member(k, offsets[k]));
    }
    kernel_ = &scan_scalar;
}

// The buckets whose fingerprint starts at q.
unsigned PackedScan::bits_at(const char* q) const
{
    unsigned bits = 0xFF;
    for (std::size_t i = 0; i < width_; ++i) {
        bits &= tables_[i][static_cast<unsigned char>(q[i]) & 31];
    }
    return bits;
}

// A keyword of the buckets whose fingerprint would start at q stands there, inside the
// stretch.  Its first 8 bytes are compared at once, bit 0x20 set on both sides, and only
// those that pass are compared byte by byte.
bool PackedScan::matches_at(unsigned bits, const char* q, const char* begin, const char* end) const
{
    const auto at = static_cast<std::size_t>(q - begin);
    const auto size = static_cast<std::size_t>(end - begin);
    for (; bits != 0; bits &= bits - 1) {
        for (const Member& m : buckets_[std::countr_zero(bits)]) {
            const std::string& kw = keywords_[m.keyword];
            if (at < m.offset || at - m.offset + kw.size() > size) continue;
            const char* start = q - m.offset;
            if (end - start >= 8) {
                std::uint64_t head;
                std::memcpy(&head, start, 8);
                if (((head | kFoldBits) & m.head_mask) != m.head) continue;
            }
            if (folded::equal_folded(start, kw)) return true;
        }
    }
    return false;
}

const char* PackedScan::scan_scalar(const PackedScan& s, const char* begin, const char* end,
                                    const char** resume)
{
    std::size_t checked = 0;
    for (const char* q = begin; end - q >= static_cast<std::ptrdiff_t>(s.width_); ++q) {
        const unsigned bits = s.bits_at(q);
        if (bits == 0) continue;
        if (s.matches_at(bits, q, begin, end)) return q;
        if (too_thick(++checked, static_cast<std::size_t>(q + 1 - begin))) {
            *resume = q + 1;
            return nullptr;
        }
    }
    return end;
}

#if defined(__x86_64__)
// The buckets each of the 32 bytes at p lets through at one fingerprint position: bits 0 to
// 3 look up both halves of the table, and bit 4, moved to bit 7 of its byte, picks one.
__attribute__((target("avx2"), always_inline)) inline __m256i buckets_at(const char* p, __m256i low,
                                                                         __m256i high,
                                                                         __m256i nibble)
{
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // Keeps the bytes in a register: left alone, g++ loads them twice, once for each use, and
    // the scan then waits on its loads (a third slower on text).
    asm("" : "+x"(v));
    const __m256i index = _mm256_and_si256(v, nibble);
    return _mm256_blendv_epi8(_mm256_shuffle_epi8(low, index), _mm256_shuffle_epi8(high, index),
                              _mm256_slli_epi16(v, 3));
}

// From q, 128 starts at a time while their blocks of 32 begin no later than last, past the
// starts that the first fingerprint position rules out: the first block of 128 it may not, or
// the first with too few blocks left (at most last + 32).  Once one block is ruled out so,
// those that follow mostly are too, and four together cost half as much.
__attribute__((target("avx2"))) inline const char* past_ruled_out(const char* q, const char* last,
                                                                  __m256i low, __m256i high,
                                                                  __m256i nibble)
{
    for (; last - q >= 96; q += 128) {
        const __m256i any = _mm256_or_si256(_mm256_or_si256(buckets_at(q, low, high, nibble),
                                                            buckets_at(q + 32, low, high, nibble)),
                                            _mm256_or_si256(buckets_at(q + 64, low, high, nibble),
                                                            buckets_at(q + 96, low, high, nibble)));
        if (!_mm256_testz_si256(any, any)) break;
    }
    return q;
}

// The fingerprint starts at 32 consecutive positions are looked up together: one load per
// fingerprint position, whose low nibbles look up both halves of its table.  The loads are
// unaligned, so nothing depends on the stack or the text being aligned.
template <std::size_t Width>
__attribute__((target("avx2"))) const char* PackedScan::scan_vector(const PackedScan& s,
                                                                    const char* begin,
                                                                    const char* end,
                                                                    const char** resume)
{
    if (static_cast<std::size_t>(end - begin) < 32 + Width - 1)
        return scan_scalar(s, begin, end, resume);
    __m256i low[Width], high[Width];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < Width; ++i) {
        const auto* t = reinterpret_cast<const __m128i*>(s.tables_[i]);
        low[i] = _mm256_broadcastsi128_si256(_mm_load_si128(t));
        high[i] = _mm256_broadcastsi128_si256(_mm_load_si128(t + 1));
    }
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    // The last block's loads end at end.
    const char* const last = end - 32 - (Width - 1);
    std::size_t checked = 0;
    for (const char* p = begin;; p += 32) {
        if (p > last) p = last;  // overlaps starts already ruled out
        const __m256i first = buckets_at(p, low[0], high[0], nibble);
        const bool none_first = _mm256_testz_si256(first, first);
        __m256i found = first;
#pragma GCC unroll 8
        for (std::size_t i = 1; i < Width; ++i)
            found = _mm256_and_si256(found, buckets_at(p + i, low[i], high[i], nibble));
        auto mask = ~static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(found, _mm256_setzero_si256())));
        if (mask != 0) {
            alignas(32) std::uint8_t bits[32];
            _mm256_store_si256(reinterpret_cast<__m256i*>(bits), found);
            for (; mask != 0; mask &= mask - 1) {
                const auto j = static_cast<std::size_t>(__builtin_ctz(mask));
                if (s.matches_at(bits[j], p + j, begin, end)) return p + j;
                ++checked;
            }
            if (too_thick(checked, static_cast<std::size_t>(p + 32 - begin))) {
                *resume = p + 32;
                return nullptr;
            }
        }
        if (p == last) return end;
        // Where the first position rules out every start (binary data, runs of NUL bytes),
        // the blocks that follow are tried by it alone.  Testing it after the block keeps the
        // usual path free of a branch: with the test before, text was 7% slower.
        if (none_first) p = past_ruled_out(p + 32, last, low[0], high[0], nibble) - 32;
    }
}
#endif

PackedScan::Kernel PackedScan::pick_kernel(std::size_t width, bool vector)
{
#if defined(__x86_64__)
    if (vector) {
        static constexpr Kernel kKernels[kMostWidth] = {
            &scan_vector<1>, &scan_vector<2>, &scan_vector<3>, &scan_vector<4>,
            &scan_vector<5>, &scan_vector<6>, &scan_vector<7>, &scan_vector<8>,
        };
        return kKernels[width - 1];
    }
#else
    (void)width;
    (void)vector;
#endif
    return &scan_scalar;
}
