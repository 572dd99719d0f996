// SPDX-License-Identifier: MIT
// keyword_runs.cpp - the keywords' bytes looked up 32 at a time by nibbles, and the runs among
// them found in 64-bit masks.
#include "keyword_runs.h"

#include <algorithm>
#include <cstring>

#include "folded_text.h"

#include "simd.h"

namespace {

constexpr std::size_t kWindow = 64;
constexpr std::size_t kLongestRun = 8;  // a longer shortest keyword is looked for as 8 bytes
constexpr char kSub = '\x1a';
// Runs that next_possible passes over before it hands one out all the same: in binary data
// nearly every run is passed, and where they come thick (text) the caller soon learns so.
constexpr std::size_t kMostPassed = 32;
// Runs as long as this at most are taken from a turn without a branch for each window, and
// passed over in the look: they come once in a thousand random bytes or so.  Longer ones come
// once in tens of thousands, and the masks kept in memory for that made the look of 8-byte
// runs a tenth slower.
constexpr std::size_t kLongestPassed = 5;
// The scalar look by words seeks the next 0x1A with the C library's search, which every
// system's library does many bytes at a time, in stretches that double from the first to the
// last size: a look that soon finds a run searched little more than it looked at.
constexpr std::size_t kFirstStretch = 256;
constexpr std::size_t kLastStretch = 4096;
// Where the windows that the words let through but hold no run come thicker than a few and one
// in this many, the scalar look goes on by the tables alone: in text nearly every window holds
// a run of letters, and with a table of a few letters few of them are runs of its own.
// A window of prose holds a run's end at most of its letters; one of random bytes seldom holds
// more than a few: where one holds more than kEndsOfText, the look goes on by the tables at once.
constexpr std::size_t kFewLetThrough = 8;
constexpr std::size_t kLetThroughPer = 4;
constexpr int kEndsOfText = 12;

// The bits set in a word, by halves, quarters and bytes.  Not std::popcount: without the
// processor's instruction that calls the compiler's runtime, a newer version of which the
// packages would then depend on.
int bits_in(std::uint64_t x)
{
    x -= (x >> 1) & 0x5555555555555555U;
    x = (x & 0x3333333333333333U) + ((x >> 2) & 0x3333333333333333U);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FU;
    return static_cast<int>((x * 0x0101010101010101U) >> 56);
}

// Bit i set: the Length bytes that end at byte i of the window are all members (bit i of
// `in`: byte i is one).  The window before it (`before`, 0 at the start of a look) gives the
// bytes of runs that begin there.  Length doubles, then makes up the rest: each step shifts
// both words, so no run is missed at a window's border.
template <std::size_t Length, std::size_t Known = 1>
__attribute__((always_inline)) inline std::uint64_t run_ends(std::uint64_t in, std::uint64_t before)
{
    if constexpr (Known >= Length) {
        return in;
    } else {
        constexpr std::size_t kMore = Known < Length - Known ? Known : Length - Known;
        return run_ends<Length, Known + kMore>(in & (in << kMore | before >> (kWindow - kMore)),
                                               before & before << kMore);
    }
}

// Where the first run's end in the window (its bit in `ends`) leaves the run: the first byte
// of the window after it that is not a member, or kWindow.
inline std::size_t run_stop(std::uint64_t in, std::uint64_t ends)
{
    const auto at = static_cast<std::size_t>(__builtin_ctzll(ends));
    const std::uint64_t outside = ~in >> at;
    return outside != 0 ? at + static_cast<std::size_t>(__builtin_ctzll(outside)) : kWindow;
}

// Bits 0 to 7: a member among the 8 bytes at u, by the tables, and bits 8 to 15 a 0x1A where
// they tell those too.  Table k gives a byte's bits as byte k of a word of 8 sees them (a
// member's bit k, and bit 8 + k for a 0x1A), so that the 8 bytes are looked up side by side and
// joined by ORs, with no chain of shifts between them.
inline unsigned members8(const unsigned char* u, const std::uint16_t (&bits_of)[8][256])
{
    const unsigned a = bits_of[0][u[0]] | bits_of[1][u[1]];
    const unsigned b = bits_of[2][u[2]] | bits_of[3][u[3]];
    const unsigned c = bits_of[4][u[4]] | bits_of[5][u[5]];
    const unsigned d = bits_of[6][u[6]] | bits_of[7][u[7]];
    return (a | b) | (c | d);
}

// Bit i set: byte i of the 64 at q is a member, by the tables, and in *stops, a 0x1A where the
// tables tell those too.  Setting one bit per byte in turn, and a pass of its own for the 0x1A
// bytes: 1 GB of random bytes with the mixed table took 0.39 s instead of 0.21 s.  Two bytes to
// a lookup, from a table of 128 KiB, took 6% longer.
inline std::uint64_t members64(const char* q, const std::uint16_t (&bits_of)[8][256],
                               std::uint64_t* stops)
{
    const auto* u = reinterpret_cast<const unsigned char*>(q);
    std::uint64_t in = 0, sub = 0;
#pragma GCC unroll 8
    for (std::size_t w = 0; w < kWindow; w += 8) {
        const unsigned all = members8(u + w, bits_of);
        in |= std::uint64_t{all & 0xFF} << w;
        sub |= std::uint64_t{all >> 8} << w;
    }
    *stops = sub;
    return in;
}

constexpr std::uint64_t kOnes = 0x0101010101010101;

// Bit 7 of each byte of the word w set where the byte may be a member: it is 0x40 to 0x7F,
// which holds A to Z and a to z, or, with Cr, a CR (a CR's byte XORed with CRs is 0, which
// borrows to 0xFF, and a 0x0C above it may borrow too: it is only let through).  No lookup:
// a few instructions for 8 bytes, where the tables take 16 loads.
template <bool Cr>
inline std::uint64_t coarse_members8(std::uint64_t w)
{
    std::uint64_t maybe = w << 1;  // bit 6 of each byte at bit 7
    if constexpr (Cr) maybe |= (w ^ kOnes * '\r') - kOnes;
    return maybe & ~w & kOnes * 0x80;
}

// Bit i set: byte i of the 64 at q may be a member (coarse_members8).  The top bits of a
// word's bytes are gathered by one multiply: byte j's bit lands at bit 56 + j, and no two of
// the products meet.
template <bool Cr>
inline std::uint64_t coarse_members64(const char* q)
{
    std::uint64_t in = 0;
#pragma GCC unroll 8
    for (std::size_t w = 0; w < kWindow; w += 8) {
        std::uint64_t word;
        std::memcpy(&word, q + w, 8);
        in |= (coarse_members8<Cr>(word) * 0x0002040810204081) >> 56 << w;
    }
    return in;
}

// Whether a run ends in one of the four windows `in` of a turn, the window before it `before`.
template <std::size_t Length>
__attribute__((always_inline)) inline bool turn_holds_run(const std::uint64_t (&in)[4],
                                                          std::uint64_t before)
{
    return (run_ends<Length>(in[0], before) | run_ends<Length>(in[1], in[0]) |
            run_ends<Length>(in[2], in[1]) | run_ends<Length>(in[3], in[2])) != 0;
}

// The first bytes at p, 3 or 4 of them, hashed to one of kStartBits.  Bit 5 of every byte is
// cleared, so that a letter hashes alike in either case; that other bytes meet others so only
// lets a few more runs through.
inline std::size_t start_hash(const char* p, std::size_t length)
{
    std::uint32_t w = 0;
    if (length >= 4) {
        std::memcpy(&w, p, 4);
    } else {
        std::memcpy(&w, p, 2);
        w |= std::uint32_t{static_cast<unsigned char>(p[2])} << 16;
    }
    return ((w & 0xDFDFDFDF) * 0x9E3779B1u) >> 20;
}

#if defined(__x86_64__)
// Bit i set: byte i of the 32 at p is a member: its low nibble looks up the high nibbles
// that members with it have, its high nibble its own bit.  The byte itself is the low
// lookup's index: the shuffle reads bits 0 to 3 and gives 0 where bit 7 is set, and no byte
// from 0x80 up is a member.
__attribute__((target("avx2"), always_inline)) inline std::uint32_t members32(const char* p,
                                                                              __m256i lows,
                                                                              __m256i highs)
{
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
    const __m256i in =
        _mm256_and_si256(_mm256_shuffle_epi8(lows, v), _mm256_shuffle_epi8(highs, hi));
    // A member's byte is 1 to 0x80, and adding 0x7F with saturation sets its top bit alone.
    return static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_adds_epu8(in, _mm256_set1_epi8(0x7F))));
}

