// SPDX-License-Identifier: MIT
// packed_scan.cpp - the nibble tables, their vector scan and its scalar twin.
#include "packed_scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

#include "folded_text.h"

#include "simd.h"

namespace {

using dos::upper;
using folded::commonness;
using folded::is_letter;

// Bit 0x20 set in every byte: a and A become the same, and so do a few other pairs (@ and `,
// for one), which only lets a candidate through to the exact compare.
constexpr std::uint64_t kFoldBits = 0x2020202020202020;

// The share of prose that a byte is, case told apart: sentences are mostly lower case.
const std::array<double, 256>& byte_shares()
{
    static const std::array<double, 256> share = [] {
        std::array<double, 256> s{};
        for (int b = 0; b < 256; ++b) {
            const auto c = static_cast<char>(b);
            double x = commonness(upper(c)) / 1000.0;
            if (c >= 'a' && c <= 'z') x *= 0.95;
            if (is_letter(c)) x *= 0.05;
            s[static_cast<std::size_t>(b)] = x;
        }
        return s;
    }();
    return share;
}

// The bytes that stand in prose at all.
const std::vector<std::size_t>& prose_bytes()
{
    static const std::vector<std::size_t> bytes = [] {
        std::vector<std::size_t> b;
        for (std::size_t i = 0; i < 256; ++i)
            if (byte_shares()[i] > 0) b.push_back(i);
        return b;
    }();
    return bytes;
}

using Tables = std::uint8_t[PackedScan::kMostWidth][32];

// The share of prose a bucket's table lets through at one position.
double passing(const Tables& tables, std::size_t position, unsigned bit)
{
    double sum = 0;
    for (const std::size_t b : prose_bytes())
        if ((tables[position][b & 31] & bit) != 0) sum += byte_shares()[b];
    return sum;
}

// The share of prose positions a bucket lets through; an empty bucket lets nothing through.
double bucket_cost(const Tables& tables, std::size_t width, unsigned bit)
{
    double product = 1;
    for (std::size_t i = 0; i < width; ++i) product *= passing(tables, i, bit);
    return product;
}

void enter(Tables& tables, const char* fingerprint, std::size_t width, unsigned bit)
{
    for (std::size_t i = 0; i < width; ++i)
        tables[i][static_cast<unsigned char>(fingerprint[i]) & 31] |=
            static_cast<std::uint8_t>(bit);
}

// Where in the keyword its `width` bytes are least likely to stand in prose, and how likely.
std::pair<std::uint32_t, double> rarest_stretch(const std::string& kw, std::size_t width)
{
    const auto& share = byte_shares();
    std::pair<std::uint32_t, double> best{0, 2};
    for (std::size_t o = 0; o + width <= kw.size(); ++o) {
        double product = 1;
        for (std::size_t i = 0; i < width; ++i) {
            const auto b = static_cast<unsigned char>(kw[o + i]);
            product *= share[b] + share[b | 0x20];
        }
        if (product < best.second) best = {static_cast<std::uint32_t>(o), product};
    }
    return best;
}

// The buckets (b and b + 8 as bit b) of each set and position that a value of bits 0 to 4
// finds, side by side: what giving two values one class puts together.
struct ClassRow {
    std::uint8_t bits[2][PackedScan::kMostWidth] = {};
    double share = 0;  // of prose, the bytes with these bits
};

// The buckets in bits.  Not std::popcount: without the processor's instruction that calls the
// compiler's runtime, a newer version of which the packages would then depend on.
int buckets_in(unsigned bits)
{
    int n = 0;
    for (; bits != 0; bits &= bits - 1) ++n;
    return n;
}

// What giving a and b one class lets through that they did not: each of them finds the other's
// buckets too, as often as it stands in prose.
double merge_cost(const ClassRow& a, const ClassRow& b)
{
    double cost = 0;
    for (std::size_t s = 0; s < 2; ++s)
        for (std::size_t i = 0; i < PackedScan::kMostWidth; ++i)
            cost += a.share * buckets_in(b.bits[s][i] & ~a.bits[s][i] & 0xFFu) +
                    b.share * buckets_in(a.bits[s][i] & ~b.bits[s][i] & 0xFFu);
    return cost;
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

// The set's buckets at fingerprint position i for bits 0 to 4 of a byte, e, in 16 bits.
std::uint32_t PackedScan::joint_bits(const Set& set, std::size_t i, std::size_t e)
{
    if (set.width == 0) return 0;
    return i < set.width ? set.tables[0][i][e] | unsigned{set.tables[1][i][e]} << 8 : 0xFFFF;
}

bool PackedScan::packable(const std::vector<std::string>& keywords)
{
    return !keywords.empty() && std::all_of(keywords.begin(), keywords.end(),
                                            [](const auto& kw) { return kw.size() >= kNarrowest; });
}

void PackedScan::build(const std::vector<std::string>& keywords, std::size_t buckets)
{
    keywords_ = keywords;
    buckets_ = buckets;
    for (Set& set : sets_) set = Set{};
    std::fill(std::begin(first_any_), std::end(first_any_), 0);
    kernel_ = &scan_scalar;
    std::vector<std::size_t> shorts, longs;
    std::size_t shortest = SIZE_MAX, shortest_long = SIZE_MAX;
    for (std::size_t k = 0; k < keywords_.size(); ++k) {
        const std::size_t n = keywords_[k].size();
        shortest = std::min(shortest, n);
        if (n < kShortBelow) {
            shorts.push_back(k);
        } else {
            longs.push_back(k);
            shortest_long = std::min(shortest_long, n);
        }
    }
    if (shorts.empty() || longs.empty()) {
        pack(sets_[kLong], shorts.empty() ? longs : shorts, std::min(shortest, kMostWidth));
    } else {
        pack(sets_[kLong], longs, std::min(shortest_long, kMostWidth));
        pack(sets_[kShort], shorts, shortest);
    }
    for (const Set& set : sets_)
        for (const auto& table : set.tables)
            for (std::size_t e = 0; e < 32; ++e) first_any_[e] |= table[0][e];
    // Both sets' tables of 32 side by side, the long keywords' buckets in bits 0 to 15 and the
    // short ones' in 16 to 31, so that a start takes one lookup per position.  Past a set's
    // width its bits are all set; a set without keywords has none.  Filled here: g++ 12 at -O2
    // dropped the call to a member function of its own that filled them.
    for (std::size_t i = 0; i < kMostWidth; ++i)
        for (std::size_t e = 0; e < 32; ++e)
            joint_[i][e] = joint_bits(sets_[kLong], i, e) | joint_bits(sets_[kShort], i, e) << 16;
    assign_classes();
}

// Gives the values of bits 0 to 4 that a fingerprint holds classes 1 to 15; while more than 15
// are held, the two that let the least more prose through together share one.  Then fills
// each set's tables by class.
void PackedScan::assign_classes()
{
    constexpr std::size_t kClasses = 16;
    std::vector<ClassRow> rows;
    std::vector<std::vector<std::size_t>> values;  // per class, the values it stands for
    for (std::size_t e = 0; e < 32; ++e) {
        ClassRow row;
        bool held = false;
        for (std::size_t s = 0; s < 2; ++s)
            for (std::size_t i = 0; i < sets_[s].width; ++i) {
                row.bits[s][i] =
                    static_cast<std::uint8_t>(sets_[s].tables[0][i][e] | sets_[s].tables[1][i][e]);
                held = held || row.bits[s][i] != 0;
            }
        if (!held) continue;
        for (std::size_t b = e; b < 256; b += 32) row.share += byte_shares()[b];
        rows.push_back(row);
        values.push_back({e});
    }
    while (rows.size() > kClasses - 1) {
        std::size_t best_a = 0, best_b = 1;
        double best = merge_cost(rows[0], rows[1]);
        for (std::size_t a = 0; a < rows.size(); ++a)
            for (std::size_t b = a + 1; b < rows.size(); ++b)
                if (const double cost = merge_cost(rows[a], rows[b]); cost < best) {
                    best = cost;
                    best_a = a;
                    best_b = b;
                }
        for (std::size_t s = 0; s < 2; ++s)
            for (std::size_t i = 0; i < kMostWidth; ++i)
                rows[best_a].bits[s][i] |= rows[best_b].bits[s][i];
        rows[best_a].share += rows[best_b].share;
        values[best_a].insert(values[best_a].end(), values[best_b].begin(), values[best_b].end());
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(best_b));
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(best_b));
    }
    std::fill(std::begin(class_of_), std::end(class_of_), 0);
    for (std::size_t k = 0; k < values.size(); ++k)
        for (const std::size_t e : values[k]) class_of_[e] = static_cast<std::uint8_t>(k + 1);
    for (Set& set : sets_)
        for (std::size_t g = 0; g < kGroups; ++g)
            for (std::size_t i = 0; i < set.width; ++i)
                for (std::size_t e = 0; e < 32; ++e)
                    set.by_class[g][i][class_of_[e]] |= set.tables[g][i][e];
}

