// SPDX-License-Identifier: MIT
// The keyword filter: flags every line with a keyword, and the filtered scan reports exactly
// what the literal scan reports.
#include "keyword_filter.h"
#include "bytes.h"
#include "cpu.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan_model.h"

namespace {

using Routine = KeywordFilter::Routine;
constexpr auto kBest = dos::bytes::Routines::Best;
constexpr auto kAvx2 = dos::bytes::Routines::Avx2;
constexpr auto kScalar = dos::bytes::Routines::Scalar;
constexpr dos::bytes::Routines kReaders[] = {kBest, kAvx2, kScalar};

// The first match of each row, which every routine must point into: first_candidate may give
// any byte of it.  A row with nothing to flag has `at` at the text's end and length 0.
struct FilterCase {
    const char* name;
    std::vector<std::string> keywords;
    std::string text;
    std::size_t at;      // where the first match starts
    std::size_t length;  // its length
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }
const std::string kLong(5000, 'x');
// clang-format off
const FilterCase kFilterCases[] = {
    {"OneLetterFolds", {"KEY"}, "a key", 2, 3},
    {"OneAtTheVeryEnd", {"KEY"}, std::string(100, '.') + "kEy", 100, 3},
    {"OneNonLetterIsExact", {"@B"}, "`b `B @b", 6, 2},
    {"OneLastLetterFolds", {"KEY"}, "kez keY", 4, 3},
    {"OneHighByteExact", {"\xe4X"}, "\xc4x \xe4x", 3, 2},
    {"OneEndingInLineFeed", {"AB\n"}, "ab ab\n", 3, 3},
    // Its two rarest bytes (Q and Z) where they stand in it, at many starts side by side.
    {"OneRareBytesWithoutTheRest", {"QUIZ"}, "qaaz qqzz" + std::string(40, 'q') + "qxyzQuIz", 53, 4},
    {"OneNeverAfterInnerLineFeed", {"A\nB"}, "a\nb a\nb", 7, 0},
    {"OneWithCrNeverMatches", {"A\rB"}, "a\rb", 3, 0},
    // Inside BCD, or the C that ends first: no match ends before either.
    {"ManyEarliestEnd", {"BCD", "XY", "C"}, "aaxbcd", 3, 2},
    {"ManyThroughFailureLink", {"ABAC", "BAB"}, "xabab", 2, 3},
    {"ManyFoldOnlyAToZ", {"\xc4\xc4", "Z@"}, "\xe4\xe4 z` z@", 6, 2},
    {"ManyAcrossStreams", {"NEEDLE", "PIN"}, kLong + "\n" + kLong + "\n" + kLong + "\nneedle\n",
     3 * 5001, 6},
    {"ManyNone", {"NEEDLE", "PIN"}, kLong + "\n" + kLong + "\n", 2 * 5001, 0},
    {"ManyInALineWithoutEnd", {"NEEDLE", "PIN"}, kLong + kLong + "needle" + kLong, 10000, 6},
    // 8,000 bytes without a line feed are cut into parts of 1,000 for the streamed DFA; this
    // match ends at the first cut and starts a keyword length before it.
    {"ManyAcrossACutWithoutLineFeed", {"NEEDLE", "PIN"},
     std::string(995, 'x') + "needle" + std::string(6999, 'x'), 995, 6},
    {"CoverFindsARareByte", {"ZORQ", "ZAP", "QUIZ"}, std::string(3000, 'o') + "quiz", 3000, 4},
    // Four rare bytes cannot cover five keywords: the last one must still be found.
    {"CoverMustHoldEveryKeyword", {"Q", "Z", "J", "X", "K"}, std::string(3000, 'o') + "k", 3000, 1},
    // A text thick with the cover byte hands over to the streamed DFA, which must still find
    // a match that began before the hand-over.
    {"CoverHandsOverOnThickCandidates", {"XQZ", "QZZ"}, std::string(5000, 'q') + "xqz", 5000, 3},
    // The hand-over comes after the first 32 bytes, inside "zzzzq": the DFA must start back.
    {"CoverHandOverStartsBack", {"ZZZZQ", "QJQJ"}, std::string(29, 'q') + "zzzzq" + std::string(100, '.'), 29, 5},
    {"CoverHandsOverWithALongKeyword", {"QXXXXXXXXXXXXXXXXXXXXXXZ", "QZZ"},
     std::string(4000, 'q') + std::string(22, 'x') + "z" + std::string(100, 'q'), 3999, 24},
    // Fingerprints: a keyword must stand wholly inside the stretch, and where most positions
    // are candidates the DFA takes over from far enough back.
    {"PackedSyllables", {"STOUTRAND", "BEALLING", "CHOUNDER"},
     "stout rand bealing chounde choun\nthe stoutrand", 37, 9},
    {"PackedNotBeforeTheStretch", {"STOUTRAND", "BEALLING"}, "outrand bealin stoutran", 23, 0},
    {"PackedThickHandsOver", {"EEEEEEEEEA", "EEEEEEEEEB"}, std::string(3000, 'e') + "b", 2991, 10},
    {"PackedHighBytesExact", {"\xe1\xe2\xe3\xe4", "\xe5\xe6\xe7\xe8"},
     "\xc1\xc2\xc3\xc4 \xe1\xe2\xe3 \xe5\xe6\xe7\xe8", 9, 4},
    // Short keywords have buckets of their own: one at the very end, too near it for the long
    // keywords' fingerprints, and one between long ones.
    {"PackedShortAtTheVeryEnd", {"STOUTRAND", "BEALLING", "HUNT"}, "xx stoutran hun hunt", 16, 4},
    {"PackedShortAmongLong", {"STOUTRAND", "BEALLING", "SUCI", "HUN"}, "stoutra bealin suc sucI", 19, 4},
    {"EmptyKeywordFlagsAll", {"X", ""}, "abc", 0, 1},
    {"NoKeywordFlagsNothing", {}, "abc", 3, 0},
    {"TooLongForAPiece", {std::string(255, 'X')}, std::string(300, 'x'), 300, 0},
};
// clang-format on

// Every routine that serves the row's keywords, on the text shifted by 0 to 40 bytes.
class Filter : public testing::TestWithParam<FilterCase> {};
TEST_P(Filter, FlagsAsListed)
{
    const FilterCase& c = GetParam();
    std::vector<std::string_view> views(c.keywords.begin(), c.keywords.end());
    for (const Routine routine : model::routines_for(c.keywords)) {
        KeywordFilter filter;
        ASSERT_TRUE(filter.build(views, routine));
        for (std::size_t shift = 0; shift <= 40; ++shift) {
            const std::string room = std::string(shift, '\0') + c.text;
            const char* begin = room.data() + shift;
            const auto got = filter.first_candidate(begin, begin + c.text.size()) - begin;
            const auto first = static_cast<std::ptrdiff_t>(c.at);
            const auto last =
                first + static_cast<std::ptrdiff_t>(std::max<std::size_t>(c.length, 1)) - 1;
            ASSERT_TRUE(got >= first && got <= last)
                << "routine " << static_cast<int>(routine) << " shift " << shift << ": " << got;
        }
    }
}
INSTANTIATE_TEST_SUITE_P(KeywordFilter, Filter, testing::ValuesIn(kFilterCases),
                         [](const auto& row) { return std::string(row.param.name); });

void expect_found_after_ruled_out_blocks(const std::vector<std::string>& keywords)
{
    const std::vector<std::string_view> views(keywords.begin(), keywords.end());
    const std::string words = "stout rand bealing chounde pliosteng hunder sucanct ";
    for (const Routine routine : model::routines_for(keywords)) {
        KeywordFilter filter;
        ASSERT_TRUE(filter.build(views, routine));
        for (std::string keyword : keywords) {
            for (std::size_t i = 1; i < keyword.size(); ++i) keyword[i] |= 0x20;
            for (std::size_t gap = 0; gap <= 600; gap += 1 + gap % 3) {
                const std::string text =
                    words + std::string(gap, '\0') + keyword + std::string(600 - gap, '\0');
                const auto bytes = std::make_unique<char[]>(text.size());
                std::copy(text.begin(), text.end(), bytes.get());
                const char* begin = bytes.get();
                const auto got = filter.first_candidate(begin, begin + text.size()) - begin;
                const auto at = static_cast<std::ptrdiff_t>(words.size() + gap);
                ASSERT_TRUE(got >= at && got < at + static_cast<std::ptrdiff_t>(keyword.size()))
                    << "routine " << static_cast<int>(routine) << " " << keyword << " gap " << gap
                    << ": " << got;
            }
        }
    }
}

// After a few words the runs of keyword bytes come thick and the routine takes the stretch.
// Bytes that no fingerprint starts with (NUL) then rule out whole blocks, which are passed
// four at a time, and a stretch too short for a block of 32 or 64 goes byte by byte.  A long
// or a short keyword at every place among them must be found.  Each text has an allocation of
// its own, so that a read outside the stretch is caught by the address sanitizer.
TEST(KeywordFilter, FingerprintsFindAKeywordAtEveryPlaceAfterRuledOutBlocks)
{
    // Nine long and nine short: more than 8 buckets' worth in each set; 16 of 6 letters that
    // share no letter at any place, one to a bucket of 16, with more than 15 values of bits 0
    // to 4 for AVX2's 16 classes; and bytes from 0x80 up, digits and punctuation, whose bits 0
    // to 4 are those of letters, in more values than the classes hold.
    std::vector<std::string> apart;
    for (int k = 0; k < 16; ++k) {
        std::string kw;
        for (int i = 0; i < 6; ++i) kw += static_cast<char>('A' + (k * (2 * i + 1) + i) % 26);
        apart.push_back(kw);
    }
    for (const std::vector<std::string>& keywords :
         {std::vector<std::string>{"CHINGMEWEAN", "PONDDIOT", "LOTNOSTHISL", "SHOUHIOSGEAT",
                                   "NOLLPLARSTO", "PLELLD", "TECKCHOUNMAN", "NEASWOPLIOND",
                                   "WIOLLMOSLI", "SUCI", "HOURT", "MINN", "NUNT", "STETV", "DESB",
                                   "MUTH", "HUNT", "VEWO"},
          apart,
          {"\xE4RGERLICH", "M\xFCLLER", "C++20", "A-B-C", "#PRAGMA", "~TILDE", "ZYXWVU", "QUJKPF",
           "12:30.5", "GOTO 10"}})
        expect_found_after_ruled_out_blocks(keywords);
}

// The automaton cuts a long stretch into parts a stride apart and looks for an end only after
// each block of 64 bytes: a keyword at any place, across a cut or a block's end, is the first
// found, before the same keyword a few bytes on, in the next part where the first crosses a cut.
// The filler keeps the automaton deep in the keywords' prefixes without completing one.
TEST(KeywordFilter, StreamedFindsTheFirstKeywordWhereverPartsAndBlocksAreCut)
{
    const std::vector<std::string_view> keywords = {"SUCI", "CHINGMEWEAN", "PLIOSTENG"};
    KeywordFilter filter;
    ASSERT_TRUE(filter.build(keywords, Routine::Streamed));
    for (const std::size_t size :
         {std::size_t{8 * 64 + 10}, std::size_t{8 * 80 + 10}, std::size_t{8 * 300 + 17}}) {
        std::string filler;
        while (filler.size() < size) filler += "suc chingmewea plioste ";
        filler.resize(size);
        for (const std::string_view keyword : {"sUci", "ChingmeweaN"}) {
            const std::size_t last = size - keyword.size();
            for (std::size_t at = 0; at <= last; ++at) {
                std::string text = filler;
                text.replace(std::min(last, at + keyword.size() + 5), keyword.size(), keyword);
                text.replace(at, keyword.size(), keyword);
                const auto bytes = std::make_unique<char[]>(text.size());
                std::copy(text.begin(), text.end(), bytes.get());
                const char* begin = bytes.get();
                const auto got = filter.first_candidate(begin, begin + text.size()) - begin;
                ASSERT_EQ(got, static_cast<std::ptrdiff_t>(at + keyword.size() - 1))
                    << size << " " << keyword << " at " << at;
            }
        }
    }
}

// Prose with a near miss of a keyword every 70 bytes or so: its bytes with bit 7 flipped, which
// have the keyword's bits 0 to 4 and so pass every table of the fingerprints, and then fail
// the compare.  The blocks that hold such a candidate are compared in batches, and the text
// holds more of them than a batch takes.
std::string prose_with_near_misses(const std::vector<std::string>& keywords, std::size_t size)
{
    std::string text;
    for (std::size_t k = 0; text.size() < size; ++k) {
        text += "stout rand bealing chounde pliosteng hunder ";
        for (const char c : keywords[k % keywords.size()])
            text += static_cast<char>(static_cast<unsigned char>(c) ^ 0x80);
        text += " sucanct ";
    }
    return text;
}

// A keyword at every place of such prose, with another right after it: the first is found,
// after any number of batches and at every border of one, not the second, which lies in
// the same batch.
TEST(KeywordFilter, FingerprintsFindTheFirstKeywordAmongNearMisses)
{
    const std::vector<std::string> keywords = {"CHINGMEWEAN",  "PONDDIOT", "LOTNOSTHISL",
                                               "SHOUHIOSGEAT", "PLELLD",   "SUCI",
                                               "HOURT",        "MUTH"};
    const std::vector<std::string_view> views(keywords.begin(), keywords.end());
    const std::string prose = prose_with_near_misses(keywords, 3000);
    for (const Routine routine : model::routines_for(keywords)) {
        KeywordFilter filter;
        ASSERT_TRUE(filter.build(views, routine));
        for (std::size_t k = 0; k < keywords.size(); ++k) {
            const std::string& keyword = keywords[k];
            for (std::size_t at = 0; at <= prose.size(); at += 11) {
                const std::string text = prose.substr(0, at) + " " + keyword + " " +
                                         keywords[(k + 1) % keywords.size()] + " " +
                                         prose.substr(at);
                const auto bytes = std::make_unique<char[]>(text.size());
                std::copy(text.begin(), text.end(), bytes.get());
                const char* begin = bytes.get();
                const auto got = filter.first_candidate(begin, begin + text.size()) - begin;
                const auto first = static_cast<std::ptrdiff_t>(at + 1);
                ASSERT_TRUE(got >= first &&
                            got < first + static_cast<std::ptrdiff_t>(keyword.size()))
                    << "routine " << static_cast<int>(routine) << " " << keyword << " at " << at
                    << ": " << got;
            }
        }
    }
}

// AVX2's kernel gives the classes of 64 blocks of 32 at a time into a buffer and goes on from
// the buffer's end; in prose without a candidate the chunks run long and the buffer is given
// anew about 2 KB into the stretch.  A long or a short keyword at every place around there, and
// at the end of stretches whose last blocks take the buffer to its end, with a set alone or
// beside the other, is found.
TEST(KeywordFilter, FingerprintsFindAKeywordAtEveryPlaceWhereTheClassesAreGivenAnew)
{
    std::string prose;
    while (prose.size() < 3000) prose += "stout rand bealing chounde pliosteng hunder sucanct ";
    const std::vector<std::string> longs = {"CHINGMEWEAN", "PONDDIOT", "LOTNOSTHISL", "PLELLD"};
    const std::vector<std::string> shorts = {"SUCI", "HOURT", "MUTH", "VEWO"};
    std::vector<std::string> both = longs;
    both.insert(both.end(), shorts.begin(), shorts.end());
    // Prose of `size` bytes with the keyword at `at`.
    const auto expect_found = [&](const KeywordFilter& filter, const std::string& keyword,
                                  std::size_t size, std::size_t at) {
        const std::string text =
            prose.substr(0, at) + keyword + prose.substr(at, size - at - keyword.size());
        const auto bytes = std::make_unique<char[]>(text.size());
        std::copy(text.begin(), text.end(), bytes.get());
        const char* begin = bytes.get();
        const auto got = filter.first_candidate(begin, begin + text.size()) - begin;
        const auto first = static_cast<std::ptrdiff_t>(at);
        return got >= first && got < first + static_cast<std::ptrdiff_t>(keyword.size());
    };
    for (const std::vector<std::string>& keywords : {longs, shorts, both}) {
        const std::vector<std::string_view> views(keywords.begin(), keywords.end());
        for (const Routine routine : model::routines_for(keywords)) {
            KeywordFilter filter;
            ASSERT_TRUE(filter.build(views, routine));
            for (const std::string& keyword : {keywords.front(), keywords.back()}) {
                for (std::size_t at = 1900; at < 2400; ++at)
                    ASSERT_TRUE(expect_found(filter, keyword, 2900, at))
                        << "routine " << static_cast<int>(routine) << " " << keyword << " at "
                        << at;
                for (std::size_t size = 2100; size < 2200; ++size)
                    for (std::size_t back = keyword.size(); back < 48; back += 5)
                        ASSERT_TRUE(expect_found(filter, keyword, size, size - back))
                            << "routine " << static_cast<int>(routine) << " " << keyword << " size "
                            << size << " at " << size - back;
            }
        }
    }
}

// The routine picked for a table: fingerprints where no rare byte covers the keywords, as
// with keywords made of the syllables of the text, the rare bytes where they do.
TEST(KeywordFilter, AutoPicksByTheTable)
{
    const auto picked = [](std::vector<std::string_view> keywords) {
        KeywordFilter filter;
        filter.build(keywords);
        return filter.routine();
    };
    const Routine vector_one = picked({"KEY"});
    EXPECT_TRUE(vector_one == Routine::OneVector || vector_one == Routine::OneScalar);
    EXPECT_EQ(picked({"ZORQ", "QUIZ"}), Routine::RareBytes);
    const Routine syllables = picked({"STOUTRAND", "BEALLING", "CHOUNDER", "PLIOSTENG"});
    const Routine fingerprints = dos::has_avx512() ? Routine::Packed64
                                 : dos::has_avx2() ? Routine::Packed
                                                   : Routine::Streamed;
    EXPECT_EQ(syllables, fingerprints);
    // One-letter keywords leave the fingerprints nothing to tell apart.
    EXPECT_EQ(picked({"E", "T", "A"}), Routine::Streamed);
}

// The build's cap on the vector set holds for every routine, so that a build for AVX2 alone or
// for scalar routines runs what such a processor would, here.
TEST(KeywordFilter, NoRoutineGoesWiderThanTheBuildAllows)
{
    const auto cap = static_cast<dos::Vectors>(ZORPF_VECTORS_CAP);
    EXPECT_LE(dos::vectors(), cap);
    KeywordFilter one, many;
    one.build(std::vector<std::string_view>{"KEY"});
    many.build(std::vector<std::string_view>{"STOUTRAND", "BEALLING", "CHOUNDER", "PLIOSTENG"});
    EXPECT_EQ(one.serves(Routine::OneVector), dos::vectors() >= dos::Vectors::Avx2);
    EXPECT_EQ(many.serves(Routine::Packed), dos::vectors() >= dos::Vectors::Avx2);
    EXPECT_EQ(many.serves(Routine::Packed64), dos::vectors() == dos::Vectors::Avx512);
    EXPECT_EQ(dos::bytes::vectors(), dos::vectors() >= dos::Vectors::Avx2);
    if (cap < dos::Vectors::Avx512) {
        EXPECT_FALSE(dos::has_avx512_vbmi2());
    }
}

// Random texts over a small alphabet, so that hits, overlaps and piece borders are common,
// with CR, NUL and 0x1A anywhere, lines past 254 and texts past the reader's block.
class RandomCase {
public:
    explicit RandomCase(unsigned seed) : rng_(seed) {}