// The 0x1A bytes of the 32 at p, as 0xFF.
__attribute__((target("avx2"), always_inline)) inline __m256i subs32(const char* p)
{
    return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                             _mm256_set1_epi8(kSub));
}
#endif

}  // namespace

// What one look found: the run's start (or null, and q where the look is to go on) and
// where the run leaves its window, q.
struct KeywordRuns::Look {
    const char* q = nullptr;
    std::size_t stop = 0;
    const char* start = nullptr;
    // Set: runs that it passes (KeywordRuns::passes) are passed over, `left` of them at most.
    const KeywordRuns* passing = nullptr;
    std::size_t left = 0;

    // The window at `at`, its members `in`, the window before it `before`, its 0x1A bytes
    // `stops`: true, with the run or the 0x1A taken, if one ends in it.  A run holds no 0x1A,
    // so whichever ends first also starts first.
    template <std::size_t Length>
    __attribute__((always_inline)) bool ends_in(const char* at, std::uint64_t in,
                                                std::uint64_t before, std::uint64_t stops = 0)
    {
        const std::uint64_t runs = run_ends<Length>(in, before);
        const std::uint64_t ends = runs | stops;
        if (ends == 0) return false;
        q = at;
        const auto first = static_cast<std::size_t>(__builtin_ctzll(ends));
        if ((stops >> first & 1) != 0) {
            stop = first;
            start = at + first;
            return true;
        }
        stop = run_stop(in, runs);
        start = at + first - (Length - 1);
        return true;
    }

