// SPDX-License-Identifier: MIT
// text_file.cpp - DOS text mode: CR dropped, 0x1A as the end, pieces of lines.
#include "text_file.h"

#include <cstdint>
#include <cstring>

#include "bytes.h"

#include "simd.h"

namespace dos {
namespace {

constexpr char kCr = '\r';
constexpr char kSub = '\x1a';
constexpr char kLf = '\n';

// Lines that may hold a match are kept one by one while they come no thicker than one in this
// many bytes, after a start of a few.  Keeping a line (finding its ends, moving and cleaning
// it) costs about what the squeeze spends on a few kilobytes.  Text, where nearly every word
// is a run, is told by its runs after a few, and kept whole before anything is moved.
constexpr std::size_t kRawRunsFree = 2;
constexpr std::size_t kBytesPerKeptLine = 4096;

#if defined(__x86_64__)
// 0xFF in each of the 32 lanes of v that may be one of the three; see first_special.  Moved
// by 0x76, 0x0A to 0x1D become the signed bytes below -108.
__attribute__((target("avx2"), always_inline)) inline __m256i special_at(__m256i v)
{
    return _mm256_cmpgt_epi8(_mm256_set1_epi8(-108), _mm256_add_epi8(v, _mm256_set1_epi8(0x76)));
}

// 128 bytes at a time while that many are left; the start of the first 128 that may hold one
// of the three, or of the rest.  128 bytes of NUL (a sparse file, a disk image) are told by
// one test of the four loads before the three are looked for; *nonzero is set where a byte
// of those passed is not NUL.
__attribute__((target("avx2"))) std::size_t first_special_avx2(const char* data, std::size_t n,
                                                               bool* nonzero)
{
    std::size_t i = 0;
    __m256i seen = _mm256_setzero_si256();
    for (; n - i >= 128; i += 128) {
        const auto* at = reinterpret_cast<const __m256i*>(data + i);
        const __m256i v0 = _mm256_loadu_si256(at), v1 = _mm256_loadu_si256(at + 1);
        const __m256i v2 = _mm256_loadu_si256(at + 2), v3 = _mm256_loadu_si256(at + 3);
        const __m256i all = _mm256_or_si256(_mm256_or_si256(v0, v1), _mm256_or_si256(v2, v3));
        if (_mm256_testz_si256(all, all)) continue;
        seen = _mm256_or_si256(seen, all);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(special_at(v0), special_at(v1)),
                                            _mm256_or_si256(special_at(v2), special_at(v3)));
        if (!_mm256_testz_si256(any, any)) break;
    }
    if (!_mm256_testz_si256(seen, seen)) *nonzero = true;
    return i;
}

// first_special_avx2 with two loads of 64 to the 128 bytes: a run of NUL bytes costs half the
// instructions.  A byte from 0x0A to 0x1D is one that, less 0x0A, is at most 0x13.
__attribute__((target("avx512f,avx512bw"))) std::size_t first_special_avx512(const char* data,
                                                                             std::size_t n,
                                                                             bool* nonzero)
{
    const __m512i low = _mm512_set1_epi8(0x0A), span = _mm512_set1_epi8(0x13);
    std::size_t i = 0;
    __m512i seen = _mm512_setzero_si512();
    for (; n - i >= 128; i += 128) {
        const __m512i v0 = _mm512_loadu_si512(data + i), v1 = _mm512_loadu_si512(data + i + 64);
        const __m512i all = _mm512_or_si512(v0, v1);
        if (_mm512_test_epi64_mask(all, all) == 0) continue;
        seen = _mm512_or_si512(seen, all);
        if ((_mm512_cmple_epu8_mask(_mm512_sub_epi8(v0, low), span) |
             _mm512_cmple_epu8_mask(_mm512_sub_epi8(v1, low), span)) != 0)
            break;
    }
    if (_mm512_test_epi64_mask(seen, seen) != 0) *nonzero = true;
    return i;
}

// The offset of the first 32 bytes at a multiple of 256 in [p, p + n) that are all NUL; or
// the first such offset with fewer than 32 bytes left.
__attribute__((target("avx2"))) std::size_t first_zero_sample_avx2(const char* p, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 32 <= n; i += 256) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        if (_mm256_testz_si256(v, v)) break;
    }
    return i;
}

