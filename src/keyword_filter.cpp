// SPDX-License-Identifier: MIT
// keyword_filter.cpp - a rare-byte search for one keyword, an Aho-Corasick DFA over byte
// classes, scanned as several independent streams, for more.
#include "keyword_filter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <queue>

#include "bytes.h"
#include "cpu.h"
#include "folded_text.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

using dos::has_avx2;
using dos::upper;
using folded::commonness;
using folded::equal_folded;
using folded::is_letter;

// Where candidates come thick, searching around each costs more than the routine that takes
// over.  The rare bytes' windows are each run through the DFA, about as much work as the
// streamed DFA spends on 64 bytes, after a start of 16.  A run of keyword bytes costs less,
// being shorter, but is handed over sooner, as the fingerprints then serve text better; and
// its start is 2, as text shows itself at once (with 16, every stretch of text paid for them:
// 2% of the time).
constexpr std::size_t kCandidatesFree = 16;
constexpr std::size_t kCoverBytesPerCandidate = 64;
constexpr std::size_t kRunsFree = 2;
constexpr std::size_t kBytesPerRun = 128;

bool too_many_candidates(std::size_t checked, std::size_t free, std::size_t scanned,
                         std::size_t bytes_per)
{
    return checked > free + scanned / bytes_per;
}

// A keyword no piece can hold: pieces carry no CR and no 0x1A, a line feed only as their
// last character, and at most kPieceMax characters.
bool can_occur(std::string_view keyword)
{
    if (keyword.size() > KeywordFilter::kPieceMax) return false;
    if (keyword.find_first_of("\r\x1a") != std::string_view::npos) return false;
    const std::size_t lf = keyword.find('\n');
    return lf == std::string_view::npos || lf + 1 == keyword.size();
}

// One byte in each of the 8 lanes of a word, a letter in either case, as FoldedByte below does
// it for 32: bit 0x20 set in the text and in the byte looked for.
struct FoldedWord {
    static constexpr std::uint64_t kOnes = 0x0101010101010101u, kLows = 0x7F7F7F7F7F7F7F7Fu;
    std::uint64_t set;
    std::uint64_t want;

    explicit FoldedWord(char c)
        : set(is_letter(c) ? kOnes * 0x20 : 0),
          want(kOnes * static_cast<unsigned char>(is_letter(c) ? c | 0x20 : c))
    {
    }
    /// The high bit of each byte of the 8 at p that holds the byte.
    std::uint64_t marks(const char* p) const
    {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        w = (w | set) ^ want;
        return ~(((w & kLows) + kLows) | w | kLows);
    }
};

// The byte loop's twin for the scalar set: the two rare bytes compared at 8 starts at once, then
// the exact check at each start where both are there.  Needs at least n + 7 bytes.
const char* find_one_words(const char* begin, const char* end, std::string_view kw,
                           const std::size_t rare[2])
{
    const FoldedWord a(kw[rare[0]]), b(kw[rare[1]]);
    const char* const last = end - kw.size() - 7;  // the last 8 starts end at end - n
    for (const char* p = begin;; p += 8) {
        if (p > last) p = last;  // overlaps starts already seen, which found nothing
        // Bytes load in the processor's order: the first start is the lowest byte on a
        // little-endian machine, the highest on a big-endian one.
        constexpr bool kLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
        for (std::uint64_t hits = a.marks(p + rare[0]) & b.marks(p + rare[1]); hits != 0;) {
            const int bit = kLittle ? std::countr_zero(hits) : 63 - std::countl_zero(hits);
            const char* at = p + (kLittle ? bit / 8 : 7 - bit / 8);
            if (equal_folded(at, kw)) return at;
            hits &= ~(std::uint64_t{1} << bit);
        }
        if (p == last) return end;
    }
}

#if defined(__x86_64__)

// Finds one byte in 32 lanes at a time, a letter in either case.  Setting bit 0x20 also makes
// a few other bytes equal (@ and `, for one): a candidate, which the exact check then drops.
struct FoldedByte {
    __m256i set;   // 0x20 for a letter, else 0
    __m256i want;  // the byte, with bit 0x20 for a letter