    // The first run that ends in the four windows from `at`, their members `in` and run ends
    // `runs`, one of them not 0; returns its window.  The window is picked without a branch: which
    // one holds the run is as good as random, and a branch for each window was mispredicted about
    // once a run.
    template <std::size_t Length>
    __attribute__((always_inline)) std::size_t first_of_turn(const char* at,
                                                             const std::uint64_t (&in)[4],
                                                             const std::uint64_t (&runs)[4])
    {
        const unsigned holding = unsigned{runs[0] != 0} | unsigned{runs[1] != 0} << 1 |
                                 unsigned{runs[2] != 0} << 2 | unsigned{runs[3] != 0} << 3;
        const auto window = static_cast<std::size_t>(__builtin_ctz(holding));
        q = at + window * kWindow;
        stop = run_stop(in[window], runs[window]);
        start = q + static_cast<std::size_t>(__builtin_ctzll(runs[window])) - (Length - 1);
        return window;
    }

    // The same, but runs that end inside their window and that `passing` passes are passed
    // over, as long as some are left to pass: true with the run taken, false when the turn
    // holds no other.  A look that starts again after each run costs as much as the run's
    // check: the prologue, a mispredicted branch, the rest of the turn looked at again.
    template <std::size_t Length>
    __attribute__((always_inline)) bool take_from_turn(const char* at, const std::uint64_t (&in)[4],
                                                       std::uint64_t (&runs)[4])
    {
        for (;;) {
            const std::size_t window = first_of_turn<Length>(at, in, runs);
            if (passing == nullptr || left == 0 || stop == kWindow ||
                !passing->passes(start, q + stop))
                return true;
            --left;
            start = nullptr;                            // none found, if the look ends here
            runs[window] &= ~std::uint64_t{0} << stop;  // the next run starts after it
            if ((runs[0] | runs[1] | runs[2] | runs[3]) == 0) return false;
        }
    }

    // The same for the one window at `at`, its members `in` and run ends `runs`, not 0.
    template <std::size_t Length>
    bool take_from_window(const char* at, std::uint64_t in, std::uint64_t runs)
    {
        for (q = at;;) {
            stop = run_stop(in, runs);
            start = at + static_cast<std::size_t>(__builtin_ctzll(runs)) - (Length - 1);
            if (passing == nullptr || left == 0 || stop == kWindow ||
                !passing->passes(start, at + stop))
                return true;
            --left;
            start = nullptr;
            runs &= ~std::uint64_t{0} << stop;
            if (runs == 0) return false;
        }
    }