// For each set of CRs among 8 bytes (bit i: byte i), the byte shuffle that packs the others
// to the front, and how many they are.
struct CrPacking {
    std::uint64_t order[256];
    std::uint8_t kept[256];
};

constexpr CrPacking make_cr_packing()
{
    CrPacking t{};
    for (unsigned crs = 0; crs < 256; ++crs) {
        unsigned kept = 0;
        for (unsigned i = 0; i < 8; ++i)
            if ((crs >> i & 1) == 0) t.order[crs] |= std::uint64_t{i} << (8 * kept++);
        t.kept[crs] = static_cast<std::uint8_t>(kept);
    }
    return t;
}

constexpr CrPacking kCrPacking = make_cr_packing();

// Squeezes the CRs out of [*in, end) to *out, which is no later than *in, 64 bytes a turn
// while that many are left and hold no 0x1A.  64 bytes without a CR are moved whole; with one
// CR (most 64 bytes of DOS text), by loading the bytes behind it again.  Else each 8 of them
// are packed by a byte shuffle and stored whole at *out, which then moves on by the bytes
// kept: no branch on where the CRs stand, which in DOS text (a CR on every line) nothing could
// predict.  A store never reaches past the bytes loaded already, so none is overwritten
// before it is read.  200 MB of text with CR LF took 0.105 s with the shuffles alone (0.122 s
// with a memchr and a memmove for each CR, 0.100 s packing every 8 bytes); 1 GB of random
// bytes, a CR in every 256, 0.221 s (0.238 s, 0.266 s).
__attribute__((target("avx2"))) void squeeze_crs_avx2(char** out, const char** in, const char* end)
{
    char* o = *out;
    const char* i = *in;
    const __m256i cr = _mm256_set1_epi8(kCr);
    const __m256i sub = _mm256_set1_epi8(kSub);
    for (; end - i >= 64; i += 64) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(i));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(i + 32));
        const __m256i subs =
            _mm256_or_si256(_mm256_cmpeq_epi8(v0, sub), _mm256_cmpeq_epi8(v1, sub));
        if (!_mm256_testz_si256(subs, subs)) break;
        const auto low =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v0, cr)));
        const auto high =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v1, cr)));
        const std::uint64_t crs = low | std::uint64_t{high} << 32;
        if (crs == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v0);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), v1);
            o += 64;
            continue;
        }
        const auto k = static_cast<std::size_t>(__builtin_ctzll(crs));
        if ((crs & (crs - 1)) == 0 && static_cast<std::size_t>(i - o) >= k &&
            static_cast<std::size_t>(end - i) >= k + 64) {
            // One CR, as in most 64 bytes of DOS text: the bytes behind it are loaded again
            // one on and stored over the rest.  What the stores reach past the 63 bytes kept
            // lies before i + 64, as i - o >= k, and the loads stay before end.
            const __m256i after0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(i + k + 1));
            const __m256i after1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(i + k + 33));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v0);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), v1);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k), after0);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k + 32), after1);
            o += 63;
            continue;
        }
        for (unsigned g = 0; g < 8; ++g) {
            const auto these = static_cast<unsigned>(crs >> (8 * g) & 0xFF);
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(i + 8 * g));
            const __m128i order =
                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kCrPacking.order[these]));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(bytes, order));
            o += kCrPacking.kept[these];
        }
    }
    *out = o;
    *in = i;
}

// The squeeze with AVX-512: each 64 bytes packed by one byte compress and stored whole, CRs or
// not.  As above, a store never reaches past the bytes loaded already.
__attribute__((target("avx512f,avx512bw,avx512vbmi2"))) void squeeze_crs_avx512(char** out,
                                                                                const char** in,
                                                                                const char* end)
{
    char* o = *out;
    const char* i = *in;
    const __m512i cr = _mm512_set1_epi8(kCr);
    const __m512i sub = _mm512_set1_epi8(kSub);
    for (; end - i >= 64; i += 64) {
        const __m512i v = _mm512_loadu_si512(i);
        if (_mm512_cmpeq_epi8_mask(v, sub) != 0) break;
        const __mmask64 kept = _mm512_cmpneq_epi8_mask(v, cr);
        _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(kept, v));
        o += __builtin_popcountll(kept);
    }
    *out = o;
    *in = i;
}
#endif

