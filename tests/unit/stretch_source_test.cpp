// SPDX-License-Identifier: MIT
// A file read in stretches, a reader for each, gives the pieces of one reader of the whole.
#include "stretch_source.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyword_filter.h"
#include "memory_source.h"
#include "scan_model.h"

namespace {

constexpr std::size_t kBlock = dos::TextReader::kBlock;

// Short texts with every kind of line border, from a seed: CR LF, lone CRs and line feeds,
// empty lines, lines longer than a piece, runs of NUL, now and then a 0x1A, keywords.
std::string random_text(unsigned seed)
{
    std::mt19937 rng(seed);
    static const char* const kBits[] = {"key", "ab", "\r\n", "\n", "\r", "xyz ", "\n\n", "KEY\r\n"};
    std::string s;
    const std::size_t size = 50 + rng() % 1500;
    while (s.size() < size) {
        const auto r = rng() % 100;
        if (r < 3)
            s.append(300 + rng() % 700, 'q');  // longer than a piece
        else if (r < 6)
            s.append(1 + rng() % 400, '\0');
        else if (r == 6 && seed % 4 == 0)
            s += '\x1a';
        else
            s += kBits[rng() % std::size(kBits)];
    }
    if (rng() % 2) s += '\n';
    return s;
}

struct Reading {
    const char* name;
    std::size_t max_len;
    std::size_t step;
    bool filtered;
};

TEST(Stretches, ReadOneAfterAnotherAreOneReaderOfTheWhole)
{
    const std::vector<std::string> keywords = {"KEY", "AB"};
    const std::string_view words[] = {"KEY", "AB"};
    KeywordFilter filter;
    filter.build(words);
    const auto same = [&](std::vector<std::string> a, std::vector<std::string> b, bool filtered) {
        return filtered ? model::holding(a, keywords) == model::holding(b, keywords) : a == b;
    };
    const Reading readings[] = {
        {"every piece", 254, SIZE_MAX, false},
        {"flagged", 254, SIZE_MAX, true},
        {"flagged, pieces of 7, reads of 5", 7, 5, true},
    };
    for (unsigned seed = 1; seed <= 60; ++seed) {
        const std::string text = random_text(seed);
        for (const Reading& r : readings) {
            const dos::LineFilter* f = r.filtered ? &filter : nullptr;
            const auto want = model::reader_pieces(MemorySource(text, r.step), r.max_len, f);
            for (const std::size_t stretch : {1U, 2U, 3U, 5U, 16U, 100U, 253U, 254U, 255U, 999U}) {
                ASSERT_TRUE(same(model::stretch_pieces(text, stretch, r.max_len, f, r.step), want,
                                 r.filtered))
                    << "seed " << seed << ", " << r.name << ", stretches of " << stretch;
            }
            // A read error ends the text where one reader would meet it, whichever stretch.
            const std::size_t fail_after = text.size() * (seed % 5) / 5;
            const auto cut =
                model::reader_pieces(MemorySource(text, r.step, fail_after), r.max_len, f);
            for (const std::size_t stretch : {1U, 7U, 64U}) {
                ASSERT_TRUE(
                    same(model::stretch_pieces(text, stretch, r.max_len, f, r.step, fail_after),
                         cut, r.filtered))
                    << "seed " << seed << ", " << r.name << ", stretches of " << stretch
                    << ", reads fail from " << fail_after;
            }
        }
    }
}

// Stretches of whole blocks, as the read-ahead cuts a big file, with a border of each kind on
// a stretch's start: inside a CR LF, just before and just after a line feed, inside a run of
// NUL bytes, inside a line longer than two stretches, on a 0x1A.
TEST(Stretches, BordersOfEveryKindOnStretchesOfBlocks)
{
    const std::vector<std::string> keywords = {"KEY", "NEEDLE"};
    const std::string_view words[] = {"KEY", "NEEDLE"};
    KeywordFilter filter;
    filter.build(words);
    std::string base;
    while (base.size() < 12 * kBlock) base += "a line with a key in it\r\nand one without\r\n";
    const std::size_t s = 2 * kBlock;  // the stretch
    struct Border {
        const char* name;
        std::size_t at;
        std::string bytes;
    };
    const Border borders[] = {
        {"inside a CR LF", s - 1, "\r\n"},
        {"a line feed just before", s - 1, "\n"},
        {"a line feed just after", s, "\nkey\n"},
        {"a run of NUL bytes across", 2 * s - 300, std::string(700, '\0') + "key\n"},
        {"a line longer than two stretches", 3 * s - 10,
         std::string(2 * s + 50, 'n') + "needle" + std::string(300, 'n') + "\n"},
        {"a 0x1A on the start", 4 * s, "\x1a"},
        {"a 0x1A before the start's first line feed", 4 * s - 40, "key\x1a"},
    };
    for (const Border& b : borders) {
        std::string text = base;
        text.replace(b.at, b.bytes.size(), b.bytes);
        for (const bool filtered : {false, true}) {
            const dos::LineFilter* f = filtered ? &filter : nullptr;
            const auto want =
                model::holding(model::reader_pieces(MemorySource(text), 254, f), keywords);
            EXPECT_EQ(model::holding(model::stretch_pieces(text, s, 254, f), keywords), want)
                << b.name;
            EXPECT_EQ(model::holding(model::stretch_pieces(text, kBlock, 254, f, 4093), keywords),
                      want)
                << b.name;
        }
    }
}

// The reads a stretch's reader makes after the rest of its first block are those one reader
// of the whole file makes there: whole blocks, at the same offsets, up to its end.
TEST(Stretches, ReadsAfterTheFirstBlockAreTheWholeFilesBlocks)
{
    struct Offsets : dos::StretchSource {
        std::vector<std::uint64_t> seen;
        void before_read(std::uint64_t offset) override { seen.push_back(offset); }
    };
    std::string text;
    while (text.size() < 6 * kBlock) text += "ninety-nine bytes or so on every line of this text\n";
    for (const std::size_t begin : {std::size_t{0}, 2 * kBlock}) {
        MemorySource file(text);
        file.seek(begin);
        Offsets source;
        auto room = std::make_unique<char[]>(kBlock);
        source.start(&file, begin, begin + 2 * kBlock, begin == 0 ? nullptr : room.get());
        auto reader = std::make_unique<dos::TextReader>();
        reader->start(&source);
        char piece[255];
        std::size_t len = 0;
        while (reader->next_piece(piece, 254, &len)) {
        }
        const std::vector<std::uint64_t> want =
            begin == 0 ? std::vector<std::uint64_t>{0, kBlock, 2 * kBlock}
                       : std::vector<std::uint64_t>{3 * kBlock, 4 * kBlock};
        EXPECT_EQ(source.seen, want) << "from " << begin;
        EXPECT_TRUE(source.goes_on());
    }
}

// The reader cut at a stretch's end goes on into the next one with the rest of the block it was
// cut in only where the line start at the cut lies before that stretch's end: after a line
// longer than the next stretch, that stretch lies inside it, and the line that starts at the
// cut belongs to a later one, whose reader hands it out.
TEST(Stretches, GoingOnPastTheCutOnlyIntoAStretchTheCutLiesIn)
{
    const std::string text = "first\n" + std::string(3 * kBlock, 'x') + "\nlater\n";
    const struct {
        std::uint64_t next;
        bool goes_on;
    } cases[] = {{2 * kBlock, false}, {4 * kBlock, true}, {dos::StretchSource::kNoEnd, true}};
    for (const auto& c : cases) {
        MemorySource file(text);
        dos::StretchSource source;
        auto spare = std::make_unique<char[]>(kBlock);
        source.start(&file, 0, kBlock, nullptr);
        source.keep_cut_bytes_in(spare.get());
        auto reader = std::make_unique<dos::TextReader>();
        reader->start(&source);
        char piece[255];
        std::size_t len = 0;
        std::string read;
        while (reader->next_piece(piece, 254, &len)) read.append(piece, len);
        ASSERT_EQ(read, text.substr(0, text.size() - 6));
        ASSERT_TRUE(source.goes_on());
        ASSERT_EQ(source.go_on_past_cut(c.next), c.goes_on) << "next end " << c.next;
        if (!c.goes_on) continue;
        reader->start(&source);
        read.clear();
        while (reader->next_piece(piece, 254, &len)) read.append(piece, len);
        EXPECT_EQ(read, "later\n") << "next end " << c.next;
    }
}

}  // namespace