    // Whether a run in the turn from `at` is taken (take_from_turn), its members `in`, the
    // window before it `before`.
    template <std::size_t Length>
    __attribute__((always_inline)) bool passed_turn(const char* at, const std::uint64_t (&in)[4],
                                                    std::uint64_t before)
    {
        std::uint64_t runs[4] = {run_ends<Length>(in[0], before), run_ends<Length>(in[1], in[0]),
                                 run_ends<Length>(in[2], in[1]), run_ends<Length>(in[3], in[2])};
        return (runs[0] | runs[1] | runs[2] | runs[3]) != 0 && take_from_turn<Length>(at, in, runs);
    }

    // The look from p stopped at the window at `at`, too near the end.  A run that begins in
    // the last Length - 1 bytes looked at is not yet known: the look goes on from there.
    template <std::size_t Length>
    void stopped(const char* p, const char* at)
    {
        const auto looked = static_cast<std::size_t>(at - p);
        q = at - (looked < Length - 1 ? looked : Length - 1);
    }
};

void KeywordRuns::build(const std::vector<std::string>& keywords, bool raw)
{
    std::fill(std::begin(member_), std::end(member_), false);
    std::fill(std::begin(low_), std::end(low_), 0);
    std::fill(std::begin(high_), std::end(high_), 0);
    std::fill(std::begin(starts_), std::end(starts_), 0);
    length_ = 0;
    coarse_ = false;
    stops_ = raw;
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
    if (raw) member_[static_cast<unsigned char>('\r')] = true;
    for (std::size_t b = 0; b < 0x80; ++b)
        if (member_[b]) low_[b & 15] |= static_cast<std::uint8_t>(1u << (b >> 4));
    for (std::size_t h = 0; h < 8; ++h) high_[h] = static_cast<std::uint8_t>(1u << h);
    for (std::size_t k = 0; k < 8; ++k) {
        for (std::size_t b = 0; b < 256; ++b)
            bits_of_[k][b] = static_cast<std::uint16_t>(member_[b] ? 1u << k : 0);
        if (raw)
            bits_of_[k][static_cast<unsigned char>(kSub)] =
                static_cast<std::uint16_t>(1u << (8 + k));
    }
    for (std::size_t i = 16; i < 64; ++i) {
        low_[i] = low_[i % 16];
        high_[i] = high_[i % 16];
    }
    coarse_ = words_tell_members();
    length_ = std::min(shortest, kLongestRun);
    start_length_ = std::min<std::size_t>(shortest, 4);
    for (const std::string& kw : keywords) {
        const std::size_t bit = start_hash(kw.data(), start_length_);
        starts_[bit / 64] |= std::uint64_t{1} << bit % 64;
    }
}

// Whether every member is 0x40 to 0x7F, as letters are, but the CR of text as read, so that
// look_words can tell the windows without a run by words; the masks are gathered in the order
// of a little-endian word's bytes.
bool KeywordRuns::words_tell_members() const
{
    if constexpr (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) return false;
    for (std::size_t b = 0; b < 256; ++b)
        if (member_[b] && (b < 0x40 || b >= 0x80) && !(stops_ && b == '\r')) return false;
    return true;
}

bool KeywordRuns::may_start_keyword(const char* p, const char* end) const
{
    if (!usable()) return true;
    for (; static_cast<std::size_t>(end - p) >= start_length_; ++p) {
        const std::size_t bit = start_hash(p, start_length_);
        if ((starts_[bit / 64] >> bit % 64 & 1) != 0) return true;
    }
    return false;
}

// Windows of 64 bytes side by side from p, each carrying its mask to the next so that a run
// across their border is seen.  By the shortest keyword's length, so that the steps of
// run_ends are known when compiled.
template <std::size_t Length>
void KeywordRuns::look_for(Look& look, const char* p, const char* end) const
{
    if (stops_) {
        this->look<Length, true>(look, p, end);
    } else {
        this->look<Length, false>(look, p, end);
    }
}