// first_special_avx2 by words, for the scalar set: 32 bytes a turn told NUL by one test of four
// words; others are looked at for a byte from 0x0A to 0x1D.  1 GB of NUL bytes took 0.47 s with
// a byte loop, 0.07 s so.
std::size_t first_special_words(const char* data, std::size_t n, bool* nonzero)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101u, kLows = 0x7F7F7F7F7F7F7F7Fu;
    const auto word = [&](std::size_t at) {
        std::uint64_t w;
        std::memcpy(&w, data + at, 8);
        return w;
    };
    // The high bit of each byte above 0x09 and below 0x1E: borrows and carries stay inside
    // a byte, as each is taken from its low 7 bits and the high bit of the byte itself clears.
    const auto special = [&](std::uint64_t w) {
        const std::uint64_t low = w & kLows;
        return (kOnes * (127 + 0x1E) - low) & ~w & (low + kOnes * (127 - 0x09)) & ~kLows;
    };
    std::size_t i = 0;
    std::uint64_t seen = 0;
    for (; n - i >= 32; i += 32) {
        const std::uint64_t w0 = word(i), w1 = word(i + 8), w2 = word(i + 16), w3 = word(i + 24);
        const std::uint64_t all = w0 | w1 | w2 | w3;
        if (all == 0) continue;
        seen |= all;
        if ((special(w0) | special(w1) | special(w2) | special(w3)) != 0) break;
    }
    if (seen != 0) *nonzero = true;
    return i;
}

const char* find_lf(const bytes::Set& b, const char* begin, const char* end)
{
    return b.find(begin, end, kLf);
}

// Backwards from end; the line feed looked for is mostly near it, at the end of a line or a
// block, and the search goes 32 bytes a turn.
const char* find_last_lf(const bytes::Set& b, const char* begin, const char* end)
{
    return b.find_last(begin, end, kLf);
}

// The first byte of [data, data + n) that may be a line feed, a CR or a 0x1A, or n: a block
// that holds none of them (a run of NUL bytes, a line longer than the block) is then passed
// in one go instead of by three searches.  What may be one is any byte from 0x0A to 0x1D,
// the others of which the exact searches then pass over.  *all_nul is true only if every byte
// before the one returned is NUL, and then always where none of the three is found.
std::size_t first_special([[maybe_unused]] const bytes::Set& b, const char* data, std::size_t n,
                          bool* all_nul)
{
    std::size_t i = 0;
    bool nonzero = false;
#if defined(__x86_64__)
    if (b.wide) {
        i = first_special_avx512(data, n, &nonzero);
    } else if (b.vector) {
        i = first_special_avx2(data, n, &nonzero);
    }
#endif
    if (!b.vector) i = first_special_words(data, n, &nonzero);
    for (; i < n; ++i) {
        if (data[i] >= kLf && data[i] <= '\x1d') break;
        nonzero = nonzero || data[i] != '\0';
    }
    *all_nul = !nonzero;
    return i;
}

// The first NUL of the first run of NUL bytes in [begin, end) that fills 32 bytes at an
// address a multiple of 256 (so any run of 287 or more, and some shorter), or null.  Looking
// at one load in 256 bytes costs text, which holds no such run, next to nothing.
const char* find_nul_run([[maybe_unused]] const bytes::Set& b, const char* begin, const char* end)
{
    constexpr std::size_t kStride = 256, kSample = 32;
    const auto size = static_cast<std::size_t>(end - begin);
    const std::size_t skip =
        (kStride - reinterpret_cast<std::uintptr_t>(begin) % kStride) % kStride;
    if (size < skip + kSample) return nullptr;
    const char* p = begin + skip;
    const std::size_t n = size - skip;
    std::size_t i = 0;
#if defined(__x86_64__)
    if (b.vector) i = first_zero_sample_avx2(p, n);
#endif
    for (; i + kSample <= n; i += kStride) {
        std::uint64_t any = 0;
        for (std::size_t w = 0; w < kSample; w += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i + w, 8);
            any |= word;
        }
        if (any == 0) break;
    }
    if (i + kSample > n) return nullptr;
    const char* run = p + i;
    while (run > begin && run[-1] == '\0') --run;
    return run;
}

}  // namespace