PackedScan::Member PackedScan::member(std::size_t k, std::uint32_t offset) const
{
    const std::string& kw = keywords_[k];
    Member m{0, 0, static_cast<std::uint32_t>(k), offset};
    const std::size_t n = std::min<std::size_t>(kw.size(), 8);
    std::memcpy(&m.head, kw.data(), n);
    m.head_mask = n == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
    m.head |= kFoldBits & m.head_mask;
    return m;
}

// Packs the keywords given into the set's buckets with fingerprints of `width` bytes.  Each
// keyword's fingerprint stands where its bytes are rarest; the rarest are placed first, each
// into the bucket where it adds the least.
void PackedScan::pack(Set& set, const std::vector<std::size_t>& members, std::size_t width)
{
    set.width = width;
    struct Fingerprint {
        std::size_t keyword;
        std::uint32_t offset;
        double rarity;
    };
    std::vector<Fingerprint> order;
    for (const std::size_t k : members) {
        const auto [offset, rarity] = rarest_stretch(keywords_[k], width);
        order.push_back({k, offset, rarity});
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& x, const auto& y) { return x.rarity < y.rarity; });
    double cost[kBuckets] = {};
    for (const Fingerprint& f : order) {
        const char* fingerprint = keywords_[f.keyword].data() + f.offset;
        std::size_t best = 0;
        double best_cost = 0;
        for (std::size_t b = 0; b < buckets_; ++b) {
            Tables& tables = set.tables[b / 8];
            const unsigned bit = 1u << (b % 8);
            Tables saved;
            std::memcpy(saved, tables, sizeof saved);
            enter(tables, fingerprint, width, bit);
            const double with = bucket_cost(tables, width, bit);
            std::memcpy(tables, saved, sizeof saved);
            if (b == 0 || with - cost[b] < best_cost - cost[best]) {
                best = b;
                best_cost = with;
            }
        }
        enter(set.tables[best / 8], fingerprint, width, 1u << (best % 8));
        cost[best] = best_cost;
        set.buckets[best].push_back(member(f.keyword, f.offset));
    }
}