    __attribute__((target("avx2"))) explicit FoldedByte(char c)
        : set(_mm256_set1_epi8(is_letter(c) ? 0x20 : 0)),
          want(_mm256_set1_epi8(static_cast<char>(is_letter(c) ? c | 0x20 : c)))
    {
    }
    /// 0xFF in each lane of v that holds the byte.
    __attribute__((target("avx2"), always_inline)) __m256i in(__m256i v) const
    {
        return _mm256_cmpeq_epi8(_mm256_or_si256(v, set), want);
    }
};

// Bit i set: the bytes at rare[0] and rare[1] from start p + i are those of the keyword.
__attribute__((target("avx2"), always_inline)) inline std::uint32_t candidates(
    const char* p, const FoldedByte& a, const FoldedByte& b, const std::size_t rare[2])
{
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + rare[0]));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + rare[1]));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(a.in(va), b.in(vb))));
}

// The first start among the candidates (bit i: p + i) where the keyword stands, or nullptr.
const char* first_match(std::uint64_t candidates, const char* p, std::string_view kw)
{
    for (; candidates != 0; candidates &= candidates - 1) {
        const char* at = p + std::countr_zero(candidates);
        if (equal_folded(at, kw)) return at;
    }
    return nullptr;
}

// Candidates for a keyword whose bytes at rare[0] and rare[1] match, 64 starts at a time,
// then the exact folded check at each; the first match's start, or end.  Needs at least
// n + 31 bytes.  Two blocks of 32 to a turn of the loop: 10% less time on a run of NUL
// bytes, 4% on text.
__attribute__((target("avx2"))) const char* find_one_avx2(const char* begin, const char* end,
                                                          std::string_view kw,
                                                          const std::size_t rare[2])
{
    const FoldedByte a(kw[rare[0]]), b(kw[rare[1]]);
    // The last block of 32 starts ends at end - n, the last start where the keyword fits;
    // its loads end at most at end.
    const char* const last = end - kw.size() - 31;
    const char* p = begin;
    for (; last - p >= 32; p += 64) {
        const std::uint64_t both =
            candidates(p, a, b, rare) | std::uint64_t{candidates(p + 32, a, b, rare)} << 32;
        if (const char* at = first_match(both, p, kw)) return at;
    }
    for (;; p += 32) {
        if (p > last) p = last;  // overlaps starts already seen, which found nothing
        if (const char* at = first_match(candidates(p, a, b, rare), p, kw)) return at;
        if (p == last) return end;
    }
}
#endif

// Picks, greedily, up to four bytes of which every keyword holds at least one, preferring
// bytes rare in prose; no cover (count 0) when none is found or it would stand in more than
// about 3% of the text.
void choose_cover(const std::vector<std::string>& keywords, char cover[4], std::size_t* count)
{
    constexpr int kMostPerMille = 30;
    std::vector<const std::string*> uncovered;
    for (const auto& kw : keywords) uncovered.push_back(&kw);
    std::size_t n = 0;
    int per_mille = 0;
    while (!uncovered.empty() && n < 4) {
        char best = 0;
        double best_cost = 0;
        for (int b = 1; b < 256; ++b) {
            const auto c = static_cast<char>(b);
            if (upper(c) != c) continue;
            const auto holders = std::count_if(uncovered.begin(), uncovered.end(), [&](auto* kw) {
                return kw->find(c) != std::string::npos;
            });
            if (holders == 0) continue;
            const double cost = (commonness(c) + 1.0) / static_cast<double>(holders);
            if (best == 0 || cost < best_cost) {
                best = c;
                best_cost = cost;
            }
        }
        cover[n++] = best;
        per_mille += commonness(best);
        std::erase_if(uncovered, [&](auto* kw) { return kw->find(best) != std::string::npos; });
    }
    *count = uncovered.empty() && per_mille <= kMostPerMille ? n : 0;
}

#if defined(__x86_64__)
// 0xFF in each of the 32 lanes at `at` that holds one of the four bytes.
__attribute__((target("avx2"), always_inline)) inline __m256i any_of(const FoldedByte (&c)[4],
                                                                     const char* at)
{
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    return _mm256_or_si256(_mm256_or_si256(c[0].in(v), c[1].in(v)),
                           _mm256_or_si256(c[2].in(v), c[3].in(v)));
}