void TextReader::start(ByteSource* source, std::string_view unread)
{
    source_ = source;
    pos_ = flagged_end_ = no_lf_end_ = 0;
    nul_from_ = kUnknown;
    end_ = unread.size() < kPieceLimit ? unread.size() : kPieceLimit;
    if (end_ > 0) std::memcpy(buf_, unread.data(), end_);
    at_end_ = false;
    failed_ = false;
}

// Cuts the block at its first 0x1A and squeezes out its CRs; returns the bytes kept.  One
// pass over the block: both are looked for together, and the squeeze looks out for the 0x1A.
// (A search for the 0x1A over the whole block first, then for the first CR, then the
// squeeze, read the block twice: the whole search of 1 GB of text, a fifth of it with CR LF,
// for one keyword took a tenth more CPU time.)
std::size_t TextReader::clean(char* data, std::size_t n)
{
    const char* const end = data + n;
    const bytes::Set& b = *bytes_;
    const char* in = b.find_either(data, end, kCr, kSub);
    if (in == nullptr) return n;
    char* out = data + (in - data);
    while (*in == kCr) {  // in stands on a CR or on the 0x1A, out where the bytes go next
        ++in;
#if defined(__x86_64__)
        if (b.wide) {
            squeeze_crs_avx512(&out, &in, end);
        } else if (b.vector) {
            squeeze_crs_avx2(&out, &in, end);
        }
#endif
        const char* next = b.find_either(in, end, kCr, kSub);
        const char* stop = next ? next : end;
        b.move_down(out, in, static_cast<std::size_t>(stop - in));
        out += stop - in;
        in = stop;
        if (next == nullptr) return static_cast<std::size_t>(out - data);
    }
    at_end_ = true;  // on the 0x1A
    return static_cast<std::size_t>(out - data);
}

// Moves the unread tail to the front and reads one more block behind it.  The tail is always
// shorter than a piece, so it fits the room in front of the block.
bool TextReader::refill(const LineFilter* filter)
{
    if (at_end_) return false;
    const bool tail_nul = nul_from_ <= pos_;
    const std::size_t tail = end_ - pos_;
    bytes_->move_down(buf_, buf_ + pos_, tail);
    pos_ = 0;
    flagged_end_ = 0;
    no_lf_end_ = 0;
    end_ = tail;
    const long got = source_->read(buf_ + end_, kBlock);
    if (got <= 0) {
        at_end_ = true;
        failed_ = got < 0;
        return false;
    }
    // The tail holds no line feed (it is read on only then), so a block without one leaves
    // the whole text in the buffer without one.
    const auto n = static_cast<std::size_t>(got);
    bool all_nul = false;
    const std::size_t plain = first_special(*bytes_, buf_ + end_, n, &all_nul);
    nul_from_ = kUnknown;
    if (plain == n && all_nul) nul_from_ = tail_nul ? 0 : end_;
    if (plain == n) {
        end_ += plain;
        no_lf_end_ = end_;
        return true;
    }
    if (filter != nullptr && filter->tells_raw_runs() && keep_lines_that_may_match(*filter, n))
        return true;
    end_ += plain;
    end_ += clean(buf_ + end_, n - plain);
    return true;
}

