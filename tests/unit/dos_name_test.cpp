// SPDX-License-Identifier: MIT
// 8.3 test, alias parts and the DOS wildcard match.
#include "dos_name.h"

#include <gtest/gtest.h>

namespace {

struct CleanCase {
    const char* name;
    std::string host;
    std::optional<std::string> dos;
};
void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }
// clang-format off
const CleanCase kCleanCases[] = {
    {"PlainUpper", "README.TXT", "README.TXT"},
    {"LowerIsUpperCased", "notes.txt", "NOTES.TXT"},
    {"NoExtension", "scantab", "SCANTAB"},
    {"EightAndThree", "abcdefgh.ijk", "ABCDEFGH.IJK"},
    {"BaseTooLong", "abcdefghi", std::nullopt},
    {"ExtTooLong", "a.html", std::nullopt},
    {"TwoDots", "a.b.c", std::nullopt},
    {"DotLast", "a.", std::nullopt},
    {"DotFirst", ".a", std::nullopt},
    {"Space", "a b", std::nullopt},
    {"Plus", "a+b.txt", std::nullopt},
    {"Punctuation", "!#$%&'()", "!#$%&'()"},
    {"MorePunctuation", "-@^_`{}~.x", "-@^_`{}~.X"},
    {"HighBytes", "\xe4\xff.\x80", "\xe4\xff.\x80"},
    {"ControlChar", "a\x01", std::nullopt},
    {"Empty", "", std::nullopt},
};
// clang-format on
class Clean83 : public testing::TestWithParam<CleanCase> {};
TEST_P(Clean83, IsAsListed) { EXPECT_EQ(dos::clean_83(GetParam().host), GetParam().dos); }
INSTANTIATE_TEST_SUITE_P(DosName, Clean83, testing::ValuesIn(kCleanCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct AliasCase {
    const char* name;
    std::string host;
    unsigned long n;
    std::optional<std::string> alias;
};
void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.name; }
// clang-format off
const AliasCase kAliasCases[] = {
    {"SpacesDropped", "my notes.txt", 1, "MYNOTE~1.TXT"},
    {"LastDotSplits", "archive.tar.gz", 1, "ARCHIV~1.GZ"},
    {"NoDot", "LongFileName", 1, "LONGFI~1"},
    {"IllegalBecomesUnderscore", "a+b.txt", 1, "A_B~1.TXT"},
    {"ExtensionCut", "page.html", 1, "PAGE~1.HTM"},
    {"TwoDigitsCutMore", "LongFileName", 10, "LONGF~10"},
    {"EmptyBase", " .txt", 1, "~1.TXT"},
    {"TrailingDot", "abc.", 2, "ABC~2"},
    {"ControlAndHighBytes", "\x01\xc3(x.t", 1, "_\xc3(X~1.T"},
    {"NumberTooLong", "x", 10000000, std::nullopt},
};
// clang-format on
class Alias : public testing::TestWithParam<AliasCase> {};
TEST_P(Alias, IsAsListed)
{
    EXPECT_EQ(dos::alias_name(dos::alias_parts(GetParam().host), GetParam().n), GetParam().alias);
}
INSTANTIATE_TEST_SUITE_P(DosName, Alias, testing::ValuesIn(kAliasCases),
                         [](const auto& row) { return std::string(row.param.name); });

struct WildcardCase {
    const char* name;
    const char* pattern;
    const char* dos_name;
    bool match;
};
void PrintTo(const WildcardCase& c, std::ostream* os) { *os << c.name; }
// clang-format off
const WildcardCase kWildcardCases[] = {
    {"StarDotStarWithExt", "*.*", "README.TXT", true},
    {"StarDotStarWithoutExt", "*.*", "SCANTAB", true},
    {"TxtMatchesTxt", "*.TXT", "NOTES.TXT", true},
    {"TxtIsCaseBlind", "*.txt", "NOTES.TXT", true},
    {"TxtNotTx", "*.TXT", "NOTES.TX", false},
    {"TxtNotNone", "*.TXT", "SCANTAB", false},
    {"StarAloneNoExt", "*", "SCANTAB", true},
    {"StarAloneNotWithExt", "*", "A.TXT", false},
    {"QuestionMatchesPadding", "A?.*", "A.TXT", true},
    {"QuestionNeedsPrefix", "A?.*", "B.TXT", false},
    {"StarMidPartIgnoresRest", "AB*X.*", "ABCD.TXT", true},
    {"ExactName", "SCANTAB", "SCANTAB", true},
    {"ExactNameOther", "SCANTAB", "SCANTAB.TXT", false},
};
// clang-format on
class Wildcard : public testing::TestWithParam<WildcardCase> {};
TEST_P(Wildcard, IsAsListed)
{
    EXPECT_EQ(dos::wildcard_match(GetParam().pattern, GetParam().dos_name), GetParam().match);
}
INSTANTIATE_TEST_SUITE_P(DosName, Wildcard, testing::ValuesIn(kWildcardCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