// From p, 64 bytes at a time while that many are left, to the first 32 that hold one of the
// four bytes: their start, with their offsets in *mask.  Else the first p with fewer than 64
// bytes left, *mask 0.  The whole loop stays in vector code.
__attribute__((target("avx2"))) const char* next_cover_block(const char* p, const char* end,
                                                             const char cover[4],
                                                             std::uint32_t* mask)
{
    const FoldedByte c[4] = {FoldedByte(cover[0]), FoldedByte(cover[1]), FoldedByte(cover[2]),
                             FoldedByte(cover[3])};
    for (; end - p >= 64; p += 64) {
        const __m256i a = any_of(c, p), b = any_of(c, p + 32);
        if (_mm256_testz_si256(_mm256_or_si256(a, b), _mm256_or_si256(a, b))) continue;
        *mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(a));
        if (*mask != 0) return p;
        *mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(b));
        return p + 32;
    }
    *mask = 0;
    return p;
}
#endif

}  // namespace

bool KeywordFilter::build(std::span<const std::string_view> keywords, Routine routine)
{
    std::vector<std::string> usable;
    usable_ = 0;
    for (std::string_view kw : keywords) {
        if (kw.empty()) {
            routine_ = Routine::Everything;
            return serves(routine);
        }
        if (!can_occur(kw)) continue;
        std::string folded(kw);
        for (char& c : folded) c = upper(c);
        if (std::find(usable.begin(), usable.end(), folded) == usable.end())
            usable.push_back(folded);
    }
    usable_ = usable.size();
    raw_runs_.build(usable, true);
    if (usable.empty()) {
        routine_ = Routine::Nothing;
        return serves(routine);
    }
    if (usable.size() == 1) {
        build_one(usable.front());
    } else {
        build_many(usable);
    }
    const bool served = choose(routine);
    // The fingerprints fill 16 buckets in every kernel.
    if (routine_ == Routine::Packed || routine_ == Routine::PackedScalar ||
        routine_ == Routine::Packed64) {
        packed_.build(usable, 16);
        packed_.use(routine_ == Routine::Packed64 ? dos::Vectors::Avx512
                    : routine_ == Routine::Packed ? dos::Vectors::Avx2
                                                  : dos::Vectors::None);
    }
    return served;
}

bool KeywordFilter::serves(Routine routine) const
{
    const bool vector = has_avx2();
    const bool some = routine_ != Routine::Nothing && routine_ != Routine::Everything;
    switch (routine) {
        case Routine::Auto:
            return true;
        case Routine::Nothing:
        case Routine::Everything:
            return routine == routine_;
        case Routine::OneScalar:
            return some && usable_ == 1;
        case Routine::OneVector:
            return some && usable_ == 1 && vector;
        case Routine::Streamed:
            return some && usable_ > 1;
        case Routine::PackedScalar:
            return some && usable_ > 1 && packable_;
        case Routine::RareBytes:
            return some && usable_ > 1 && cover_count_ > 0;
        case Routine::Packed:
            return some && usable_ > 1 && packable_ && vector;
        case Routine::Packed64:
            return some && usable_ > 1 && packable_ && dos::has_avx512();
    }
    return false;
}

// Which routine searches, chosen once.  The fingerprints are taken over the streamed DFA
// wherever every keyword has 3 bytes or more.  On 100 MB of text made of syllables, with
// tables made of the same syllables and absent from it (bench/filter_speed, reader included),
// against the DFA: 50 keywords of 8 to 16 bytes 4.3 against 2.2 GB/s; 33 of 6 to 12 bytes
// 4.1 against 2.2; 50 of 4 to 12 bytes, a third shorter than 6, 2.7 against 2.35; 20 of 5
// bytes 5.1 against 2.1; 10 of 4 bytes 6.4 against 2.2; 50 of 4 bytes 2.5 against 2.15; 50 of
// 3 bytes 3.0 against 2.1.  Where the fingerprints let too much through, the stretch goes to
// the DFA anyway.  Keywords of 1 or 2 bytes leave them nothing to look for.
bool KeywordFilter::choose(Routine wanted)
{
    const bool vector = has_avx2();
    if (usable_ == 1) {
        routine_ = vector ? Routine::OneVector : Routine::OneScalar;
    } else if (cover_count_ > 0) {
        routine_ = Routine::RareBytes;
    } else if (vector && packable_) {
        routine_ = dos::has_avx512() ? Routine::Packed64 : Routine::Packed;
    } else {
        routine_ = Routine::Streamed;
    }
    const bool served = serves(wanted);
    if (served && wanted != Routine::Auto) routine_ = wanted;
    // The look for runs goes with the routine: scalar with the scalar ones, AVX2 with the
    // AVX2 fingerprints, else the widest there is.
    using dos::Vectors;
    Vectors vectors = dos::vectors();
    if (routine_ == Routine::PackedScalar || routine_ == Routine::OneScalar)
        vectors = Vectors::None;
    if (routine_ == Routine::Packed) vectors = Vectors::Avx2;
    runs_.use(vectors);
    raw_runs_.use(vectors);
    return served;
}