    std::string text()
    {
        const std::size_t size = pick(10) < 8 ? pick(3000) : pick(200000);
        const std::string alphabet = pick(2) ? "abAB \n" : "abcABC\n\r \xe1";
        std::string s;
        const std::size_t line_max = pick(3) == 0 ? 600 : 80;
        std::size_t line = 0;
        while (s.size() < size) {
            char c = alphabet[pick(alphabet.size())];
            if (pick(1000) == 0) c = '\0';
            if (pick(20000) == 0) c = '\x1a';
            if (++line > line_max) c = '\n';
            if (c == '\n') line = 0;
            s += c;
        }
        constexpr std::size_t kBlock = dos::TextReader::kBlock;
        if (pick(4) == 0 && s.size() > kBlock) s[kBlock - pick(3)] = pick(2) ? '\x1a' : '\0';
        return s;
    }

    std::vector<std::string> keywords()
    {
        if (pick(12) == 0) return wide_keywords();
        std::vector<std::string> kws(pick(6) == 0 ? 50 : 1 + pick(5));
        for (auto& kw : kws) {
            const std::size_t len = pick(8) == 0 ? 250 + pick(10) : 1 + pick(pick(3) == 0 ? 12 : 4);
            for (std::size_t i = 0; i < len; ++i) kw += "ABCAB\xe1"[pick(pick(5) == 0 ? 6 : 3)];
            if (pick(10) == 0) kw += '\n';
            if (pick(20) == 0) kw.insert(kw.size() / 2, 1, pick(2) ? '\r' : ' ');
            if (pick(40) == 0) kw.clear();
        }
        if (pick(10) == 0) kws.push_back(kws.front());
        return kws;
    }

