// SPDX-License-Identifier: MIT
// DOS text mode: CR dropped anywhere, 0x1A ends the text, pieces of at most 254 characters.
#include "text_file.h"
#include "bytes.h"

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_source.h"
#include "scan_model.h"

namespace {

using Pieces = std::vector<std::string>;

Pieces read_pieces(MemorySource source, std::size_t max_len = 254)
{
    return model::reader_pieces(std::move(source), max_len);
}

struct PieceCase {
    const char* name;
    std::string bytes;
    Pieces pieces;
};
void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }
const std::string k254(254, 'x');
// clang-format off
const PieceCase kPieceCases[] = {
    {"CrLfBecomesLf", "ab\r\ncd\r\n", {"ab\n", "cd\n"}},
    {"LoneCrIsDropped", "AB\rCD\n", {"ABCD\n"}},
    {"SubEndsTheText", "one\n\x1a" "two\n", {"one\n"}},
    {"SubCutsALine", "one\ntw\x1a" "o\n", {"one\n", "tw"}},
    {"NoFinalLf", "gamma", {"gamma"}},
    {"EmptyText", "", {}},
    {"OnlySub", "\x1a\n", {}},
    {"OnlyCrs", "\r\r\r", {}},
    {"EmptyLines", "\n\n", {"\n", "\n"}},
    {"NulStaysInPiece", std::string("a\0b\n", 4), {std::string("a\0b\n", 4)}},
    {"Exactly254ThenLfAlone", k254 + "\n", {k254, "\n"}},
    {"LongLineInPieces", std::string(600, 'y') + "\n",
     {std::string(254, 'y'), std::string(254, 'y'), std::string(92, 'y') + "\n"}},
    {"CrDoesNotCountTowardsLength", std::string(254, 'z') + "\r\n", {std::string(254, 'z'), "\n"}},
};
// clang-format on
class Pieces254 : public testing::TestWithParam<PieceCase> {};
TEST_P(Pieces254, AreAsListed)
{
    EXPECT_EQ(read_pieces(MemorySource(GetParam().bytes)), GetParam().pieces);
}
TEST_P(Pieces254, DoNotDependOnHowTheBytesArrive)
{
    for (const std::size_t step : {1U, 2U, 3U, 253U, 255U})
        EXPECT_EQ(read_pieces(MemorySource(GetParam().bytes, step)), GetParam().pieces) << step;
}
INSTANTIATE_TEST_SUITE_P(TextFile, Pieces254, testing::ValuesIn(kPieceCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Flags every line, so that the filtered path hands out every piece (a filter cannot tell it
// from one that flags each line for a match of its own).
class EveryLine : public dos::LineFilter {
public:
    const char* first_candidate(const char* begin, const char*) const override { return begin; }
};

// Every routine the reader can run, the scalar ones too, with the text 0 to 40 bytes into the
// reader's block (a line of that length before it), read whole and a byte at a time, piece by
// piece and through the filtered path.
TEST_P(Pieces254, AreAsListedWithEveryRoutineAtEveryShift)
{
    const EveryLine every_line;
    const dos::LineFilter* const filters[] = {nullptr, &every_line};
    for (const auto routines :
         {dos::bytes::Routines::Best, dos::bytes::Routines::Avx2, dos::bytes::Routines::Scalar})
        for (std::size_t shift = 0; shift <= 40; ++shift)
            for (const std::size_t step : {SIZE_MAX, std::size_t{1}})
                for (const dos::LineFilter* filter : filters) {
                    const std::string line = shift == 0 ? "" : std::string(shift - 1, '.') + "\n";
                    Pieces want = GetParam().pieces;
                    if (shift > 0) want.insert(want.begin(), line);
                    EXPECT_EQ(model::reader_pieces(MemorySource(line + GetParam().bytes, step), 254,
                                                   filter, routines),
                              want)
                        << static_cast<int>(routines) << " shift " << shift << " step " << step
                        << (filter ? " filtered" : "");
                }
}

TEST(TextFile, BlockBorderIsInvisible)
{
    // CRs, a line and a 0x1A around the border of the reader's blocks.
    const std::size_t border = dos::TextReader::kBlock;
    std::string bytes(border - 3, 'a');
    bytes += "\r\nb\rc";  // the block ends after "\r\nb"
    bytes += "d\n" + std::string(300, 'e') +
             "\x1a"
             "never";
    const Pieces got = read_pieces(MemorySource(bytes));
    std::string joined;
    for (const auto& p : got) {
        EXPECT_LE(p.size(), 254U);
        joined += p;
    }
    std::string want(border - 3, 'a');
    want += "\nbcd\n" + std::string(300, 'e');
    EXPECT_EQ(joined, want);
    EXPECT_EQ(got.back(), std::string(300 - 254, 'e'));
    EXPECT_EQ(got[got.size() - 3], "bcd\n");
}

std::string joined_text(MemorySource source)
{
    std::string joined;
    for (const auto& p : read_pieces(std::move(source))) joined += p;
    return joined;
}

// Where two long texts first differ (the shorter one's size if one begins the other), so
// that a failure names a place instead of printing both.
std::size_t first_difference(const std::string& a, const std::string& b)
{
    return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first -
                                    a.begin());
}

TEST(TextFile, CrsAreDroppedWhereverTheyStand)
{
    // From every other byte a CR to one in a few hundred, runs of them included, over more
    // than a block, and a 0x1A at a few places among them: the text comes out as it is
    // without them, up to the 0x1A, however it arrives and whichever routines read it.
    std::mt19937 rng(7);
    for (const unsigned one_in : {2U, 3U, 8U, 33U, 80U, 300U}) {
        std::string bytes;
        while (bytes.size() < dos::TextReader::kBlock + 5000) {
            const auto r = static_cast<unsigned>(rng() % one_in);
            bytes += r == 0 ? '\r' : r == 1 ? '\n' : static_cast<char>('a' + rng() % 26);
        }
        for (const std::size_t sub_at : {std::size_t{0}, std::size_t{5000}, std::size_t{5063},
                                         dos::TextReader::kBlock - 1, bytes.size()}) {
            std::string text = bytes;
            if (sub_at < text.size()) text[sub_at] = '\x1a';
            std::string want = text.substr(0, sub_at);
            std::erase(want, '\r');
            for (const auto routines : {dos::bytes::Routines::Best, dos::bytes::Routines::Avx2,
                                        dos::bytes::Routines::Scalar})
                for (const std::size_t step : {SIZE_MAX, std::size_t{4099}}) {
                    dos::bytes::force(routines);
                    const std::string got = joined_text(MemorySource(text, step));
                    dos::bytes::force(dos::bytes::Routines::Best);
                    EXPECT_TRUE(got == want)
                        << "a CR in " << one_in << ", 0x1A at " << sub_at << ", reads of " << step
                        << ", routines " << static_cast<int>(routines) << ": differs from byte "
                        << first_difference(got, want);
                }
        }
    }
}

// Bytes that are all NUL are passed over a few words or vectors at a time: a line feed, a CR or
// a 0x1A at any place among them, and beside them the bytes just outside what is looked for
// (0x09, 0x1E), come out as the plain reading gives them, whichever routines read, filtered
// or not.
TEST(TextFile, AByteAmongNulBytesIsSeenWhereverItStands)
{
    // As the empty keyword flags them: pieces that begin with a NUL byte too.
    class EveryPiece : public EveryLine {
    public:
        bool flags_every_piece() const override { return true; }
    };
    const EveryPiece every_piece;
    const dos::LineFilter* const filters[] = {nullptr, &every_piece};
    for (const char c : {'\n', '\r', '\x1a', '\x09', '\x1e'})
        for (std::size_t at = 0; at < 400; at += at < 140 ? 1 : 37) {
            const std::string text = std::string(at, '\0') + c + std::string(300, '\0') + "a\n";
            const Pieces want = model::reference_pieces(text);
            for (const auto routines : {dos::bytes::Routines::Best, dos::bytes::Routines::Avx2,
                                        dos::bytes::Routines::Scalar})
                for (const dos::LineFilter* filter : filters)
                    ASSERT_EQ(model::reader_pieces(MemorySource(text), 254, filter, routines), want)
                        << "byte " << int{c} << " at " << at << ", routines "
                        << static_cast<int>(routines) << (filter ? " filtered" : "");
        }
}

TEST(TextFile, ReadErrorEndsTheTextAndDropsTheCutPiece)
{
    // Pieces whole before the error come out; the one the error cut short does not.
    EXPECT_EQ(read_pieces(MemorySource("one\ntwo\nthr", SIZE_MAX, 11)), (Pieces{"one\n", "two\n"}));
    EXPECT_EQ(read_pieces(MemorySource("one\ntwo\n", SIZE_MAX, 8)), (Pieces{"one\n", "two\n"}));
    EXPECT_EQ(read_pieces(MemorySource(std::string(300, 'q'), SIZE_MAX, 260)),
              (Pieces{std::string(254, 'q')}));
    EXPECT_EQ(read_pieces(MemorySource("abc", SIZE_MAX, 0)), Pieces{});
}

TEST(TextFile, PieceLengthFollowsTheCaller)
{
    EXPECT_EQ(read_pieces(MemorySource("abcdefg\n"), 3), (Pieces{"abc", "def", "g\n"}));
    EXPECT_EQ(read_pieces(MemorySource("abc\n"), 1), (Pieces{"a", "b", "c", "\n"}));
}

}  // namespace