void KeywordFilter::build_one(std::string_view keyword)
{
    one_ = keyword;
    std::vector<std::size_t> order(keyword.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return commonness(keyword[x]) < commonness(keyword[y]);
    });
    rare_[0] = order[0];
    rare_[1] = order.size() > 1 ? order[1] : order[0];
}

// The trie of the keywords over byte classes, completed into a DFA: next[state * width +
// class] is the state after that class; ends[state] when a keyword ends there.
struct KeywordFilter::Automaton {
    std::size_t width = 0;
    std::vector<std::int32_t> next;
    std::vector<bool> ends;
    std::vector<std::size_t> order;  // the states breadth-first, the root first
};

void KeywordFilter::build_many(const std::vector<std::string>& keywords)
{
    Automaton dfa;
    dfa.width = assign_classes(keywords);
    add_trie(keywords, dfa);
    add_failure_links(dfa);
    fill_table(dfa);
    choose_cover(keywords, cover_, &cover_count_);
    // The vector search always looks for four bytes: the cover's, the first one repeated.
    for (std::size_t i = cover_count_; i < 4 && cover_count_ > 0; ++i) cover_[i] = cover_[0];
    longest_ = 0;
    for (const std::string& kw : keywords) longest_ = std::max(longest_, kw.size());
    packable_ = PackedScan::packable(keywords);
    runs_.build(keywords);
}

// Classes: one per distinct folded byte of the keywords, 0 for every other byte.  Keywords
// are folded, so at most 229 distinct bytes: the classes fit a byte.  Returns their number.
std::size_t KeywordFilter::assign_classes(const std::vector<std::string>& keywords)
{
    std::fill(std::begin(class_of_), std::end(class_of_), 0);
    std::size_t classes = 1;
    for (const std::string& kw : keywords) {
        for (char c : kw) {
            const auto b = static_cast<unsigned char>(c);
            if (class_of_[b] != 0) continue;
            class_of_[b] = static_cast<std::uint8_t>(classes++);
            if (is_letter(c)) class_of_[b + 32] = class_of_[b];
        }
    }
    return classes;
}

void KeywordFilter::add_trie(const std::vector<std::string>& keywords, Automaton& dfa) const
{
    const std::size_t width = dfa.width;
    dfa.next.assign(width, -1);
    dfa.ends.assign(1, false);
    for (const std::string& kw : keywords) {
        std::size_t s = 0;
        for (char c : kw) {
            const std::size_t cls = class_of_[static_cast<unsigned char>(c)];
            if (dfa.next[s * width + cls] < 0) {
                dfa.next[s * width + cls] = static_cast<std::int32_t>(dfa.ends.size());
                dfa.ends.push_back(false);
                dfa.next.resize(dfa.ends.size() * width, -1);
            }
            s = static_cast<std::size_t>(dfa.next[s * width + cls]);
        }
        dfa.ends[s] = true;
    }
}

