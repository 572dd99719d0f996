// SPDX-License-Identifier: MIT
// Rows at DOS's limits that any DOS volume holds (8.3 names only), so that the same expected
// bytes hold for the Linux and Windows programs and for the DOS programs in DOSBox: files past
// 64 KiB and 16 MiB, hundreds of files, a full table of the longest keywords, the longest
// keyword a DOS command line carries, an empty folder, read-only files.
#include <gtest/gtest.h>

#include "cases.h"

namespace {

using run::Case;
using run::File;
using run::kMundavel;
using run::kZorpf;

std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

// Lines of 64 bytes holding no keyword of these rows.
std::string filler(int count)
{
    std::string line = "some text of a line, nothing to find in it, just words";
    line.resize(63, '.');
    std::string s;
    for (int i = 0; i < count; ++i) s += line + "\n";
    return s;
}

// 65,472 bytes of filler, then a line whose keyword straddles 64 KiB (bytes 65,535 to 65,537).
const std::string kAcross64K = std::string(63, 'z') + "key" + std::string(30, 'z') + "\n";
const std::string kPast64K = filler(1023) + kAcross64K + filler(1500) + "the key at the end\n";

// F001.TXT, G001... up to count; every 25th F file holds the keyword. With read_only, that F
// file cannot be opened.
std::vector<File> numbered(int count, int read_only = 0)
{
    std::vector<File> files;
    for (int i = 1; i <= count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%03d.TXT", i);
        files.push_back({name, i % 25 == 0 ? "a key here\n" : "nothing\n",
                         static_cast<mode_t>(i == read_only ? 0444 : 0644)});
        std::snprintf(name, sizeof name, "G%03d", i);
        files.push_back({name, "key\n"});
    }
    return files;
}

// What a report prints for each numbered F file with the keyword, up to last.
std::string hits(int last, const std::string& after_name)
{
    std::string s;
    for (int i = 25; i <= last; i += 25) {
        char line[32];
        std::snprintf(line, sizeof line, "     F%03d.TXT --> ", i);
        s += line + after_name;
    }
    return s;
}

// Keyword i of 50, each of the 24 characters a table entry takes.
std::string keyword24(int i)
{
    char k[32];
    std::snprintf(k, sizeof k, "kw%02dabcdefghijklmnopqrst", i);
    return k;
}

std::string table_of_51()
{
    std::string s;
    for (int i = 1; i <= 51; ++i) s += keyword24(i) + "\n";
    return s;
}

std::string listing_of_50()
{
    std::string s = "Keywords: \r\n";
    for (int i = 1; i <= 50; ++i) s += (i > 1 ? ", " : "") + upper(keyword24(i));
    return s;
}

// The longest keyword a DOS command line carries: 126 characters after the program's name,
// the blank before the keyword among them.
std::string longest_keyword()
{
    std::string k;
    for (int i = 0; i < 125; ++i) k += static_cast<char>('a' + i % 26);
    return k;
}

constexpr std::uintmax_t k17MiB = std::uintmax_t{17} << 20;

// clang-format off
const Case kDos[] = {
    {"TextPastSixtyFourKiB", kMundavel, {{"big.txt", kPast64K}}, {"key"},
     "      BIG.TXT --> \r\n" + upper(kAcross64K.substr(0, kAcross64K.size() - 1)) +
         "\r\nTHE KEY AT THE END\r\n",
     255},
    // NUL bytes up to past 16 MiB, the keyword after them, or none: each file read to its end.
    {"FilesPastSixteenMiB", kMundavel,
     {{"a.txt", "\nthe key\n", 0644, k17MiB}, {"b.txt", "\nno hit\n", 0644, k17MiB},
      {"c.txt", "key\n"}},
     {"key"}, "        A.TXT --> \r\nTHE KEY\r\n        C.TXT --> \r\nKEY\r\n", 255},
    {"HundredsOfFiles", kMundavel, [] {
         auto files = numbered(300);
         files.push_back({"SCANTAB", "key\n"});
         return files;
     }(),
     {}, hits(300, " 1 \r\n"), 255},
    {"ReadOnlyFileMidWalk", kZorpf, numbered(200, 120), {"key", "x"},
     "     F025.TXT --> \r\n     F050.TXT --> \r\n     F075.TXT --> \r\n     F100.TXT --> \r\n"
     "Error Open Readfile: F120.TXT\r\n",
     100},
    {"FiftyKeywordsOf24Listed", kZorpf, {{"SCANTAB", table_of_51()}}, {"check"}, listing_of_50(),
     100},
    // Keyword 1 and 50 in one line, 25 beside the 51st line (no keyword), 50 cut short.
    {"FiftyKeywordsOf24Searched", kMundavel,
     {{"SCANTAB", table_of_51()},
      {"a.txt", keyword24(50) + " and " + keyword24(1) + "\n"},
      {"b.txt", keyword24(51) + " " + keyword24(25) + "\n"},
      {"c.txt", keyword24(50).substr(0, 23) + "\n"}},
     {}, "        A.TXT -->  1 50 \r\n        B.TXT --> 25 \r\n", 255},
    {"LongestKeywordOfTheCommandLine", kMundavel,
     {{"a.txt", "x " + longest_keyword() + " y\n"},
      {"b.txt", longest_keyword().substr(0, 124) + "\n"}},
     {longest_keyword()}, "        A.TXT --> \r\nX " + upper(longest_keyword()) + " Y\r\n", 255},
    {"EmptyFolder", kZorpf, {}, {"key"}, "", 255},
    {"ReadOnlyTableForCheck", kZorpf, {{"SCANTAB", "key\n", 0444}}, {"check"},
     "Error Open Keyword-Table SCANTAB\r\n", 100},
    // The order is that of the DOS names' bytes: '-' before '.', '_' and '~' after the letters.
    {"NamesOfEveryKindInOrder", kZorpf,
     {{"zeta", "key\n"}, {"_x", "key\n"}, {"0abc", "key\n"}, {"~q", "key\n"}, {"a.txt", "key\n"},
      {"a-b", "key\n"}, {"b!", "key\n"}, {"#1", "key\n"}, {"x.t{}", "key\n"}},
     {"key", "x"},
     "           #1 --> \r\n         0ABC --> \r\n          A-B --> \r\n        A.TXT --> \r\n"
     "           B! --> \r\n        X.T{} --> \r\n         ZETA --> \r\n           _X --> \r\n"
     "           ~Q --> \r\n",
     255},
    // The profiles' rows with 8.3 names alone: zorpf searches every file but the table,
    // mundavel only the extension TXT.
    {"ZorpfSearchesEveryShortNameButTheTable", kZorpf,
     {{"SCANTAB", "key\n"}, {"plain", "key\n"}, {"notes.tx", "key\n"}, {"SCANTAB.TXT", "key\n"},
      {"x.txt", "key\n"}},
     {},
     "     NOTES.TX -->  1 \r\n        PLAIN -->  1 \r\n  SCANTAB.TXT -->  1 \r\n"
     "        X.TXT -->  1 \r\n",
     255},
    {"MundavelSearchesOnlyShortNamesOfTxt", kMundavel,
     {{"SCANTAB", "key\n"}, {"plain", "key\n"}, {"notes.tx", "key\n"}, {"SCANTAB.TXT", "key\n"},
      {"x.txt", "key\n"}},
     {}, "  SCANTAB.TXT -->  1 \r\n        X.TXT -->  1 \r\n", 255},
};
// clang-format on

class Dos : public testing::TestWithParam<Case> {};
TEST_P(Dos, IsExact) { run::check_case(GetParam()); }
RUN_TABLE(Dos, kDos);

}  // namespace