const char* PackedScan::find(const char* begin, const char* end, const char** resume) const
{
    const char* found = kernel_(*this, begin, end, resume);
    if (found != end || sets_[kShort].width == 0) return found;
    const std::size_t wide = sets_[kLong].width;
    const auto size = static_cast<std::size_t>(end - begin);
    return find_near_end(size < wide ? begin : end - (wide - 1), begin, end);
}

// The starts from `from` on that are too near the end for the long keywords' fingerprints,
// where only a short keyword's can stand.
const char* PackedScan::find_near_end(const char* from, const char* begin, const char* end) const
{
    const Set& set = sets_[kShort];
    for (const char* q = from; static_cast<std::size_t>(end - q) >= set.width; ++q)
        if (matches_at(set, bits_at(set, q), q, begin, end)) return q;
    return end;
}

// The set's buckets whose fingerprint starts at q.
unsigned PackedScan::bits_at(const Set& set, const char* q) const
{
    unsigned bits = set.width == 0 ? 0 : 0xFFFF;
    for (std::size_t i = 0; i < set.width; ++i) {
        const auto e = static_cast<unsigned char>(q[i]) & 31;
        bits &= set.tables[0][i][e] | unsigned{set.tables[1][i][e]} << 8;
    }
    return bits;
}

// A keyword of the set's buckets whose fingerprint would start at q stands there, inside the
// stretch.  Its first 8 bytes are compared at once, bit 0x20 set on both sides, and only
// those that pass are compared byte by byte.
bool PackedScan::matches_at(const Set& set, unsigned bits, const char* q, const char* begin,
                            const char* end) const
{
    const auto at = static_cast<std::size_t>(q - begin);
    const auto size = static_cast<std::size_t>(end - begin);
    for (; bits != 0; bits &= bits - 1) {
        for (const Member& m : set.buckets[std::countr_zero(bits)]) {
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
    const Set& wide = s.sets_[kLong];
    const Set& narrow = s.sets_[kShort];
    std::size_t checked = 0;
    for (const char* q = begin; static_cast<std::size_t>(end - q) >= wide.width; ++q) {
        const unsigned wide_bits = s.bits_at(wide, q);
        const unsigned narrow_bits = s.bits_at(narrow, q);
        if ((wide_bits | narrow_bits) == 0) continue;
        if (s.matches_at(wide, wide_bits, q, begin, end) ||
            s.matches_at(narrow, narrow_bits, q, begin, end))
            return q;
        if (too_thick(++checked, static_cast<std::size_t>(q + 1 - begin))) {
            *resume = q + 1;
            return nullptr;
        }
    }
    return end;
}

#if defined(__x86_64__)
namespace {

// The 32 bytes at p, kept in a register: left alone, g++ loads them again for each use, and
// the scan then waits on its loads (a third slower on text).
__attribute__((target("avx2"), always_inline)) inline __m256i load32(const char* p)
{
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    asm("" : "+x"(v));
    return v;
}

// The buckets each of 32 bytes lets through at one fingerprint position: bits 0 to 3 (index)
// look up both halves of the table, and bit 4, moved to bit 7 of its byte (pick), picks one.
__attribute__((target("avx2"), always_inline)) inline __m256i lookup(__m256i index, __m256i pick,
                                                                     __m256i low, __m256i high)
{
    return _mm256_blendv_epi8(_mm256_shuffle_epi8(low, index), _mm256_shuffle_epi8(high, index),
                              pick);
}

__attribute__((target("avx2"), always_inline)) inline __m256i buckets_at(const char* p, __m256i low,
                                                                         __m256i high,
                                                                         __m256i nibble)
{
    const __m256i v = load32(p);
    return lookup(_mm256_and_si256(v, nibble), _mm256_slli_epi16(v, 3), low, high);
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

// One half of a table (entries 0 to 15, or 16 to 31) in both lanes.
__attribute__((target("avx2"), always_inline)) inline __m256i half(const std::uint8_t* table,
                                                                   std::size_t h)
{
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table) + h));
}

__attribute__((target("avx2"), always_inline)) inline std::uint32_t nonzero_lanes(__m256i v)
{
    return ~static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
}

}  // namespace

