// SPDX-License-Identifier: MIT
// The DOS programs' own routines, run here: the string routines held against the host's C
// library, the formatter against its printf, the text stream against the other hosts' text
// reader, and the command line split into words.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dos16/c_string.h"
#include "dos16/command_line.h"
#include "dos16/console.h"
#include "dos16/device_name.h"
#include "dos16/format.h"
#include "dos16/text_stream.h"
#include "memory_source.h"
#include "scan_model.h"

namespace {

namespace d16 = dos::dos16;

// ---- string routines ------------------------------------------------------------------------

// Each pair: a text and a pattern or set, among them the empty ones, bytes above 0x7F (which
// a signed compare gets wrong), overlapping starts and a needle longer than the text.
const std::pair<const char*, const char*> kTextPairs[] = {
    {"", ""},           {"abc", ""},          {"", "a"},         {"abc", "abc"},
    {"abc", "abd"},     {"ab", "abc"},        {"abc", "ab"},     {"\xe9t\xe9", "\xe9"},
    {"a\xff", "a\x01"}, {"aaab", "aab"},      {"xyzK", "BREAK"}, {"ALPHA BETA", " "},
    {"key", "keyword"}, {"ABABABC", "ABABC"}, {"lower", "LOW"},
};

int sign(int v) { return (v > 0) - (v < 0); }

TEST(Dos16String, AgreesWithTheHostsCLibrary)
{
    for (const auto& [text, other] : kTextPairs) {
        SCOPED_TRACE(std::string(text) + " / " + other);
        EXPECT_EQ(d16::length(text), std::strlen(text));
        EXPECT_EQ(sign(d16::compare(text, other)), sign(std::strcmp(text, other)));
        EXPECT_EQ(d16::find_any(text, other), std::strpbrk(text, other));
        EXPECT_EQ(d16::find_text(text, other), std::strstr(text, other));
        for (const int c : {0, int{'a'}, int{'K'}, int{' '}, 0xe9, int{'\xe9'}})
            EXPECT_EQ(d16::find_char(text, c), std::strchr(text, c)) << c;
        const std::size_t n = std::min(std::strlen(text), std::strlen(other)) + 1;
        EXPECT_EQ(sign(d16::compare_bytes(text, other, n)), sign(std::memcmp(text, other, n)));
        char copied[32];
        EXPECT_EQ(d16::copy(copied, text), copied);
        EXPECT_STREQ(copied, text);
    }
}

TEST(Dos16String, MovesOverlappingBytesBothWays)
{
    char up[] = "0123456789";
    d16::move_bytes(up + 2, up, 6);
    EXPECT_STREQ(up, "0101234589");
    char down[] = "0123456789";
    d16::move_bytes(down, down + 3, 7);
    EXPECT_STREQ(down, "3456789789");
    char filled[6] = "abcde";
    d16::fill_bytes(filled + 1, '\xf8', 3);
    EXPECT_STREQ(filled,
                 "a\xf8\xf8\xf8"
                 "e");
}

// ---- the formatter --------------------------------------------------------------------------

std::string formatted(const char* format, ...)
{
    std::string out;
    std::va_list args;
    va_start(args, format);
    const int n = d16::format({[](void* context, const char* text, std::size_t len) {
                                   static_cast<std::string*>(context)->append(text, len);
                               },
                               &out},
                              format, args);
    va_end(args);
    EXPECT_EQ(static_cast<std::size_t>(n), out.size());
    return out;
}

std::string hosts(const char* format, ...)
{
    char buf[512];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

TEST(Dos16Format, IsThePrintfOfTheHostForWhatTheToolPrints)
{
    const char* const names[] = {"", "A", "README.TXT", "MEETIN~1.TXT", "ABCDEFGHIJKLMNOP"};
    for (const char* name : names) {
        EXPECT_EQ(formatted("%13s --> ", name), hosts("%13s --> ", name));
        EXPECT_EQ(formatted("%-6s|%.3s|%s", name, name, name),
                  hosts("%-6s|%.3s|%s", name, name, name));
        EXPECT_EQ(formatted("Error Open Readfile: %s\n", name),
                  hosts("Error Open Readfile: %s\n", name));
    }
    for (const int n : {0, 1, 9, 10, 50, 99, 100, 32767, -1, -32768, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(formatted("%2d ", n), hosts("%2d ", n));
        EXPECT_EQ(formatted("[%d|%5d|%-5d|%05d|%i]", n, n, n, n, n),
                  hosts("[%d|%5d|%-5d|%05d|%i]", n, n, n, n, n));
        EXPECT_EQ(formatted("%u %x %X %*d", static_cast<unsigned>(n), static_cast<unsigned>(n),
                            static_cast<unsigned>(n), 7, n),
                  hosts("%u %x %X %*d", static_cast<unsigned>(n), static_cast<unsigned>(n),
                        static_cast<unsigned>(n), 7, n));
    }
    EXPECT_EQ(formatted("%c%c 100%%", 'o', '\xf8'), "o\xf8 100%");
}

TEST(Dos16Format, WritesAnUnknownConversionAsItStands)
{
    EXPECT_EQ(formatted("%q and %5"), "%q and %5");
    EXPECT_EQ(formatted("end %"), "end %");
}

// ---- the text stream ------------------------------------------------------------------------

// A file for the stream's reads: the bytes of a MemorySource, one handle at a time.
MemorySource* current_file = nullptr;
long read_current(int /*handle*/, char* dst, std::size_t n) { return current_file->read(dst, n); }

std::vector<std::string> stream_pieces(MemorySource source, std::size_t max_len = 254)
{
    current_file = &source;
    auto stream = std::make_unique<d16::TextStream>();
    stream->open(7, read_current);
    std::vector<std::string> pieces;
    std::string buf(max_len + 1, '\0');
    while (const std::size_t len = stream->next_piece(buf.data(), max_len + 1))
        pieces.emplace_back(buf.data(), len);
    current_file = nullptr;
    return pieces;
}

// Texts that meet every rule of the reader at once, at the borders of the stream's buffer
// (4096) as well as of the pieces (254): CR anywhere, 0x1A, NUL, long lines, no final LF.
std::string random_text(std::mt19937& rng)
{
    static const char kBytes[] = {'a', 'K', ' ', '\n', '\r', '\0', '\x1a', '\xf8'};
    static const int kWeights[] = {60, 5, 8, 6, 6, 2, 1, 2};
    std::discrete_distribution<int> pick(std::begin(kWeights), std::end(kWeights));
    const std::size_t sizes[] = {0, 1, 253, 254, 255, 4095, 4096, 4097, 9000};
    std::string text(sizes[rng() % std::size(sizes)] + rng() % 3, 'x');
    for (char& c : text) c = kBytes[pick(rng)];
    if (rng() % 4 == 0) text.erase(std::remove(text.begin(), text.end(), '\x1a'), text.end());
    return text;
}

TEST(Dos16TextStream, GivesThePiecesOfTheOtherHostsReader)
{
    std::mt19937 rng(31);
    for (int round = 0; round < 3000; ++round) {
        const std::string text = random_text(rng);
        const std::size_t step = std::vector<std::size_t>{1, 7, 254, 4096, SIZE_MAX}[rng() % 5];
        const std::size_t max_len = rng() % 8 == 0 ? 1 + rng() % 300 : 254;
        const std::size_t fail_after = rng() % 5 == 0 ? rng() % (text.size() + 1) : SIZE_MAX;
        ASSERT_EQ(stream_pieces(MemorySource(text, step, fail_after), max_len),
                  model::reader_pieces(MemorySource(text, step, fail_after), max_len))
            << "round " << round << ", step " << step << ", max " << max_len << ", fail after "
            << fail_after;
    }
}

TEST(Dos16TextStream, ReadErrorDropsThePieceItCutShort)
{
    EXPECT_EQ(stream_pieces(MemorySource("one\ntwo\nthree", SIZE_MAX, 6)),
              std::vector<std::string>{"one\n"});
    EXPECT_EQ(stream_pieces(MemorySource("one\ntwo\n", 2, 8)),
              (std::vector<std::string>{"one\n", "two\n"}));
}

TEST(Dos16TextStream, ReadsNothingBehindTheFirstSub)
{
    // The source fails behind the 0x1A: a stream that read on would lose the piece before it.
    EXPECT_EQ(stream_pieces(MemorySource("one\ntw\x1a"
                                         "o\n",
                                         3, 7)),
              (std::vector<std::string>{"one\n", "tw"}));
}

// ---- the console ---------------------------------------------------------------------------

// What the console wrote, write by write; the writes from fail_from on fail.
std::vector<std::string> writes;
std::size_t fail_from = SIZE_MAX;
bool record_write(const char* data, std::size_t n)
{
    writes.emplace_back(data, n);
    return writes.size() <= fail_from;
}
using TestConsole = d16::Console<record_write>;

std::unique_ptr<TestConsole> fresh_console(std::size_t failing_from = SIZE_MAX)
{
    writes.clear();
    fail_from = failing_from;
    return std::make_unique<TestConsole>();  // zero bits, as a static one starts
}

TEST(Dos16Console, WritesEachLineWhenWholeWithCrLf)
{
    auto con = fresh_console();
    EXPECT_TRUE(con->put("   A.TXT --> ", 13));
    EXPECT_TRUE(con->put(" 1 \n\nKEY", 8));
    EXPECT_EQ(writes, (std::vector<std::string>{"   A.TXT -->  1 \r\n", "\r\n"}));
    EXPECT_TRUE(con->flush());
    EXPECT_TRUE(con->flush());  // nothing left: no write
    EXPECT_EQ(writes, (std::vector<std::string>{"   A.TXT -->  1 \r\n", "\r\n", "KEY"}));
}

TEST(Dos16Console, LongTextGoesOutWholeInOrder)
{
    auto con = fresh_console();
    std::string text;
    for (int i = 0; i < 1500; ++i) text += static_cast<char>('a' + i % 26);
    text += "\n\xf8";
    EXPECT_TRUE(con->put(text.data(), text.size()));
    EXPECT_TRUE(con->flush());
    std::string joined;
    for (const std::string& w : writes) {
        EXPECT_LE(w.size(), 512U);
        joined += w;
    }
    EXPECT_EQ(joined, text.substr(0, 1500) + "\r\n\xf8");
}

TEST(Dos16Console, AFailedWriteIsTold)
{
    auto con = fresh_console(1);  // the second write fails, later ones would not
    EXPECT_TRUE(con->put("one\n", 4));
    EXPECT_FALSE(con->put("two\nthree\n", 10));
    EXPECT_FALSE(fresh_console(0)->put(std::string(600, 'x').data(), 600));
    auto last = fresh_console(0);
    EXPECT_TRUE(last->put("no line end", 11));
    EXPECT_FALSE(last->flush());  // the orderly end's write of the rest
}

// ---- the command line -----------------------------------------------------------------------

struct WordsCase {
    const char* name;
    std::string tail;  // as DOS keeps it at 81h, up to and with its CR
    std::vector<std::string> words;
};
void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
const WordsCase kWordsCases[] = {
    {"None", "\r", {}},
    {"OnlyBlanks", " \t \r", {}},
    {"One", " invoice\r", {"invoice"}},
    {"NoLeadingBlank", "a b\r", {"a", "b"}},
    {"QuotedFirst", "\"key\" b\r", {"key", "b"}},
    {"BlanksAndTabsSeparate", " a  b\tc \r", {"a", "b", "c"}},
    {"QuotedBlanksStay", " \"an error\" x\r", {"an error", "x"}},
    {"QuotesInsideAWord", " a\"b c\"d\r", {"ab cd"}},
    {"EmptyQuotesAreAnEmptyWord", " \"\" x\r", {"", "x"}},
    {"UnclosedQuoteRunsToTheEnd", " \"open to end \r", {"open to end "}},
    {"CrEndsTheLine", " a\rb c", {"a"}},
    {"HighBytesPass", " gr\x81n \xf8\r", {"gr\x81n", "\xf8"}},
    {"FullLine", " " + std::string(126, 'k'), {std::string(126, 'k')}},
};
// clang-format on
class Dos16Words : public testing::TestWithParam<WordsCase> {};
TEST_P(Dos16Words, AreAsListed)
{
    std::string text = GetParam().tail + '#';  // the room for the last terminator
    char* words[d16::kMaxWords + 1] = {};
    std::size_t count = 1;
    d16::split_words(text.data(), GetParam().tail.size(), words, &count, d16::kMaxWords);
    ASSERT_EQ(count, GetParam().words.size() + 1);
    for (std::size_t i = 1; i < count; ++i) EXPECT_EQ(words[i], GetParam().words[i - 1]) << i;
}
INSTANTIATE_TEST_SUITE_P(Unit, Dos16Words, testing::ValuesIn(kWordsCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Dos16WordsLimit, AFullLineOfOneLetterWordsFitsTheWordTable)
{
    std::string tail;
    for (int i = 0; i < 61; ++i) tail += " x";
    tail += "  \"\"\r";  // 126 characters and the CR, the most DOS carries: 62 words
    ASSERT_EQ(tail.size(), 127U);
    std::string text = tail + '#';
    char* words[d16::kMaxWords + 1] = {};
    std::size_t count = 1;
    d16::split_words(text.data(), tail.size(), words, &count, d16::kMaxWords);
    EXPECT_EQ(count, 63U);
    EXPECT_STREQ(words[61], "x");
    EXPECT_STREQ(words[62], "");
}

// ---- device names ---------------------------------------------------------------------------

TEST(Dos16DeviceName, TellsDosDevicesWhateverTheirExtension)
{
    for (const char* device : {"NUL", "nul.txt", "CON", "Con.C", "PRN", "AUX.DAT", "COM1", "com4.x",
                               "LPT1", "LPT3.TXT", "CLOCK$", "clock$.a"})
        EXPECT_TRUE(d16::is_device_name(device)) << device;
    for (const char* file : {"NULL", "NU.TXT", "CONFIG.SYS", "COM5", "COM", "LPT4.TXT", "SCANTAB",
                             "A.NUL", "CONSOLE", "", ".CON", "PRNX.TXT", "LONGERTHAN8"})
        EXPECT_FALSE(d16::is_device_name(file)) << file;
}

}  // namespace