template <std::size_t Length, bool Stops>
void KeywordRuns::look(Look& look, const char* p, const char* end) const
{
#if defined(__x86_64__)
    if (vectors_ == dos::Vectors::Avx512) {
        look_avx512<Length, Stops>(look, p, end);
        return;
    }
    if (vectors_ == dos::Vectors::Avx2) {
        look_avx2<Length, Stops>(look, p, end);
        return;
    }
#endif
    if (coarse_) {
        look_words<Length, Stops>(look, p, end);
    } else {
        look_tables<Length, Stops>(look, p, p, end);
    }
}

// The scalar look from q on, of a look from p, each window looked up byte by byte.
template <std::size_t Length, bool Stops>
void KeywordRuns::look_tables(Look& look, const char* p, const char* q, const char* end) const
{
    std::uint64_t before = members_before(p, q);
    for (; static_cast<std::size_t>(end - q) >= kWindow; q += kWindow) {
        std::uint64_t stops = 0;
        const std::uint64_t in = members64(q, bits_of_, &stops);
        if (look.ends_in<Length>(q, in, before, Stops ? stops : 0)) return;
        before = in;
    }
    look.stopped<Length>(p, q);
}

// The members among the 8 bytes before q, by the tables, as the top bits of a window's mask,
// or none where q is where the look began, p.
std::uint64_t KeywordRuns::members_before(const char* p, const char* q) const
{
    if (q == p) return 0;
    const auto* u = reinterpret_cast<const unsigned char*>(q) - 8;
    return std::uint64_t{members8(u, bits_of_) & 0xFF} << 56;
}

// The scalar look where every member but a CR is 0x40 to 0x7F: each window is first told by
// words (coarse_members64), without a lookup, and only a window in which a run of such bytes
// ends is looked up byte by byte.  The 0x1A bytes are found first, by the C library, so that
// the windows before one hold none.
template <std::size_t Length, bool Stops>
void KeywordRuns::look_words(Look& look, const char* p, const char* end) const
{
    // Text, told by its first window, goes by the tables at once: without the search for a
    // 0x1A ahead and the lookups of the window's first run.
    if (static_cast<std::size_t>(end - p) >= kWindow &&
        bits_in(run_ends<Length>(coarse_members64<Stops>(p), 0)) > kEndsOfText) {
        look_tables<Length, Stops>(look, p, p, end);
        return;
    }
    std::uint64_t before = 0;
    std::size_t windows = 0, let_through = 0;
    const char* q = p;
    for (std::size_t stretch = kFirstStretch; static_cast<std::size_t>(end - q) >= kWindow;
         stretch = std::min(2 * stretch, kLastStretch)) {
        const std::size_t whole =
            std::min(stretch, static_cast<std::size_t>(end - q) / kWindow * kWindow);
        const char* sub = Stops ? static_cast<const char*>(std::memchr(q, kSub, whole)) : nullptr;
        const char* const clear = sub != nullptr ? sub : q + whole;
        for (; static_cast<std::size_t>(clear - q) >= kWindow; q += kWindow) {
            const std::uint64_t in = coarse_members64<Stops>(q);
            const std::uint64_t ends = run_ends<Length>(in, before);
            if (first_ends_may_hold_run<Length>(q, ends)) {
                if (exact_ends_in<Length>(look, p, q, false)) return;
                if (bits_in(ends) > kEndsOfText ||
                    ++let_through > kFewLetThrough + windows / kLetThroughPer) {
                    look_tables<Length, Stops>(look, p, q + kWindow, end);
                    return;
                }
            }
            ++windows;
            before = in;
        }
        if (sub != nullptr) {
            exact_ends_in<Length>(look, p, q, true);  // a run before the 0x1A, or the 0x1A
            return;
        }
    }
    look.stopped<Length>(p, q);
}

// Whether the Length bytes that end at `at` are all members, by the table.
template <std::size_t Length>
__attribute__((always_inline)) inline bool run_ends_at(const bool (&member)[256],
                                                       const unsigned char* at)
{
    unsigned run = 1;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < Length; ++i) run &= member[at[-static_cast<std::ptrdiff_t>(i)]];
    return run != 0;
}