// Of the n bytes just read behind the tail, keeps only the lines in which the filter says a
// match may stand, CRs passed over, and the unfinished last line, each with its CRs dropped:
// the other lines could never be flagged, so they are dropped without being cleaned.  In
// binary data most lines hold no run of keyword bytes as long as the shortest keyword, and
// most runs that there are hold no keyword, which the filter tells from the run's few bytes:
// the squeeze of the CRs is spared nearly all its work.  Keeping a line costs more than
// cleaning a few, so where kept lines come thicker than one in kBytesPerKeptLine, or runs
// thicker than the filter asks of one by one (text, in which nearly every word is a run, after
// a few), the rest is kept whole.  A block without a line feed is left to the caller: false.
bool TextReader::keep_lines_that_may_match(const LineFilter& filter, std::size_t n)
{
    const auto thick = [&](std::size_t count, const char* at, std::size_t bytes_per) {
        return count > kRawRunsFree + static_cast<std::size_t>(at - buf_) / bytes_per;
    };
    char* const block = buf_ + end_;
    // The look for runs stops at a 0x1A too, so the block is read once for both.
    const bytes::Set& b = *bytes_;
    const char* const block_end = block + n;
    const char* last_lf = find_last_lf(b, block, block_end);
    if (last_lf == nullptr) return false;
    const char* const lines_end = last_lf + 1;
    char* out = buf_;
    const char* p = buf_;  // a line start (or the tail's start): what is before it is done
    const char* look = buf_;
    const auto keep = [&](const char* from, const char* to) {
        const auto size = static_cast<std::size_t>(to - from);
        if (out != from) b.move_down(out, from, size);
        out += clean(out, size);  // up to a 0x1A in it, which ends the text
    };
    const auto line_start = [&](const char* at) {
        const char* lf = find_last_lf(b, p, at);
        return lf ? lf + 1 : p;
    };
    // Where the rest of the block is kept whole: where nothing was dropped yet (text), from
    // where the kept text ends, so that nothing is moved.
    const auto rest_from = [&](const char* run) { return out == p ? p : line_start(run); };
    const std::size_t bytes_per_run = filter.bytes_per_run_asked();
    std::size_t runs = 0, kept = 0;
    const char* keep_from = nullptr;
    while (keep_from == nullptr && !at_end_) {
        const char* run_end = nullptr;
        std::size_t passed = 0;
        const char* run = filter.next_raw_run(&look, lines_end, &run_end, &passed);
        runs += passed;  // they too tell how thick the runs come
        if (run == nullptr) {
            keep_from = line_start(look);  // the last bytes were not looked at
        } else if (*run == kSub) {
            keep_from = line_start(run);  // the text's last line
        } else if (thick(++runs, run, bytes_per_run)) {
            keep_from = rest_from(run);
        } else if (!filter.raw_run_may_match(run, run_end)) {
            look = run_end;
        } else if (thick(++kept, run, kBytesPerKeptLine)) {
            keep_from = rest_from(run);
        } else {
            // The run may go on over line feeds (a keyword may end in one): all its lines.
            const char* from = line_start(run);
            const char* lf = find_lf(b, run_end, lines_end);
            const char* to = lf ? lf + 1 : lines_end;
            keep(from, to);
            p = look = to;
        }
    }
    if (!at_end_) keep(keep_from, block_end);
    end_ = static_cast<std::size_t>(out - buf_);
    return true;
}

// Hands out the piece at pos_, which the buffer holds whole or which is the text's last.
bool TextReader::take_piece(char* out, std::size_t max_len, std::size_t* len)
{
    const char* begin = buf_ + pos_;
    const std::size_t avail = end_ - pos_;
    const std::size_t scan = avail < max_len ? avail : max_len;
    const char* lf = find_lf(*bytes_, begin, begin + scan);
    const std::size_t n = lf ? static_cast<std::size_t>(lf - begin) + 1 : scan;
    if (n == 0) return false;
    if (lf == nullptr && n < max_len && failed_) return false;  // cut short by the error
    bytes_->move_down(out, begin, n);
    out[n] = '\0';
    *len = n;
    pos_ += n;
    return true;
}

bool TextReader::next_piece(char* out, std::size_t max_len, std::size_t* len)
{
    if (max_len > kPieceLimit) max_len = kPieceLimit;
    for (;;) {
        const std::size_t avail = end_ - pos_;
        if (avail >= max_len || find_lf(*bytes_, buf_ + pos_, buf_ + end_) != nullptr || !refill())
            return take_piece(out, max_len, len);
    }
}