// The starts that the classes let through in a chunk's blocks are looked up in the tables of
// 32 of all 16 buckets, and those that find a bucket noted without a branch; only then are
// they compared, in order.  The first match's start; `after` with none; null where candidates
// come too thick, with *resume at `after`.
template <std::size_t Wide, std::size_t Narrow>
const char* PackedScan::compare_blocks(const PackedScan& s, const Chunk& chunk, const char* begin,
                                       const char* end, std::size_t& checked, const char* after,
                                       const char** resume)
{
    const Set& wide = s.sets_[kLong];
    const Set& narrow = s.sets_[kShort];
    struct Hit {
        const char* at;
        std::uint16_t wide, narrow;
    };
    Hit hits[kChunkNoted * 32];
    std::size_t found = 0;
    for (std::size_t k = 0; k < chunk.count; ++k)
        for (std::uint32_t lanes = chunk.lanes[k]; lanes != 0; lanes &= lanes - 1) {
            const char* q = chunk.blocks[k] + __builtin_ctz(lanes);
            std::uint32_t bits = ~std::uint32_t{0};
            for (std::size_t i = 0; i < Wide; ++i)
                bits &= s.joint_[i][static_cast<unsigned char>(q[i]) & 31];
            hits[found] = {q, static_cast<std::uint16_t>(bits),
                           static_cast<std::uint16_t>(bits >> 16)};
            found += bits != 0;
            ++checked;
        }
    for (std::size_t k = 0; k < found; ++k) {
        const Hit& hit = hits[k];
        if (s.matches_at(wide, hit.wide, hit.at, begin, end) ||
            (Narrow != 0 && s.matches_at(narrow, hit.narrow, hit.at, begin, end)))
            return hit.at;
    }
    if (too_thick(checked, static_cast<std::size_t>(after - begin))) {
        *resume = after;
        return nullptr;
    }
    return after;
}

// The AVX2 kernel: the fingerprint starts at 32 consecutive positions are looked up together.
// The bytes are given their classes, which look up one table per position of the long
// keywords' set (Wide positions) and of the short ones' (Narrow, 0 when there is none), each
// set's buckets b and b + 8 sharing a bit.  The tables take Wide + Narrow registers, 10 for 6
// and 4: with both halves of the short set (14) g++ read 13 of them from the stack again each
// block, a set alone was slower with both halves (12) than with one, and tables of 32 entries
// took twice as many registers.  The
// starts that the tables let through are looked up in the tables of 32 of all 16 buckets (see
// compare_blocks), so sharing a bit only sends more starts there.  The loads are unaligned, so
// nothing depends on the stack or the text being aligned.
template <std::size_t Wide, std::size_t Narrow>
class PackedScan::ClassScan {
public:
    static_assert(Narrow < Wide);
    ClassScan(const PackedScan& s, const char* begin, const char* end, const char** resume);
    const char* run();

private:
    struct Stop {
        const char* at;
        bool done;  // at is what the scan returns; else where the chunks stopped
    };
    template <class At>
    std::uint32_t lanes(At classes_at) const;
    bool none_first(__m256i classes) const;
    static __m256i classes_of(const char* p, __m256i low, __m256i high);
    const char* ruled_out_from(const char* p) const;
    Stop chunks(const char* p);
    const char* tail(const char* p);
    const char* compare(const char* p, std::uint32_t lanes);