// The failure links breadth-first, completing every row as a DFA row; a state that a keyword
// ends in by its failure link ends one too.
void KeywordFilter::add_failure_links(Automaton& dfa)
{
    const std::size_t width = dfa.width;
    std::vector<std::size_t> fail(dfa.ends.size(), 0);
    dfa.order.assign(1, 0);
    std::queue<std::size_t> todo;
    for (std::size_t c = 0; c < width; ++c) {
        if (dfa.next[c] < 0) {
            dfa.next[c] = 0;
        } else {
            todo.push(static_cast<std::size_t>(dfa.next[c]));
        }
    }
    while (!todo.empty()) {
        const std::size_t s = todo.front();
        todo.pop();
        dfa.order.push_back(s);
        dfa.ends[s] = dfa.ends[s] || dfa.ends[fail[s]];
        for (std::size_t c = 0; c < width; ++c) {
            std::int32_t& t = dfa.next[s * width + c];
            const std::int32_t via_fail = dfa.next[fail[s] * width + c];
            if (t < 0) {
                t = via_fail;
            } else {
                fail[static_cast<std::size_t>(t)] = static_cast<std::size_t>(via_fail);
                todo.push(static_cast<std::size_t>(t));
            }
        }
    }
}

// Row offsets for the states that do not end a keyword, breadth-first from the root, in
// 16-bit entries where the rows fit them.
void KeywordFilter::fill_table(const Automaton& dfa)
{
    const std::size_t width = dfa.width;
    std::vector<std::size_t> row(dfa.ends.size(), 0);
    std::size_t rows = 0;
    for (std::size_t s : dfa.order)
        if (!dfa.ends[s]) row[s] = rows++ * width;
    const auto fill = [&](auto& table) {
        using Entry = typename std::decay_t<decltype(table)>::value_type;
        constexpr Entry kEnds = Entry(1) << (sizeof(Entry) * 8 - 1);
        table.assign(rows * width, 0);
        for (std::size_t s : dfa.order) {
            if (dfa.ends[s]) continue;
            for (std::size_t c = 0; c < width; ++c) {
                const auto t = static_cast<std::size_t>(dfa.next[s * width + c]);
                table[row[s] + c] = dfa.ends[t] ? kEnds : static_cast<Entry>(row[t]);
            }
        }
    };
    table16_.clear();
    table32_.clear();
    byte_rows_.clear();
    width_ = width;
    if (rows * width < 0x8000) {
        fill(table16_);
        fill_byte_rows(rows, width);
    } else {
        fill(table32_);
    }
}

// Rows of 256 entries take 1 KiB each: up to 512 rows (the mixed table of 50 keywords has
// about 350), of which text mostly visits the few near the root.  On that table's text the
// filter went from 2.6 to 2.9 GB/s (bench/filter_speed.cpp, scalar build), and with 32-bit
// entries that hold the row's start, so that a step is one load after the last, to 3.1.
void KeywordFilter::fill_byte_rows(std::size_t rows, std::size_t width)
{
    constexpr std::size_t kMostByteRows = 512;
    constexpr std::uint16_t kEnds = 0x8000;
    if (rows > kMostByteRows) return;
    // One row more, all of whose bytes stay in it: a keyword's end is kept till it is asked.
    byte_row_end_ = static_cast<std::uint32_t>(rows << 8);
    byte_rows_.assign((rows + 1) * 256, byte_row_end_);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t b = 0; b < 256; ++b) {
            const std::uint16_t next = table16_[r * width + class_of_[b]];
            byte_rows_[r * 256 + b] =
                next & kEnds ? byte_row_end_ : static_cast<std::uint32_t>(next / width << 8);
        }
    }
}

const char* KeywordFilter::first_candidate(const char* begin, const char* end) const
{
    switch (routine_) {
        case Routine::Auto:
        case Routine::Everything:
            return begin;
        case Routine::Nothing:
            return end;
        case Routine::OneScalar:
        case Routine::OneVector:
            return find_one(begin, end);
        case Routine::Streamed:
        case Routine::RareBytes:
        case Routine::Packed:
        case Routine::PackedScalar:
        case Routine::Packed64:
            return runs_.usable() ? find_in_runs(begin, end) : find_many_by_routine(begin, end);
    }
    return begin;
}

bool KeywordFilter::tells_raw_runs() const
{
    return raw_runs_.usable() && routine_ != Routine::Everything && routine_ != Routine::Nothing;
}