// The filter's first candidate in [begin, end), which begins at a piece start; end if there
// is none.  Only the bytes of a piece before its first NUL can hold a match, so a run of NUL
// bytes is passed over by one vector search for its end, and the search goes on at the first
// piece start past it, or at the end of the piece the run ends in: a run holds no line feed,
// so its pieces are all max_len long.  Shorter runs, and a lone NUL, are left to the filter:
// cutting the stretch at every NUL made 1 GB of random bytes (a NUL and a line feed in every
// 256) take 2.4 times as long, the cuts costing more than the bytes they spare.
const char* TextReader::first_candidate(const LineFilter& filter, const char* begin,
                                        const char* end, std::size_t max_len) const
{
    if (filter.flags_every_piece()) return begin;
    const char* p = begin;  // always a piece start
    while (p < end) {
        const char* run = find_nul_run(*bytes_, p, end);
        if (run == nullptr) return filter.first_candidate(p, end);
        if (run != p) {
            const char* hit = filter.first_candidate(p, run);
            if (hit != run) return hit;
        }
        // A block read as NUL bytes alone is not looked at again.
        const char* other = run >= buf_ + nul_from_ ? nullptr : bytes_->find_other(run, end, '\0');
        if (other == nullptr) return end;
        const char* lf = find_last_lf(*bytes_, p, run);
        const char* line = lf ? lf + 1 : p;  // a line start, or p: pieces start max_len apart
        const char* piece = line + static_cast<std::size_t>(other - line) / max_len * max_len;
        if (piece == other) {
            p = other;
            continue;
        }
        // other stands in a piece behind its NUL: the search goes on at that piece's end.
        const char* piece_end =
            static_cast<std::size_t>(end - piece) > max_len ? piece + max_len : end;
        const char* piece_lf = find_lf(*bytes_, other, piece_end);
        p = piece_lf ? piece_lf + 1 : piece_end;
    }
    return end;
}

bool TextReader::next_candidate(char* out, std::size_t max_len, std::size_t* len,
                                const LineFilter& filter)
{
    if (max_len > kPieceLimit) max_len = kPieceLimit;
    for (;;) {
        if (pos_ < flagged_end_) return take_piece(out, max_len, len);
        const char* begin = buf_ + pos_;
        const char* end = buf_ + end_;
        // Inside a line longer than the buffer the search is not repeated for every piece.
        const char* last_lf = no_lf_end_ == end_ ? nullptr : find_last_lf(*bytes_, begin, end);
        if (last_lf == nullptr) no_lf_end_ = end_;
        if (last_lf != nullptr) {
            // Whole lines are in the buffer: look at them all in one go.
            const char* lines_end = last_lf + 1;
            const char* hit = first_candidate(filter, begin, lines_end, max_len);
            if (hit == lines_end) {
                pos_ = static_cast<std::size_t>(lines_end - buf_);
                continue;
            }
            const char* line_lf = find_last_lf(*bytes_, begin, hit);
            pos_ = static_cast<std::size_t>((line_lf ? line_lf + 1 : begin) - buf_);
            flagged_end_ = static_cast<std::size_t>(find_lf(*bytes_, hit, lines_end) + 1 - buf_);
            continue;
        }
        if (end_ - pos_ >= max_len) {
            // Pieces of a line longer than the buffer holds, all looked at in one go.  No
            // match ends before the candidate, so the pieces before its piece hold none; that
            // piece is then judged on its own, since the candidate may cross a piece border.
            const std::size_t whole = (end_ - pos_) / max_len * max_len;
            const char* hit = first_candidate(filter, begin, begin + whole, max_len);
            if (hit == begin + whole) {
                pos_ += whole;
                continue;
            }
            pos_ += static_cast<std::size_t>(hit - begin) / max_len * max_len;
            const char* piece = buf_ + pos_;
            if (first_candidate(filter, piece, piece + max_len, max_len) != piece + max_len)
                return take_piece(out, max_len, len);
            pos_ += max_len;
            continue;
        }
        if (refill(&filter)) continue;
        // The text's last line, without a line feed.
        if (pos_ == end_ || failed_) return false;
        if (first_candidate(filter, buf_ + pos_, buf_ + end_, max_len) == buf_ + end_) {
            pos_ = end_;
            return false;
        }
        flagged_end_ = end_;
    }
}

}  // namespace dos