    const PackedScan& s_;
    const char *begin_, *end_, *last_;
    const char** resume_;
    std::size_t checked_ = 0;
    __m256i wide_[Wide], narrow_[Narrow + 1];
};

namespace {

// The buckets that the bytes at p + I find in tables[I], for every I, joined by AND: the
// classes of the bytes at p + I are classes_at(I).
template <class At, std::size_t... I>
__attribute__((target("avx2"), always_inline)) inline __m256i found_at_all(
    const __m256i* tables, At classes_at, std::index_sequence<I...>)
{
    __m256i found = _mm256_set1_epi8(-1);
    ((found = _mm256_and_si256(
          found,
          _mm256_shuffle_epi8(tables[I], classes_at(std::integral_constant<std::size_t, I>{})))),
     ...);
    return found;
}

}  // namespace

template <std::size_t Wide, std::size_t Narrow>
__attribute__((
    target("avx2"),
    always_inline)) inline PackedScan::ClassScan<Wide, Narrow>::ClassScan(const PackedScan& s,
                                                                          const char* begin,
                                                                          const char* end,
                                                                          const char** resume)
    : s_(s), begin_(begin), end_(end), last_(end - 32 - (Wide - 1)), resume_(resume)
{
    const Set& wide = s.sets_[kLong];
    const Set& narrow = s.sets_[kShort];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < Wide; ++i)
        wide_[i] = _mm256_or_si256(half(wide.by_class[0][i], 0), half(wide.by_class[1][i], 0));
#pragma GCC unroll 8
    for (std::size_t i = 0; i < Narrow; ++i) {
        narrow_[i] =
            _mm256_or_si256(half(narrow.by_class[0][i], 0), half(narrow.by_class[1][i], 0));
    }
}

// The lanes of the 32 starts from p that some bucket lets through, the classes of the bytes at
// p + i given by classes_at(i).  Each set and half is joined over its positions on its own, so
// that the loop holds one register besides the tables.
template <std::size_t Wide, std::size_t Narrow>
template <class At>
__attribute__((target("avx2"), always_inline)) inline std::uint32_t
PackedScan::ClassScan<Wide, Narrow>::lanes(At classes_at) const
{
    const __m256i wide = found_at_all(wide_, classes_at, std::make_index_sequence<Wide>{});
    if constexpr (Narrow == 0) {
        return nonzero_lanes(wide);
    } else {
        const __m256i narrow =
            found_at_all(narrow_, classes_at, std::make_index_sequence<Narrow>{});
        return nonzero_lanes(_mm256_or_si256(wide, narrow));
    }
}

// Whether the first fingerprint position rules out all 32 starts whose bytes have `classes`.
template <std::size_t Wide, std::size_t Narrow>
__attribute__((target("avx2"), always_inline)) inline bool
PackedScan::ClassScan<Wide, Narrow>::none_first(__m256i classes) const
{
    const __m256i first = Narrow == 0 ? wide_[0] : _mm256_or_si256(wide_[0], narrow_[0]);
    const __m256i found = _mm256_shuffle_epi8(first, classes);
    return _mm256_testz_si256(found, found);
}

// The classes of the 32 bytes at p, by the two halves of the table of classes.
template <std::size_t Wide, std::size_t Narrow>
__attribute__((target("avx2"), always_inline)) inline __m256i
PackedScan::ClassScan<Wide, Narrow>::classes_of(const char* p, __m256i low, __m256i high)
{
    return buckets_at(p, low, high, _mm256_set1_epi8(0x0F));
}

template <std::size_t Wide, std::size_t Narrow>
__attribute__((target("avx2"), always_inline)) inline const char*
PackedScan::ClassScan<Wide, Narrow>::ruled_out_from(const char* p) const
{
    return past_ruled_out(p, last_, half(s_.first_any_, 0), half(s_.first_any_, 1),
                          _mm256_set1_epi8(0x0F));
}