// A run in binary data is a few bytes long, and the keywords are looked for in it, its CRs
// dropped, by the DFA or the one keyword's compare; a run longer than a piece or two is left
// to the reader's usual way.  The mixed table's 4-letter keywords find a run in about every
// 1,250 random bytes, and this drops the lines of nearly all of them.  first_candidate
// would answer too, but its look for runs and its routine, over each run, made those bytes
// 10% slower than the DFA alone.
bool KeywordFilter::raw_run_may_match(const char* run, const char* run_end) const
{
    char text[2 * kPieceMax];
    std::size_t n = 0;
    for (const char* p = run; p < run_end; ++p) {
        if (*p == '\r') continue;
        if (n == sizeof text) return true;
        text[n++] = *p;
    }
    const char* end = text + n;
    if (!raw_runs_.may_start_keyword(text, end)) return false;
    switch (routine_) {
        case Routine::Nothing:
            return false;
        case Routine::Auto:
        case Routine::Everything:
            return true;
        case Routine::OneScalar:
        case Routine::OneVector:
            return find_one(text, end) != end;
        default:
            return (table32_.empty() ? run_from(table16_, std::uint16_t{0}, text, end)
                                     : run_from(table32_, std::uint32_t{0}, text, end)) != end;
    }
}

// One keyword's vector search over a clean block is cheap, and asking of runs one in 600
// bytes of text (the runs of a 13-letter keyword's letters) made it a quarter slower, one in
// 3,000 (a 4-letter one's) 40% faster.  The routines for many keywords look at each run on
// clean text too, until they come thicker than one in kBytesPerRun.
std::size_t KeywordFilter::bytes_per_run_asked() const
{
    return routine_ == Routine::OneScalar || routine_ == Routine::OneVector ? 1024 : kBytesPerRun;
}

const char* KeywordFilter::find_many_by_routine(const char* begin, const char* end) const
{
    switch (routine_) {
        case Routine::RareBytes:
            return table32_.empty() ? find_by_cover(table16_, begin, end)
                                    : find_by_cover(table32_, begin, end);
        case Routine::Packed:
        case Routine::PackedScalar:
        case Routine::Packed64:
            return find_packed(begin, end);
        default:
            return find_streamed(begin, end);
    }
}

// A match lies inside a run of keyword bytes at least as long as the shortest keyword.  Where
// such runs are few (binary data), each is run through the DFA alone and the bytes between
// them are passed over; where they come thick (text, in which nearly every word is one), the
// routine takes the stretch from the run at hand, no match starting before it.  On 1 GB of
// random bytes, 50 keywords of 4 to 12 letters took 0.20 s instead of the DFA's 0.52 s, and
// 50 of 8 to 16 letters 0.21 s instead of the fingerprints' 0.27 s.
const char* KeywordFilter::find_in_runs(const char* begin, const char* end) const
{
    std::size_t runs = 0;
    for (const char* p = begin;;) {
        const char* run_end = nullptr;
        const char* run = runs_.next(&p, end, &run_end);
        if (run == nullptr) return find_many_by_routine(p, end);
        if (too_many_candidates(++runs, kRunsFree, static_cast<std::size_t>(run - begin),
                                kBytesPerRun))
            return find_many_by_routine(run, end);
        const char* found = table32_.empty() ? run_from(table16_, std::uint16_t{0}, run, run_end)
                                             : run_from(table32_, std::uint32_t{0}, run, run_end);
        if (found != run_end) return found;
        p = run_end;
    }
}

// Where candidates come thick, the streamed DFA takes over from one keyword length back: a
// match starting before that has its fingerprint before the resume point, ruled out already.
const char* KeywordFilter::find_packed(const char* begin, const char* end) const
{
    const char* resume = nullptr;
    if (const char* found = packed_.find(begin, end, &resume)) return found;
    const char* from = resume - std::min(static_cast<std::size_t>(resume - begin), longest_ - 1);
    return find_streamed(from, end);
}

const char* KeywordFilter::find_streamed(const char* begin, const char* end) const
{
    return table32_.empty() ? find_many(table16_, begin, end) : find_many(table32_, begin, end);
}

const char* KeywordFilter::find_one(const char* begin, const char* end) const
{
    const std::size_t n = one_.size();
    if (static_cast<std::size_t>(end - begin) < n) return end;
#if defined(__x86_64__)
    if (routine_ == Routine::OneVector && static_cast<std::size_t>(end - begin) >= n + 31)
        return find_one_avx2(begin, end, one_, rare_);
#endif
    if (static_cast<std::size_t>(end - begin) >= n + 7)
        return find_one_words(begin, end, one_, rare_);
    const char rare = one_[rare_[0]];
    for (const char* p = begin; p + n <= end; ++p)
        if (upper(p[rare_[0]]) == rare && equal_folded(p, one_)) return p;
    return end;
}