// Whether the window at q may hold a run, where `ends` gives the bytes at which runs of
// coarse members end: false where it holds none, or one that does not end a run.  The first
// is looked up without a branch (where there is none, byte 63, at which no run ends then): a
// window of random bytes holds one about one time in five, a branch on each was mispredicted
// about as often, and a look that took such windows byte by byte was slower than the tables.
template <std::size_t Length>
__attribute__((always_inline)) inline bool KeywordRuns::first_ends_may_hold_run(
    const char* q, std::uint64_t ends) const
{
    constexpr std::uint64_t kLast = std::uint64_t{1} << 63;
    const auto* u = reinterpret_cast<const unsigned char*>(q);
    const unsigned first = run_ends_at<Length>(member_, u + __builtin_ctzll(ends | kLast));
    return (first | unsigned{(ends & (ends - 1)) != 0}) != 0;
}

// Whether a run, or with stops a 0x1A, ends in the window at q of a look from p, by the
// tables, and is taken: without stops, runs that the look may pass over are passed over
// (Look::take_from_window).  The window before it gives the bytes of runs that begin there.
template <std::size_t Length>
bool KeywordRuns::exact_ends_in(Look& look, const char* p, const char* q, bool stops) const
{
    std::uint64_t subs = 0;
    const std::uint64_t in = members64(q, bits_of_, &subs);
    const std::uint64_t before = members_before(p, q);
    if (stops) return look.ends_in<Length>(q, in, before, subs);
    const std::uint64_t runs = run_ends<Length>(in, before);
    return runs != 0 && look.take_from_window<Length>(q, in, runs);
}

#if defined(__x86_64__)
template <std::size_t Length, bool Stops>
__attribute__((target("avx2"))) void KeywordRuns::look_avx2(Look& look, const char* p,
                                                            const char* end) const
{
    const __m256i lows = _mm256_load_si256(reinterpret_cast<const __m256i*>(low_));
    const __m256i highs = _mm256_load_si256(reinterpret_cast<const __m256i*>(high_));
    const __m256i sub = _mm256_set1_epi8(kSub);
    const auto members = [&](const char* at) __attribute__((always_inline, target("avx2")))
    {
        return members32(at, lows, highs) | std::uint64_t{members32(at + 32, lows, highs)} << 32;
    };
    const auto stops = [&](const char* at) __attribute__((always_inline, target("avx2")))
    {
        const auto half = [&](const char* h) __attribute__((always_inline, target("avx2")))
        {
            return static_cast<std::uint32_t>(_mm256_movemask_epi8(
                _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h)), sub)));
        };
        return Stops ? half(at) | std::uint64_t{half(at + 32)} << 32 : 0;
    };
    std::uint64_t before = 0;
    const char* q = p;
    // Four windows to a turn, with one test for runs and one for 0x1A bytes, gathered in one
    // register.  A run is taken from the members at hand; where a turn holds a 0x1A, the loop
    // below finds whichever comes first.
    for (; static_cast<std::size_t>(end - q) >= 4 * kWindow; q += 4 * kWindow) {
        const std::uint64_t in[4] = {members(q), members(q + kWindow), members(q + 2 * kWindow),
                                     members(q + 3 * kWindow)};
        bool any_stop = false;
        if constexpr (Stops) {
            __m256i subs = subs32(q);
#pragma GCC unroll 8
            for (std::size_t i = 32; i < 4 * kWindow; i += 32)
                subs = _mm256_or_si256(subs, subs32(q + i));
            any_stop = !_mm256_testz_si256(subs, subs);
        }
        if (any_stop) break;
        if constexpr (Length <= kLongestPassed) {
            if (look.passed_turn<Length>(q, in, before)) return;
        } else if (turn_holds_run<Length>(in, before)) {
            // The first window with a run's end takes it, from the members at hand.
            if (look.ends_in<Length>(q, in[0], before) ||
                look.ends_in<Length>(q + kWindow, in[1], in[0]) ||
                look.ends_in<Length>(q + 2 * kWindow, in[2], in[1]))
                return;
            look.ends_in<Length>(q + 3 * kWindow, in[3], in[2]);
            return;
        }
        before = in[3];
    }
    for (; static_cast<std::size_t>(end - q) >= kWindow; q += kWindow) {
        const std::uint64_t in = members(q);
        if (look.ends_in<Length>(q, in, before, stops(q))) return;
        before = in;
    }
    look.stopped<Length>(p, q);
}