// While 64 bytes are left, chunk by chunk.  The bytes of up to kClassBlocks blocks at a time
// are given their classes into a buffer, once each, and the classes of the bytes at p + i are
// loaded from it i bytes on, a load folded into each shuffle: shifted across two registers
// they took six more shuffles a block, and the loop spilled more tables.  Given a few blocks
// at a time, the loads right after the stores waited on them (16 blocks 3% slower than 64, 4
// blocks 20%).  The blocks with candidates are noted without a branch and compared together
// after the chunk: a branch per block that has any mispredicted nearly every time.  Chunks
// start short and double, so that a match near the start costs little beyond it.  Whether the
// first position rules out a whole block is asked of a group's last block alone, off the path
// of every block.
template <std::size_t Wide, std::size_t Narrow>
__attribute__((target("avx2"), always_inline)) inline
    typename PackedScan::ClassScan<Wide, Narrow>::Stop
    PackedScan::ClassScan<Wide, Narrow>::chunks(const char* p)
{
    alignas(32) std::uint8_t classes[(kClassBlocks + 1) * 32];
    const char *classed = p, *classed_end = p;  // the bytes whose classes are in the buffer
    const char* blocks[kChunkNoted];
    std::uint32_t noted[kChunkNoted];
    for (std::size_t blocks_in_chunk = 2; end_ - p >= 64;
         blocks_in_chunk = std::min(2 * blocks_in_chunk, kChunkBlocks)) {
        std::size_t n = 0;
        bool ruled_out = false;
        for (std::size_t left = blocks_in_chunk;
             left != 0 && n < kChunkCandidates && end_ - p >= 64 && !ruled_out;) {
            const std::size_t fit = static_cast<std::size_t>(end_ - p - 32) / 32;
            const std::size_t group = std::min({left, kGroupBlocks, fit});
            if (classed_end - p < static_cast<std::ptrdiff_t>(32 * group + 32)) {
                classed = p;
                classed_end = p + 32 * (std::min(kClassBlocks, fit) + 1);
                // Read here, not kept beside the tables: held across the loop they took two
                // registers that the tables then lacked.
                __m256i low = half(s_.class_of_, 0), high = half(s_.class_of_, 1);
                asm volatile("" : "+x"(low), "+x"(high));
                for (std::size_t k = 0; classed + 32 * k < classed_end; ++k)
                    _mm256_store_si256(reinterpret_cast<__m256i*>(classes + 32 * k),
                                       classes_of(classed + 32 * k, low, high));
            }
            const std::uint8_t* const from = classes + (p - classed);
            for (std::size_t k = 0; k < group; ++k) {
                const std::uint8_t* at = from + 32 * k;
                blocks[n] = p + 32 * k;
                noted[n] = lanes([at](auto i) __attribute__((always_inline, target("avx2"))) {
                    return _mm256_loadu_si256(
                        reinterpret_cast<const __m256i*>(at + decltype(i)::value));
                });
                n += noted[n] != 0;
            }
            ruled_out = none_first(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32 * (group - 1))));
            p += 32 * group;
            left -= group;
        }
        if (ruled_out && end_ - p >= 64) p = ruled_out_from(p);
        if (n != 0)
            if (const char* at = compare_blocks<Wide, Narrow>(s_, {blocks, noted, n}, begin_, end_,
                                                              checked_, p, resume_);
                at != p)
                return {at, true};
    }
    return {p, false};
}

// The candidates of the block at p: the first match's start, or p + 32 with none, or null
// where they come too thick.
template <std::size_t Wide, std::size_t Narrow>
__attribute__((target("avx2"))) const char* PackedScan::ClassScan<Wide, Narrow>::compare(
    const char* p, std::uint32_t lanes)
{
    const Set& wide = s_.sets_[kLong];
    const Set& narrow = s_.sets_[kShort];
    for (; lanes != 0; lanes &= lanes - 1) {
        const char* q = p + __builtin_ctz(lanes);
        if (s_.matches_at(wide, s_.bits_at(wide, q), q, begin_, end_) ||
            (Narrow != 0 && s_.matches_at(narrow, s_.bits_at(narrow, q), q, begin_, end_)))
            return q;
        ++checked_;
    }
    if (too_thick(checked_, static_cast<std::size_t>(p + 32 - begin_))) {
        *resume_ = p + 32;
        return nullptr;
    }
    return p + 32;
}