namespace {

// Eight parts a stride apart, stepped side by side for `common` bytes or to the first offset at
// which done(states) holds.  Part k is addressed as a + k * stride through three pointers
// (parts 0, 3 and 6) and the scaled stride, so that the loop keeps its eight states, its
// pointers and the table in registers; a pointer per part spilled to the stack and cost a load
// per byte.
template <typename Entry, typename Step, typename Done>
std::size_t step_parts(const unsigned char* a, std::size_t stride, Entry (&s)[8],
                       std::size_t common, Step step, Done done)
{
    const unsigned char* const start = a;
    const unsigned char* const stop = a + common;
    const unsigned char* b = a + 3 * stride;
    const unsigned char* c = a + 6 * stride;
    for (; a < stop; ++a, ++b, ++c) {
        s[0] = step(s[0], a[0]);
        s[1] = step(s[1], a[stride]);
        s[2] = step(s[2], a[2 * stride]);
        s[3] = step(s[3], b[0]);
        s[4] = step(s[4], a[4 * stride]);
        s[5] = step(s[5], b[2 * stride]);
        s[6] = step(s[6], c[0]);
        s[7] = step(s[7], b[4 * stride]);
        if (done(s)) break;
    }
    return static_cast<std::size_t>(a - start);
}

// As step_parts, where an end, once reached, stays: the states are looked at only after each
// block of 64 bytes, and the block that reached one is stepped again from its start, byte by
// byte.
template <typename Step, typename Done>
std::size_t step_blocks(const unsigned char* a, std::size_t stride, std::uint32_t (&s)[8],
                        std::size_t common, Step step, Done done)
{
    constexpr std::size_t kBlock = 64;
    const auto never = [](const std::uint32_t(&)[8]) { return false; };
    std::size_t i = 0;
    for (; i + kBlock <= common; i += kBlock) {
        std::uint32_t before[8];
        std::copy(s, s + 8, before);
        step_parts(a + i, stride, s, kBlock, step, never);
        if (done(s)) {
            std::copy(before, before + 8, s);
            break;
        }
    }
    return i + step_parts(a + i, stride, s, common - i, step, done);
}

}  // namespace

// The parts from `from`, a stride apart, side by side; the offset and states as step_parts
// leaves them.  By the rows over every byte where there are such, the states then row
// numbers, which are made offsets again at the end.
template <typename Entry>
std::size_t KeywordFilter::run_streams(const std::vector<Entry>& table, const unsigned char* from,
                                       std::size_t stride, Entry (&state)[kStreams],
                                       std::size_t common) const
{
    constexpr Entry kEnds = Entry(1) << (sizeof(Entry) * 8 - 1);
    const bool by_byte = sizeof(Entry) == 2 && !byte_rows_.empty();
    std::size_t i = 0;
    if (by_byte) {
        // Each entry is its row's start, so a step is an OR and a load.
        const std::uint32_t* const t = byte_rows_.data();
        std::uint32_t at[kStreams] = {};
        const std::uint32_t ended = byte_row_end_;
        const auto step = [t](std::uint32_t s, unsigned char byte) {
            // The byte's column first, off the chain of states: each step is then one load
            // after the last (the compiler would add the byte to the state instead).
            const std::uint32_t* column = t + byte;
            asm("" : "+r"(column));
            return column[s];
        };
        i = step_blocks(from, stride, at, common, step, [ended](const std::uint32_t(&s)[8]) {
            return std::find(s, s + 8, ended) != s + 8;
        });
        for (std::size_t k = 0; k < kStreams; ++k)
            state[k] = at[k] == ended ? kEnds : static_cast<Entry>((at[k] >> 8) * width_);
    } else {
        const Entry* const t = table.data();
        const std::uint8_t* const cls = class_of_;
        const auto step = [t, cls](Entry s, unsigned char byte) { return t[s + cls[byte]]; };
        i = step_parts(from, stride, state, common, step, [](const Entry(&s)[kStreams]) {
            return ((s[0] | s[1] | s[2] | s[3] | s[4] | s[5] | s[6] | s[7]) & kEnds) != 0;
        });
    }
    return i;
}

