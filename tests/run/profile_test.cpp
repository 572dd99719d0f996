// SPDX-License-Identifier: MIT
// The two build profiles: zorpf's banner ahead of every run, and which files each searches.
#include <gtest/gtest.h>

#include "cases.h"

namespace {

using run::Case;
using run::kMundavel;
using run::kZorpf;

TEST(Banner, RowsAreSixOfTheirLengthsWithALogoOfBlanksAndF8)
{
    run::Folder folder;
    const run::Result got = folder.run(kZorpf, {"key"});
    run::expect_run(got, kZorpf, "", 255);  // a search that finds nothing: the banner alone
    const std::size_t lengths[] = {47, 75, 22, 63, 73, 22};
    std::size_t at = 0;
    for (std::size_t length : lengths) {
        const std::size_t end = got.out.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(end - at, length);
        for (std::size_t i = at; i < at + 14; ++i)
            EXPECT_TRUE(got.out[i] == ' ' || got.out[i] == '\xf8') << i;
        at = end + 2;
    }
    EXPECT_EQ(at, got.out.size());
}

// Every zorpf run begins with the banner (added by expect_run); mundavel prints none.
// clang-format off
const Case kProfileCases[] = {
    {"ZorpfListing", kZorpf, {{"SCANTAB", "one\n"}}, {"check"}, "Keywords: \r\nONE", 100},
    {"ZorpfTableError", kZorpf, {}, {}, "Error Open Keyword-Table SCANTAB\r\n", 100},
    {"ZorpfReadError", kZorpf, {{"a", "x\n", 0444}}, {"key"}, "Error Open Readfile: A\r\n", 100},
    {"ZorpfReport", kZorpf, {{"a", "key\n"}}, {"key"}, "            A --> \r\nKEY\r\n", 255},
    {"MundavelListing", kMundavel, {{"SCANTAB", "one\n"}}, {"check"}, "Keywords: \r\nONE", 100},
    {"MundavelTableError", kMundavel, {}, {}, "Error Open Keyword-Table SCANTAB\r\n", 100},
    {"MundavelNothingFound", kMundavel, {{"a.txt", "x\n"}}, {"key"}, "", 255},
    // zorpf: every file but the table; mundavel: only names with the extension TXT.
    {"ZorpfSearchesEveryFileButTheTable", kZorpf,
     {{"SCANTAB", "key\n"}, {"plain", "key\n"}, {"notes.tx", "key\n"}, {"SCANTAB.TXT", "key\n"},
      {"long name here.txt", "key\n"}, {"x.txt", "key\n"}},
     {"key", "x"},
     " LONGNA~1.TXT --> \r\n     NOTES.TX --> \r\n        PLAIN --> \r\n  SCANTAB.TXT --> \r\n"
     "        X.TXT --> \r\n",
     255},
    {"MundavelSearchesOnlyTxt", kMundavel,
     {{"SCANTAB", "key\n"}, {"plain", "key\n"}, {"notes.tx", "key\n"}, {"SCANTAB.TXT", "key\n"},
      {"long name here.txt", "key\n"}, {"x.txt", "key\n"}},
     {"key", "x"}, " LONGNA~1.TXT --> \r\n  SCANTAB.TXT --> \r\n        X.TXT --> \r\n", 255},
    // The table holds its own keywords, yet zorpf never reports it.
    {"ZorpfPassesOverTheTableInANumberReport", kZorpf,
     {{"SCANTAB", "key\nother\n"}, {"b", "other\n"}}, {}, "            B -->  2 \r\n", 255},
};
// clang-format on
class Profiles : public testing::TestWithParam<Case> {};
TEST_P(Profiles, AreExact) { run::check_case(GetParam()); }
RUN_TABLE(Profiles, kProfileCases);

}  // namespace