// The blocks left, each looked up from the text: the last block's loads end at the end.
template <std::size_t Wide, std::size_t Narrow>
__attribute__((target("avx2"), always_inline)) inline const char*
PackedScan::ClassScan<Wide, Narrow>::tail(const char* p)
{
    const __m256i low = half(s_.class_of_, 0), high = half(s_.class_of_, 1);
    for (;; p += 32) {
        if (p > last_) p = last_;  // overlaps starts already ruled out
        const std::uint32_t found =
            lanes([&](auto i) __attribute__((always_inline, target("avx2"))) {
                return classes_of(p + decltype(i)::value, low, high);
            });
        if (found != 0)
            if (const char* at = compare(p, found); at != p + 32) return at;
        if (p == last_) return end_;
        // Where the first position rules out every start (binary data, runs of NUL bytes),
        // the blocks that follow are tried by it alone.  Testing it after the block keeps the
        // usual path free of a branch: with the test before, text was 7% slower.
        if (none_first(classes_of(p, low, high))) p = ruled_out_from(p + 32) - 32;
    }
}

template <std::size_t Wide, std::size_t Narrow>
__attribute__((target("avx2"), always_inline)) inline const char*
PackedScan::ClassScan<Wide, Narrow>::run()
{
    const char* p = begin_;
    if (end_ - p >= 64) {
        const Stop stop = chunks(p);
        if (stop.done) return stop.at;
        p = stop.at;
    }
    return tail(p);
}

template <std::size_t Wide, std::size_t Narrow>
__attribute__((target("avx2"))) const char* PackedScan::scan_vector(const PackedScan& s,
                                                                    const char* begin,
                                                                    const char* end,
                                                                    const char** resume)
{
    if (static_cast<std::size_t>(end - begin) < 32 + Wide - 1)
        return scan_scalar(s, begin, end, resume);
    ClassScan<Wide, Narrow> scan(s, begin, end, resume);
    return scan.run();
}
#endif

#if defined(__x86_64__)
namespace {

// A fingerprint position's table in both halves of 64 bytes: the permute looks up bits 0 to 5
// of each byte, and bit 5, the case, then finds the same entry.
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline __m512i table64(
    const std::uint8_t* table)
{
    return _mm512_broadcast_i64x4(_mm256_load_si256(reinterpret_cast<const __m256i*>(table)));
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline __m512i load64(
    const char* p)
{
    __m512i v = _mm512_loadu_si512(p);
    asm("" : "+v"(v));  // kept in a register, as in load32
    return v;
}

// past_ruled_out, 256 starts at a time, while their blocks of 64 begin no later than last.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline const char* past_ruled_out_512(
    const char* q, const char* last, __m512i first)
{
    for (; last - q >= 192; q += 256) {
        const __m512i any =
            _mm512_or_si512(_mm512_or_si512(_mm512_permutexvar_epi8(load64(q), first),
                                            _mm512_permutexvar_epi8(load64(q + 64), first)),
                            _mm512_or_si512(_mm512_permutexvar_epi8(load64(q + 128), first),
                                            _mm512_permutexvar_epi8(load64(q + 192), first)));
        if (_mm512_test_epi8_mask(any, any) != 0) break;
    }
    return q;
}

}  // namespace

// scan_vector with 64 starts at a time and 16 buckets to a set: per fingerprint position one
// load and, per set, two permutes of the tables of 32, where the 32 starts of AVX2 take a
// class and a shuffle or two by it.  Stretches too short for a block of 64 go to the scalar kernel.
template <std::size_t Wide, std::size_t Narrow>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) const char* PackedScan::scan_avx512(
    const PackedScan& s, const char* begin, const char* end, const char** resume)
{
    static_assert(Narrow < Wide);
    if (static_cast<std::size_t>(end - begin) < 64 + Wide - 1)
        return scan_scalar(s, begin, end, resume);
    const Set& wide = s.sets_[kLong];
    const Set& narrow = s.sets_[kShort];
    __m512i tables[2][Wide], narrow_tables[2][Narrow + 1];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < Wide; ++i) {
        tables[0][i] = table64(wide.tables[0][i]);
        tables[1][i] = table64(wide.tables[1][i]);
    }