    // Up to 50 keywords of up to 24 bytes from a wide alphabet, so that the DFA's rows need
    // 32-bit entries; the text then comes from the same bytes.
    std::vector<std::string> wide_keywords()
    {
        std::vector<std::string> kws(40 + pick(11));
        for (auto& kw : kws)
            for (std::size_t i = 0, len = 12 + pick(13); i < len; ++i) kw += wide_byte();
        wide_ = true;
        return kws;
    }

    std::string wide_text(const std::vector<std::string>& keywords)
    {
        std::string s;
        while (s.size() < 20000) {
            if (pick(200) == 0) s += keywords[pick(keywords.size())];
            s += pick(30) == 0 ? '\n' : wide_byte();
        }
        return s;
    }

    bool wide() const { return wide_; }

    // Where the text starts in the reader's block: 0 to 40 bytes of a line before it.
    std::string shifted(const std::string& text)
    {
        const std::size_t shift = pick(41);
        return shift == 0 ? text : std::string(shift - 1, '.') + "\n" + text;
    }

    template <typename T>
    const T& one_of(const std::vector<T>& v)
    {
        return v[pick(v.size())];
    }

    std::size_t step() { return pick(3) == 0 ? 1 + pick(300) : SIZE_MAX; }

private:
    std::size_t pick(std::size_t n)
    {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }
    char wide_byte() { return static_cast<char>(pick(3) == 0 ? 'A' + pick(26) : 0x80 + pick(128)); }