// Runs the DFA from state over [p, end); the byte that completes a keyword, or end.
template <typename Entry>
const char* KeywordFilter::run_from(const std::vector<Entry>& table, Entry state, const char* p,
                                    const char* end) const
{
    constexpr Entry kEnds = Entry(1) << (sizeof(Entry) * 8 - 1);
    for (; p < end; ++p) {
        state = table[std::size_t{state} + class_of_[static_cast<unsigned char>(*p)]];
        if (state & kEnds) return p;
    }
    return end;
}

// Every keyword holds a cover byte, so every match lies within the longest keyword's length
// of one.  Candidates come in text order and each window is run from a fresh state: the first
// window with a match yields the match that ends first in the whole stretch, since a match
// ending earlier would hold a cover byte of its own, seen no later, whose window holds it.
// Where candidates come thick (a text full of one cover byte), the streamed DFA takes over:
// every match it could miss, one starting before its start, holds a cover byte seen already.
template <typename Entry>
const char* KeywordFilter::find_by_cover(const std::vector<Entry>& table, const char* begin,
                                         const char* end) const
{
    std::size_t checked = 0;
    const auto check = [&](const char* at) {
        ++checked;
        const char* from = at - std::min(static_cast<std::size_t>(at - begin), longest_ - 1);
        const char* to = at + std::min(static_cast<std::size_t>(end - at), longest_);
        const char* found = run_from(table, Entry(0), from, to);
        return found == to ? nullptr : found;
    };
    const auto too_many = [&](const char* p) {
        return too_many_candidates(checked, kCandidatesFree, static_cast<std::size_t>(p - begin),
                                   kCoverBytesPerCandidate);
    };
    const auto stream_from = [&](const char* p) {
        return find_many(table, p - std::min(static_cast<std::size_t>(p - begin), longest_ - 1),
                         end);
    };
    const char* p = begin;
#if defined(__x86_64__)
    if (has_avx2()) {
        for (;;) {
            std::uint32_t mask = 0;
            p = next_cover_block(p, end, cover_, &mask);
            if (mask == 0) break;
            for (; mask != 0; mask &= mask - 1)
                if (const char* found = check(p + __builtin_ctz(mask))) return found;
            p += 32;
            if (too_many(p)) return stream_from(p);
        }
    }
#endif
    for (; p < end; ++p) {
        const char c = upper(*p);
        if (std::find(cover_, cover_ + cover_count_, c) == cover_ + cover_count_) continue;
        if (const char* found = check(p)) return found;
        if (too_many(p + 1)) return stream_from(p + 1);
    }
    return end;
}

// One DFA pass is a chain of dependent loads.  A long stretch is cut into parts scanned side
// by side, so that their loads overlap.  Part k starts at k strides and runs a keyword length
// past the next part's start, so that it sees whole every match that ends in [its start plus a
// keyword length, the next part's start plus one); part 0 owns the matches before that, the
// last part those to the end.  A match a part sees before it owns it belongs to the part before
// as well, which then has a match of its own no later: the parts are finished in order.
template <typename Entry>
const char* KeywordFilter::find_many(const std::vector<Entry>& table, const char* begin,
                                     const char* end) const
{
    constexpr Entry kEnds = Entry(1) << (sizeof(Entry) * 8 - 1);
    const auto size = static_cast<std::size_t>(end - begin);
    const std::size_t overlap = longest_ - 1;
    const std::size_t stride = size > overlap ? (size - overlap) / kStreams : 0;
    if (stride < std::max<std::size_t>(64, overlap)) return run_from(table, Entry(0), begin, end);

    const auto* from = reinterpret_cast<const unsigned char*>(begin);
    const std::size_t common = stride + overlap;
    Entry state[kStreams] = {};
    const std::size_t i = run_streams(table, from, stride, state, common);
    // Finish the parts in order: the first with a match holds the earliest one.
    for (std::size_t k = 0; k < kStreams; ++k) {
        const char* part = begin + k * stride;
        const char* part_end = k + 1 < kStreams ? part + common : end;
        if (i < common && (state[k] & kEnds)) return part + i;
        const std::size_t resume = i < common ? i + 1 : common;
        const char* found = run_from(table, state[k], part + resume, part_end);
        if (found != part_end) return found;
    }
    return end;
}