#pragma GCC unroll 8
    for (std::size_t i = 0; i < Narrow; ++i) {
        narrow_tables[0][i] = table64(narrow.tables[0][i]);
        narrow_tables[1][i] = table64(narrow.tables[1][i]);
    }
    const __m512i first_any = table64(s.first_any_);
    // The last block's loads end at end.
    const char* const last = end - 64 - (Wide - 1);
    std::size_t checked = 0;
    for (const char* p = begin;; p += 64) {
        if (p > last) p = last;  // overlaps starts already ruled out
        __m512i found[2], narrow_found[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
        bool none_first = false;
#pragma GCC unroll 8
        for (std::size_t i = 0; i < Wide; ++i) {
            const __m512i v = load64(p + i);
            for (std::size_t g = 0; g < 2; ++g) {
                const __m512i here = _mm512_permutexvar_epi8(v, tables[g][i]);
                found[g] = i == 0 ? here : _mm512_and_si512(found[g], here);
                if (i < Narrow) {
                    const __m512i there = _mm512_permutexvar_epi8(v, narrow_tables[g][i]);
                    narrow_found[g] = i == 0 ? there : _mm512_and_si512(narrow_found[g], there);
                }
            }
            if (i == 0) {
                const __m512i first =
                    _mm512_or_si512(_mm512_or_si512(found[0], found[1]),
                                    _mm512_or_si512(narrow_found[0], narrow_found[1]));
                none_first = _mm512_test_epi8_mask(first, first) == 0;
            }
        }
        const __m512i wide_any = _mm512_or_si512(found[0], found[1]);
        const __m512i narrow_any = _mm512_or_si512(narrow_found[0], narrow_found[1]);
        const std::uint64_t wide_lanes = _mm512_test_epi8_mask(wide_any, wide_any);
        const std::uint64_t narrow_lanes =
            Narrow ? _mm512_test_epi8_mask(narrow_any, narrow_any) : 0;
        if ((wide_lanes | narrow_lanes) != 0) {
            alignas(64) std::uint8_t bits[2][64], narrow_bits[2][64];
            _mm512_store_si512(bits[0], found[0]);
            _mm512_store_si512(bits[1], found[1]);
            _mm512_store_si512(narrow_bits[0], narrow_found[0]);
            _mm512_store_si512(narrow_bits[1], narrow_found[1]);
            for (std::uint64_t lanes = wide_lanes | narrow_lanes; lanes != 0; lanes &= lanes - 1) {
                const auto j = static_cast<std::size_t>(__builtin_ctzll(lanes));
                const unsigned wide_bits = bits[0][j] | unsigned{bits[1][j]} << 8;
                const unsigned narrow_bits_j = narrow_bits[0][j] | unsigned{narrow_bits[1][j]} << 8;
                if (s.matches_at(wide, wide_bits, p + j, begin, end) ||
                    (Narrow && s.matches_at(narrow, narrow_bits_j, p + j, begin, end)))
                    return p + j;
                ++checked;
            }
            if (too_thick(checked, static_cast<std::size_t>(p + 64 - begin))) {
                *resume = p + 64;
                return nullptr;
            }
        }
        if (p == last) return end;
        if (none_first) p = past_ruled_out_512(p + 64, last, first_any) - 64;
    }
}
#endif

void PackedScan::use(dos::Vectors vectors)
{
    kernel_ = &scan_scalar;
#if defined(__x86_64__)
    if (vectors == dos::Vectors::None) return;
    // By the widths of the long keywords' set and the short ones': one set alone is 3 to 8
    // bytes wide; beside a long set (6 to 8), the short one is 3 to 5.
    // clang-format off
    static constexpr Scan kAlone[2][kMostWidth + 1] = {
        {nullptr, nullptr, nullptr, &scan_vector<3, 0>, &scan_vector<4, 0>, &scan_vector<5, 0>,
         &scan_vector<6, 0>, &scan_vector<7, 0>, &scan_vector<8, 0>},
        {nullptr, nullptr, nullptr, &scan_avx512<3, 0>, &scan_avx512<4, 0>, &scan_avx512<5, 0>,
         &scan_avx512<6, 0>, &scan_avx512<7, 0>, &scan_avx512<8, 0>}};
    static constexpr Scan kBeside[2][3][3] = {
        {{&scan_vector<6, 3>, &scan_vector<6, 4>, &scan_vector<6, 5>},
         {&scan_vector<7, 3>, &scan_vector<7, 4>, &scan_vector<7, 5>},
         {&scan_vector<8, 3>, &scan_vector<8, 4>, &scan_vector<8, 5>}},
        {{&scan_avx512<6, 3>, &scan_avx512<6, 4>, &scan_avx512<6, 5>},
         {&scan_avx512<7, 3>, &scan_avx512<7, 4>, &scan_avx512<7, 5>},
         {&scan_avx512<8, 3>, &scan_avx512<8, 4>, &scan_avx512<8, 5>}}};
    // clang-format on
    const std::size_t k = vectors == dos::Vectors::Avx512 ? 1 : 0;
    const std::size_t wide = sets_[kLong].width, narrow = sets_[kShort].width;
    if (narrow == 0 && wide >= kNarrowest) kernel_ = kAlone[k][wide];
    if (narrow != 0) kernel_ = kBeside[k][wide - kShortBelow][narrow - kNarrowest];
#else
    (void)vectors;
#endif
}
