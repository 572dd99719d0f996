// SPDX-License-Identifier: MIT
// The keyword filter: flags every line with a keyword, and the filtered scan reports exactly
// what the literal scan reports.
#include "keyword_filter.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan_model.h"

namespace {

struct FilterCase {
    const char* name;
    std::vector<std::string> keywords;
    std::string text;
    std::size_t at;  // first_candidate's offset; text.size() when nothing is flagged
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }
const std::string kLong(5000, 'x');
// clang-format off
const FilterCase kFilterCases[] = {
    {"OneLetterFolds", {"KEY"}, "a key", 2},
    {"OneAtTheVeryEnd", {"KEY"}, std::string(100, '.') + "kEy", 100},
    {"OneNonLetterIsExact", {"@B"}, "`b `B @b", 6},
    {"OneNotThere", {"KEY"}, "kez keY", 4},
    {"OneHighByteExact", {"\xe4X"}, "\xc4x \xe4x", 3},
    {"OneEndingInLineFeed", {"AB\n"}, "ab ab\n", 3},
    {"OneNeverAfterInnerLineFeed", {"A\nB"}, "a\nb a\nb", 7},
    {"OneWithCrNeverMatches", {"A\rB"}, "a\rb", 3},
    {"ManyEarliestEnd", {"BCD", "XY", "C"}, "aaxbcd", 4},
    {"ManyThroughFailureLink", {"ABAC", "BAB"}, "xabab", 4},
    {"ManyFoldOnlyAToZ", {"\xc4\xc4", "Z@"}, "\xe4\xe4 z` z@", 7},
    {"ManyAcrossStreams", {"NEEDLE", "PIN"}, kLong + "\n" + kLong + "\n" + kLong + "\nneedle\n",
     3 * 5001 + 5},
    {"ManyNone", {"NEEDLE", "PIN"}, kLong + "\n" + kLong + "\n", 2 * 5001},
    {"CoverFindsARareByte", {"ZORQ", "ZAP", "QUIZ"}, std::string(3000, 'o') + "quiz", 3003},
    // Four rare bytes cannot cover five keywords: the last one must still be found.
    {"CoverMustHoldEveryKeyword", {"Q", "Z", "J", "X", "K"}, std::string(3000, 'o') + "k", 3000},
    // A text thick with the cover byte hands over to the streamed DFA, which must still find
    // a match that began before the hand-over.
    {"CoverHandsOverOnThickCandidates", {"XQZ", "QZZ"}, std::string(5000, 'q') + "xqz", 5002},
    // The hand-over comes after the first 32 bytes, inside "zzzzq": the DFA must start back.
    {"CoverHandOverStartsBack", {"ZZZZQ", "QJQJ"}, std::string(29, 'q') + "zzzzq" + std::string(100, '.'), 33},
    {"CoverHandsOverWithALongKeyword", {"QXXXXXXXXXXXXXXXXXXXXXXZ", "QZZ"},
     std::string(4000, 'q') + std::string(22, 'x') + "z" + std::string(100, 'q'), 4022},
    {"EmptyKeywordFlagsAll", {"X", ""}, "abc", 0},
    {"NoKeywordFlagsNothing", {}, "abc", 3},
    {"TooLongForAPiece", {std::string(255, 'X')}, std::string(300, 'x'), 300},
};
// clang-format on
class Filter : public testing::TestWithParam<FilterCase> {};
TEST_P(Filter, FlagsAsListed)
{
    const FilterCase& c = GetParam();
    std::vector<std::string_view> views(c.keywords.begin(), c.keywords.end());
    KeywordFilter filter;
    filter.build(views);
    const char* begin = c.text.data();
    EXPECT_EQ(filter.first_candidate(begin, begin + c.text.size()) - begin,
              static_cast<std::ptrdiff_t>(c.at));
}
INSTANTIATE_TEST_SUITE_P(KeywordFilter, Filter, testing::ValuesIn(kFilterCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Random texts over a small alphabet, so that hits, overlaps and piece borders are common,
// with CR, NUL and 0x1A anywhere, lines past 254 and texts past the 64 KiB block.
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
        if (pick(4) == 0 && s.size() > 65536) s[65536 - pick(3)] = pick(2) ? '\x1a' : '\0';
        return s;
    }

    std::vector<std::string> keywords()
    {
        std::vector<std::string> kws(pick(6) == 0 ? 50 : 1 + pick(5));
        for (auto& kw : kws) {
            const std::size_t len = pick(8) == 0 ? 250 + pick(10) : 1 + pick(4);
            for (std::size_t i = 0; i < len; ++i) kw += "ABCAB\xe1"[pick(pick(5) == 0 ? 6 : 3)];
            if (pick(10) == 0) kw += '\n';
            if (pick(20) == 0) kw.insert(kw.size() / 2, 1, pick(2) ? '\r' : ' ');
            if (pick(40) == 0) kw.clear();
        }
        if (pick(10) == 0) kws.push_back(kws.front());
        return kws;
    }

    std::size_t step() { return pick(3) == 0 ? 1 + pick(300) : SIZE_MAX; }

private:
    std::size_t pick(std::size_t n)
    {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }
    std::mt19937 rng_;
};

TEST(KeywordFilter, FilteredScanReportsExactlyWhatTheLiteralScanReports)
{
    for (unsigned seed = 1; seed <= 1500; ++seed) {
        RandomCase random(seed);
        const std::string text = random.text();
        const std::vector<std::string> keywords = random.keywords();
        const std::size_t step = random.step();
        ASSERT_EQ(model::scan_filtered(text, keywords, step), model::scan_literal(text, keywords))
            << "seed " << seed;
    }
}

// A line far longer than the block is passed over in bulk where nothing can match: hits inside
// a piece, across piece and block borders, behind a NUL or a CR, must come out as the literal
// scan gives them.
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
        for (const std::size_t step : {SIZE_MAX, std::size_t{1000}, std::size_t{77}})
            for (const auto& keywords :
                 {std::vector<std::string>{"AB"},
                  std::vector<std::string>{"AB", "QQ", "ZZZZZZZZZZZZZZZZZX"}})
                EXPECT_EQ(model::scan_filtered(text, keywords, step),
                          model::scan_literal(text, keywords))
                    << n << " " << step << " " << keywords.size();
    }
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