    std::mt19937 rng_;
    bool wide_ = false;
};

// Each seed runs the routine Auto picks and one more of those that serve its keywords.
TEST(KeywordFilter, FilteredScanReportsExactlyWhatTheLiteralScanReports)
{
    for (unsigned seed = 1; seed <= 1500; ++seed) {
        RandomCase random(seed);
        std::string text = random.text();
        const std::vector<std::string> keywords = random.keywords();
        if (random.wide()) text = random.wide_text(keywords);
        text = random.shifted(text);
        const std::size_t step = random.step();
        const std::string literal = model::scan_literal(text, keywords);
        const auto routines = model::routines_for(keywords);
        for (const Routine routine : {Routine::Auto, random.one_of(routines)})
            ASSERT_EQ(model::scan_filtered(text, keywords, step, routine), literal)
                << "seed " << seed << " routine " << static_cast<int>(routine);
    }
}

// A line far longer than the block is passed over in bulk where nothing can match: hits inside
// a piece, across piece and block borders, behind a NUL or a CR, and a 0x1A after blocks that
// hold none of the three, must come out as the literal scan gives them.
TEST(KeywordFilter, LongLinesPassedOverInBulkShowEveryHit)
{
    const std::size_t at[] = {5,           253,   254 * 300 - 1,   254 * 300 + 7,
                              65536 - 254, 65535, 65536 + 254 * 3, 131072 - 1,
                              199990};
    for (std::size_t n = 0; n < std::size(at); ++n) {
        std::string text(200000, 'z');
        text.replace(at[n], 2, "ab");
        text.replace(at[(n + 3) % std::size(at)], 3, n % 2 ? "a\rb" : "a\0b");
        if (n % 3 == 0) text += "\nab\n";
        if (n % 4 == 1) text.insert(at[(n + 5) % std::size(at)], 1, '\x1a');
        for (const std::size_t step : {SIZE_MAX, std::size_t{1000}, std::size_t{77}})
            for (const auto& keywords :
                 {std::vector<std::string>{"AB"},
                  std::vector<std::string>{"AB", "QQ", "ZZZZZZZZZZZZZZZZZX"}})
                for (const Routine routine : model::routines_for(keywords))
                    EXPECT_EQ(model::scan_filtered(text, keywords, step, routine),
                              model::scan_literal(text, keywords))
                        << n << " " << step << " " << keywords.size() << " "
                        << static_cast<int>(routine);
    }
}

// Runs of NUL bytes are passed over by the reader, not searched: a run starting at every kind
// of place in a piece and ending anywhere, just before a piece start, on it or past it, with
// "ab" right behind it (a hit only where the run ends on a piece start), a little later, or
// in the next line, in lines and in a line longer than the block, at block borders, with the
// empty keyword too.
TEST(KeywordFilter, RunsOfNulHideOnlyWhatTheirPiecesHide)
{
    const std::vector<std::vector<std::string>> tables = {
        {"AB"}, {"AB", "QQ", "ZZZZZZZZZZZZZZZZZX"}, {"AB", ""}};
    const std::size_t starts[] = {0, 1, 62, 64, 130, 190, 253};
    const std::size_t lengths[] = {63, 64, 127, 128, 191, 253, 254, 255, 508, 700, 140000};
    const std::string tails[] = {"ab\nz\n", std::string(200, 'x') + "ab\nz\n", "\nab\n"};
    for (const std::size_t start : starts)
        for (const std::size_t length : lengths)
            for (const bool long_line : {false, true})
                for (const std::string& tail : tails) {
                    const std::size_t before = long_line ? 65536 * 2 - 254 * 3 : 254 * 2 + 17;
                    std::string text(before, 'z');
                    if (!long_line) text[before - 1 - 254] = '\n';
                    text += std::string(start, 'y');
                    text.append(length, '\0');
                    text += tail;
                    for (const auto& keywords : tables)
                        for (const Routine routine : model::routines_for(keywords))
                            for (const std::size_t step : {SIZE_MAX, std::size_t{4093}})
                                ASSERT_EQ(model::scan_filtered(text, keywords, step, routine,
                                                               step == SIZE_MAX ? kBest : kScalar),
                                          model::scan_literal(text, keywords))
                                    << start << " " << length << " " << long_line << " "
                                    << keywords.size() << " " << static_cast<int>(routine) << " "
                                    << step;
                }
}

// The random texts with runs of NUL bytes put in, searched for tables that mix lengths from 1
// to 24 bytes, with duplicates, prefixes of one another and the empty keyword.
TEST(KeywordFilter, FilteredScanWithRunsOfNulAndMixedTables)
{
    for (unsigned seed = 1; seed <= 400; ++seed) {
        RandomCase random(seed);
        std::mt19937 rng(seed);
        const auto pick = [&](std::size_t n) {
            return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
        };
        std::string text = random.text();
        for (std::size_t runs = 1 + pick(3); runs > 0; --runs)
            text.insert(pick(text.size() + 1), pick(2) ? 1 + pick(700) : 60 + pick(200), '\0');
        std::vector<std::string> keywords;
        for (std::size_t n = 1 + pick(50); keywords.size() < n;) {
            std::string kw;
            if (!keywords.empty() && pick(4) == 0) {
                kw = keywords[pick(keywords.size())];  // a duplicate, or a prefix of one
                kw.resize(pick(kw.size() + 1));
            } else {
                for (std::size_t i = 0, len = 1 + pick(24); i < len; ++i) kw += "ABCAB"[pick(5)];
            }
            if (!kw.empty() || pick(20) == 0) keywords.push_back(kw);
        }
        const std::size_t step = random.step();
        const std::string literal = model::scan_literal(text, keywords, step);
        for (const Routine routine : model::routines_for(keywords))
            ASSERT_EQ(model::scan_filtered(text, keywords, step, routine), literal)
                << "seed " << seed << " routine " << static_cast<int>(routine);
    }
}

// Binary data: random bytes, letters one time in five, with the keywords put in here and there
// (some with a CR inside, some cut short), and stretches of text among them, so that runs of
// keyword bytes are searched one by one and, where they come thick, by the routine.
TEST(KeywordFilter, FilteredScanOnBinaryData)
{
    for (unsigned seed = 1; seed <= 200; ++seed) {
        std::mt19937 rng(seed);
        const auto pick = [&](std::size_t n) {
            return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
        };
        std::vector<std::string> keywords(2 + pick(30));
        for (auto& kw : keywords)
            for (std::size_t i = 0, len = 3 + pick(pick(3) == 0 ? 20 : 5); i < len; ++i)
                kw += static_cast<char>('A' + pick(pick(2) ? 26 : 4));
        std::string text;
        for (std::size_t size = pick(2) ? 3000 + pick(3000) : 150000 + pick(100000);
             text.size() < size;) {
            if (pick(400) == 0) {
                std::string kw = keywords[pick(keywords.size())];
                if (pick(3) == 0) kw.insert(pick(kw.size()), 1, '\r');
                if (pick(3) == 0) kw.pop_back();
                text += pick(2) ? kw : std::string(kw.size(), 'b') + kw;
            } else if (pick(5000) == 0) {
                for (std::size_t i = 0; i < 300; ++i) text += "ab c"[pick(4)];
            } else {
                const auto c = static_cast<char>(pick(256));
                text += c == '\x1a' && pick(100) != 0 ? 'x' : c;
            }
        }
        const std::size_t step = pick(3) == 0 ? 1 + pick(5000) : SIZE_MAX;
        const std::string literal = model::scan_literal(text, keywords, step);
        for (const Routine routine : model::routines_for(keywords))
            ASSERT_EQ(model::scan_filtered(text, keywords, step, routine, kReaders[seed % 3]),
                      literal)
                << "seed " << seed << " routine " << static_cast<int>(routine);
    }
}

// A run of keyword bytes with a keyword in it, wherever it starts, in either case and with a
// CR inside, may match: the hash of the runs' first bytes must never rule it out, with 3 and
// 4 such bytes, and non-letters only equal to themselves.
TEST(KeywordFilter, RawRunsThatHoldAKeywordMayMatch)
{
    const std::vector<std::string> tables[] = {
        {"SUCI", "PONDDIOT", "HOURT", "CHINGMEWEAN"}, {"HUN", "STOUTRAND"}, {"Q@Z`", "ZORQ"}};
    for (const auto& keywords : tables) {
        const std::vector<std::string_view> views(keywords.begin(), keywords.end());
        for (const Routine routine : model::routines_for(keywords)) {
            KeywordFilter filter;
            ASSERT_TRUE(filter.build(views, routine));
            for (std::string kw : keywords) {
                for (std::size_t i = 0; i < kw.size(); i += 2)
                    kw[i] = static_cast<char>(std::tolower(kw[i]));
                for (std::size_t cr = 0; cr < kw.size(); ++cr)
                    for (std::size_t lead = 0; lead < 6; ++lead) {
                        const std::string with_cr =
                            cr == 0 ? kw : kw.substr(0, cr) + '\r' + kw.substr(cr);
                        const std::string run = std::string(lead, 'e') + with_cr + "ee";
                        EXPECT_TRUE(filter.raw_run_may_match(run.data(), run.data() + run.size()))
                            << run << " routine " << static_cast<int>(routine);
                    }
            }
        }
    }
}

// Binary data with a few hits far apart, so that the reader keeps only the lines that may hold
// one and drops the others uncleaned: hits with a CR inside, in a line longer than a piece,
// across a block border, in the last line without a line feed, after a 0x1A (in the same
// block too), and a read error in the middle.
TEST(KeywordFilter, BinaryLinesThatCannotMatchAreDroppedUncleaned)
{
    const std::vector<std::string> keywords = {"STOUTRAND", "QUIMBLE", "HUNTS"};
    const auto routines = model::routines_for(keywords);  // one to a seed, in turn
    for (unsigned seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(seed);
        const auto pick = [&](std::size_t n) {
            return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
        };
        std::string text(2 * dos::TextReader::kBlock + pick(20000), '\0');
        for (char& c : text) {
            c = static_cast<char>(pick(256));
            if (c == '\x1a') c = 'x';
        }
        if (pick(5) == 0) text[text.size() / 2 + pick(text.size() / 2)] = '\x1a';
        if (pick(4) == 0) {
            // A 0x1A in the first block, and a hit after it there or in the next, which the
            // text's end hides: the look for runs must stop at the 0x1A.
            const std::size_t sub = 64 + pick(dos::TextReader::kBlock - 64);
            text[sub] = '\x1a';
            text.replace(sub + 1 + pick(3000), 5, "HUNTS");
            // Now and then a hit in its line, just before it: the line is kept up to it.
            if (pick(2) == 0) text.replace(sub - 12, 12, "HUNTS.......");
        }
        for (std::size_t hits = 1 + pick(6); hits > 0; --hits) {
            std::string kw = keywords[pick(keywords.size())];
            if (pick(2) == 0) std::transform(kw.begin(), kw.end(), kw.begin(), ::tolower);
            if (pick(3) == 0) kw.insert(1 + pick(kw.size() - 1), 1, '\r');
            const std::size_t at = pick(4) == 0 ? dos::TextReader::kBlock - pick(kw.size() + 2)
                                                : pick(text.size() - kw.size());
            text.replace(at, kw.size(), kw);
        }
        if (pick(2) == 0) {
            // A hit that ends the last whole line of the first block, a few bytes before its
            // end, where the look for runs stops short.
            const std::size_t lf = dos::TextReader::kBlock - 1 - pick(50);
            for (std::size_t i = lf - 300; i < dos::TextReader::kBlock + 20; ++i)
                if (text[i] == '\n' || text[i] == '\x1a') text[i] = 'x';
            text.replace(lf - 6, 7, "HUNTS.\n");
        }
        if (pick(3) == 0) {
            // A run of keyword bytes longer than the filter looks into, a hit in its last
            // piece: its line is kept.
            const std::string line = "\n" + std::string(520 + pick(200), 'e') + "hunts\n";
            text.replace(pick(text.size() - line.size()), line.size(), line);
        }
        if (pick(3) == 0) text += "..hunts";  // the last line, without a line feed
        const std::size_t fail_after = pick(4) == 0 ? pick(text.size()) : SIZE_MAX;
        const Routine routine = routines[seed % routines.size()];
        for (const auto reader : kReaders)
            for (const std::size_t step : {SIZE_MAX, std::size_t{7777}}) {
                const auto scan = [&](bool filtered) {
                    std::vector<std::string_view> views(keywords.begin(), keywords.end());
                    KeywordFilter filter;
                    filter.build(views, routine);
                    MemorySource source(text, step, fail_after);
                    return model::line_loop(
                        keywords, model::reader_pieces(std::move(source), 254,
                                                       filtered ? &filter : nullptr, reader));
                };
                ASSERT_EQ(scan(true), scan(false)) << "seed " << seed << " step " << step
                                                   << " routine " << static_cast<int>(routine);
            }
    }
}

// The reader's look for runs must stop at a 0x1A that comes before a run in the same window
// of 64 bytes, and at one in a turn of four windows that holds no run: no line after it may
// come out.
TEST(KeywordFilter, TextEndsAtThe0x1AThatTheLookForRunsFinds)
{
    const std::vector<std::string> keywords = {"STOUTRAND", "QUIMBLE", "HUNTS"};
    const std::string pad(100, '.'), tail = std::string(200, '.') + "\n";
    const std::string texts[] = {
        pad + "\x1a\nhunts\n" + tail,
        pad + "\x1a" + pad + pad + tail + "hunts\n" + tail,
    };
    for (const std::string& text : texts)
        for (const Routine routine : model::routines_for(keywords))
            for (const auto reader : kReaders)
                EXPECT_EQ(model::scan_filtered(text, keywords, SIZE_MAX, routine, reader),
                          model::scan_literal(text, keywords))
                    << static_cast<int>(&text - texts) << " routine " << static_cast<int>(routine);
}

// A whole block without a line feed, CR or 0x1A that is not NUL bytes alone: a run of NUL in
// it must not hide the keyword behind it, with every routine of the reader.
TEST(KeywordFilter, ABlockOfLettersWithARunOfNulIsNotTakenForNulAlone)
{
    const std::vector<std::string> keywords = {"HUNTS", "STOUTRAND"};
    std::string text = std::string(5000, 'a') + std::string(300, '\0') + std::string(3000, 'a');
    text += "hunts";  // in a piece that begins behind the run
    text += std::string(2 * dos::TextReader::kBlock - text.size(), 'a') + "\n";
    for (const auto reader : kReaders)
        EXPECT_EQ(model::scan_filtered(text, keywords, SIZE_MAX, Routine::Auto, reader),
                  model::scan_literal(text, keywords))
            << static_cast<int>(reader);
}

TEST(KeywordFilter, CommandLineKeywordOfBlockSize)
{
    const std::string kw(1249, 'K');
    const std::string text = std::string(2000, 'k') + "\n";
    EXPECT_EQ(model::scan_filtered(text, {kw}), "");
    EXPECT_EQ(model::scan_filtered(text, {kw.substr(0, 254)}),
              model::scan_literal(text, {kw.substr(0, 254)}));
    EXPECT_NE(model::scan_literal(text, {kw.substr(0, 254)}), "");
}

TEST(TextFile, LiteralReaderMatchesThePlainModel)
{
    for (unsigned seed = 1; seed <= 300; ++seed) {
        RandomCase random(seed);
        const std::string text = random.text();
        ASSERT_EQ(model::reader_pieces(MemorySource(text, random.step())),
                  model::reference_pieces(text))
            << "seed " << seed;
    }
}

}  // namespace