// The same, 64 bytes by two shuffles and a test into a mask, the byte itself the low index.
template <std::size_t Length, bool Stops>
__attribute__((target("avx512f,avx512bw"))) void KeywordRuns::look_avx512(Look& look, const char* p,
                                                                          const char* end) const
{
    const __m512i lows = _mm512_load_si512(low_);
    const __m512i highs = _mm512_load_si512(high_);
    const __m512i nibble = _mm512_set1_epi8(0x0F);
    const auto members = [&](const char* at)
        __attribute__((always_inline, target("avx512f,avx512bw")))
    {
        const __m512i v = _mm512_loadu_si512(at);
        const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
        return static_cast<std::uint64_t>(
            _mm512_test_epi8_mask(_mm512_shuffle_epi8(lows, v), _mm512_shuffle_epi8(highs, hi)));
    };
    const __m512i sub = _mm512_set1_epi8(kSub);
    const auto stops = [&](const char* at)
        __attribute__((always_inline, target("avx512f,avx512bw")))
    {
        return Stops ? std::uint64_t{_mm512_cmpeq_epi8_mask(_mm512_loadu_si512(at), sub)} : 0;
    };
    std::uint64_t before = 0;
    const char* q = p;
    // Four windows to a turn, as in look_avx2; a turn with a 0x1A goes to the loop below.
    for (; static_cast<std::size_t>(end - q) >= 4 * kWindow; q += 4 * kWindow) {
        const std::uint64_t in[4] = {members(q), members(q + kWindow), members(q + 2 * kWindow),
                                     members(q + 3 * kWindow)};
        const std::uint64_t any_stop =
            stops(q) | stops(q + kWindow) | stops(q + 2 * kWindow) | stops(q + 3 * kWindow);
        if constexpr (Length <= kLongestPassed) {
            if (any_stop != 0) break;
            if (look.passed_turn<Length>(q, in, before)) return;
        } else if (any_stop != 0 || turn_holds_run<Length>(in, before)) {
            break;
        }
        before = in[3];
    }
    for (; static_cast<std::size_t>(end - q) >= kWindow; q += kWindow) {
        const std::uint64_t in = members(q);
        if (look.ends_in<Length>(q, in, before, stops(q))) return;
        before = in;
    }
    look.stopped<Length>(p, q);
}
#endif

const char* KeywordRuns::next(const char** p, const char* end, const char** run_end) const
{
    Look found{};
    return find(found, p, end, run_end);
}

const char* KeywordRuns::find(Look& found, const char** p, const char* end,
                              const char** run_end) const
{
    switch (length_) {
        case 3:
            look_for<3>(found, *p, end);
            break;
        case 4:
            look_for<4>(found, *p, end);
            break;
        case 5:
            look_for<5>(found, *p, end);
            break;
        case 6:
            look_for<6>(found, *p, end);
            break;
        case 7:
            look_for<7>(found, *p, end);
            break;
        default:
            look_for<8>(found, *p, end);
            break;
    }
    *p = found.start != nullptr ? found.start : found.q;
    if (found.start == nullptr) return nullptr;
    if (stops_ && *found.start == kSub) {
        *run_end = found.start + 1;
        return found.start;
    }
    // The run goes on to the first byte that is not a keyword byte.
    const char* after = found.q + found.stop;
    while (after < end && member_[static_cast<unsigned char>(*after)]) ++after;
    *run_end = after;
    return found.start;
}

const char* KeywordRuns::next_possible(const char** p, const char* end, const char** run_end,
                                       std::size_t* passed) const
{
    for (std::size_t left = kMostPassed;;) {
        Look found{};
        found.passing = this;
        found.left = left;
        const char* run = find(found, p, end, run_end);
        *passed += left - found.left;
        left = found.left;
        if (run == nullptr || left == 0 || (stops_ && *run == kSub) || !passes(run, *run_end))
            return run;
        --left;
        ++*passed;
        *p = *run_end;
    }
}

bool KeywordRuns::passes(const char* run, const char* run_end) const
{
    return !may_start_keyword(run, run_end) && std::find(run, run_end, '\r') == run_end;
}
