// SPDX-License-Identifier: MIT
// End-to-end: each program run in a fresh folder; whole stdout, empty stderr and the exit
// status compared exactly, and no file of the folder changed by the run.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cases.h"

namespace {

namespace fs = std::filesystem;
using run::Case;
using run::check_case;
using run::expect_run;
using run::File;
using run::kBanner;
using run::kMundavel;
using run::kZorpf;
using namespace std::string_literals;

std::string lines(const std::string& prefix, int from, int to)
{
    std::string s;
    for (int i = from; i <= to; ++i) s += prefix + std::to_string(i) + "\n";
    return s;
}

std::string listing(const std::string& prefix, int from, int to)
{
    std::string s = "Keywords: \r\n";
    for (int i = from; i <= to; ++i) s += (i > from ? ", " : "") + prefix + std::to_string(i);
    return s;
}

// ---- run control: modes, CHECK, keyword source, errors --------------------------------------

// clang-format off
const Case kRunControl[] = {
    // No argument: keywords from SCANTAB, numbers on the name's line; the hit count reaches 3
    // in line 5, so line 6 is read and dropped.
    {"NumberReport", kMundavel,
     {{"SCANTAB", "alpha\r\nbeta\ngamma\n"},
      {"readme.txt", "Alpha and gamma here\nx\ny\nz\nmore gamma\nbeta\n"}},
     {}, "   README.TXT -->  1  3  3 \r\n", 255},
    // One argument: line report, the matching pieces upper-cased.
    {"LineReport", kMundavel, {{"log.txt", "an error here\nError again\nno\n"}}, {"error"},
     "      LOG.TXT --> \r\nAN ERROR HERE\r\nERROR AGAIN\r\n", 255},
    // Two or more arguments: the name alone; the second word is never read.
    {"NameReport", kZorpf, {{"notes", "a key\nkey\n"}}, {"key", "ignored"},
     "        NOTES --> \r\n", 255},
    {"CheckAsSecondWordIsIgnored", kMundavel, {{"a.txt", "key\n"}, {"SCANTAB", "key\n"}},
     {"key", "CHECK"}, "        A.TXT --> \r\n", 255},
    {"CheckInAnyCase", kMundavel, {{"SCANTAB", "one\ntwo\n"}, {"a.txt", "one\n"}}, {"cHeCk"},
     "Keywords: \r\nONE, TWO", 100},
    {"CheckWithFurtherWords", kMundavel, {{"SCANTAB", "one\n"}}, {"check", "x", "y"},
     "Keywords: \r\nONE", 100},
    {"CheckPrefixIsAKeyword", kMundavel, {{"SCANTAB", "one\n"}, {"a.txt", "checks\ncheck\n"}},
     {"checks"}, "        A.TXT --> \r\nCHECKS\r\n", 255},
    {"NoTableFile", kMundavel, {{"a.txt", "x\n"}}, {}, "Error Open Keyword-Table SCANTAB\r\n", 100},
    {"NoTableFileForCheck", kZorpf, {}, {"check"}, "Error Open Keyword-Table SCANTAB\r\n", 100},
    {"ReadOnlyTableFile", kMundavel, {{"SCANTAB", "one\n", 0444}, {"a.txt", "one\n"}}, {},
     "Error Open Keyword-Table SCANTAB\r\n", 100},
    {"TableFoundWhateverItsCase", kMundavel, {{"ScanTab", "one\n"}}, {"CHECK"},
     "Keywords: \r\nONE", 100},
    // An empty argument is an empty keyword: every piece hits, so at most three print.
    {"EmptyArgument", kMundavel, {{"a.txt", "one\n\ntwo\nthree\n"}, {"b.txt", ""}}, {""},
     "        A.TXT --> \r\nONE\r\n\r\nTWO\r\n", 255},
    {"QuotedKeywordWithBlanks", kMundavel, {{"a.txt", "an error here\nerror\n"}}, {"an error"},
     "        A.TXT --> \r\nAN ERROR HERE\r\n", 255},
    {"LongArgumentSearchedWhole", kMundavel,
     {{"a.txt", "x abcdefghijklmnopqrstuvwxyz0123456789abcd y\n"},
      {"b.txt", "abcdefghijklmnopqrstuvwx\n"}},
     {"abcdefghijklmnopqrstuvwxyz0123456789abcd"},
     "        A.TXT --> \r\nX ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCD Y\r\n", 255},
    {"ArgumentLongerThanTheTable", kMundavel, {{"a.txt", std::string(3000, 'k') + "\n"}},
     {std::string(3000, 'k')}, "", 255},
    {"AccentedLetterStaysAsTyped", kMundavel, {{"a.txt", "caf\xe9\n"}, {"b.txt", "CAF\xc9\n"}},
     {"caf\xe9"}, "        A.TXT --> \r\nCAF\xe9\r\n", 255, "an argument that is no UTF-8"},
    {"NothingMatchesThePattern", kMundavel, {{"SCANTAB", "one\n"}, {"readme", "one\n"}}, {}, "",
     255},
    // The open error ends the run at once, after what was reported before it.
    {"ReadOnlyFileStopsTheRun", kMundavel,
     {{"a.txt", "key\n"}, {"b.txt", "key\n", 0444}, {"c.txt", "key\n"}}, {"key"},
     "        A.TXT --> \r\nKEY\r\nError Open Readfile: B.TXT\r\n", 100},
};
// clang-format on

// ---- the keyword table file ----------------------------------------------------------------

// clang-format off
const Case kTable[] = {
    {"LineRules", kMundavel,
     {{"SCANTAB", "alpha\r\nalpha beta\nalpha BREAK\nGamma\nbreak\n\n  BREAK\n\tx\n"
                  "xy\0z\n\0abc\nlast"s}},
     {"check"}, "Keywords: \r\nALPHA, ALPHA, ALPHA, GAMMA, BREAK, , , \tX, X, , LAS", 100},
    {"CapitalAStops", kMundavel, {{"SCANTAB", "one\nAlpha\ntwo\n"}}, {"check"},
     "Keywords: \r\nONE", 100},
    {"CapitalKStops", kMundavel, {{"SCANTAB", "one\nxyzK\ntwo\n"}}, {"check"},
     "Keywords: \r\nONE", 100},
    {"StopLineFirst", kMundavel, {{"SCANTAB", "BREAK\none\n"}}, {"check"}, "Keywords: \r\n", 100},
    {"EmptyFile", kMundavel, {{"SCANTAB", ""}}, {"check"}, "Keywords: \r\n", 100},
    {"SubEndsTheTable", kMundavel, {{"SCANTAB", "one\n\x1atwo\n"}}, {"check"},
     "Keywords: \r\nONE", 100},
    {"SubCutsALastLine", kMundavel, {{"SCANTAB", "one\ntw\x1a\n"}}, {"check"},
     "Keywords: \r\nONE, T", 100},
    {"LongLineReadInPieces", kMundavel,
     {{"SCANTAB", "short " + std::string(248, 'x') + "tail word\n"}}, {"check"},
     "Keywords: \r\nSHORT, TAIL", 100},
    {"KeywordKeepsItsFirst24", kMundavel, {{"SCANTAB", "abcdefghijklmnopqrstuvwxyz0123\n"}},
     {"check"}, "Keywords: \r\nABCDEFGHIJKLMNOPQRSTUVWX", 100},
    {"AtMostFifty", kMundavel, {{"SCANTAB", lines("k", 1, 55)}}, {"check"}, listing("K", 1, 50),
     100},
    {"FiftyThenStop", kMundavel, {{"SCANTAB", lines("k", 1, 50) + "STOP\n"}}, {"check"},
     listing("K", 1, 50), 100},
    {"DuplicatesKeepTheirNumbers", kMundavel, {{"SCANTAB", "x\nx\n"}, {"a.txt", "x\n"}}, {},
     "        A.TXT -->  1  2 \r\n", 255},
    // An empty keyword is in every piece; the number prints once per piece.
    {"EmptyKeywordHitsEveryPiece", kMundavel,
     {{"SCANTAB", "\n"}, {"a.txt", "a\nb\n"}, {"b.txt", ""}}, {}, "        A.TXT -->  1  1 \r\n",
     255},
};
// clang-format on

// ---- the scan and its report ---------------------------------------------------------------

// clang-format off
const Case kScan[] = {
    {"StopsAfterExactlyThreeHits", kMundavel,
     {{"SCANTAB", "key\n"}, {"a.txt", "key\nkey\nkey\nkey\n"}}, {}, "        A.TXT -->  1  1  1 \r\n",
     255},
    // 2 then 4: the count never stands at 3, so the file is read to its end.
    {"CountPassingThreeReadsOn", kMundavel,
     {{"SCANTAB", "one\ntwo\n"}, {"a.txt", "one two\ntwo one\none\nnone\n"}}, {},
     "        A.TXT -->  1  2  1  2  1  1 \r\n", 255},
    {"LineReportPrintsThreePiecesAtMost", kMundavel, {{"a.txt", "k1\nk2\nk3\nk4\n"}}, {"k"},
     "        A.TXT --> \r\nK1\r\nK2\r\nK3\r\n", 255},
    {"LastLineWithoutLineFeed", kMundavel, {{"a.txt", "x key"}, {"b.txt", "key\n"}}, {"key"},
     "        A.TXT --> \r\nX KEY        B.TXT --> \r\nKEY\r\n", 255},
    // Characters 250 to 257 straddle the pieces; 261 to 268 lie in the second piece.
    {"PieceBorder", kMundavel,
     {{"a.txt", std::string(249, 'z') + "keyword1\n"},
      {"b.txt", std::string(260, 'z') + "keyword1\n"}},
     {"keyword1"}, "        B.TXT --> \r\nZZZZZZKEYWORD1\r\n", 255},
    {"NulCrAndSub", kMundavel,
     {{"a.txt", "ab\0abcd\n"s}, {"b.txt", "AB\rCD\n"}, {"c.txt", "x\n\x1a" "abcd\n"}},
     {"abcd"}, "        B.TXT --> \r\nABCD\r\n", 255},
    {"BinaryFile", kMundavel, {{"a.txt", "x\0key\nzz key\x1a key\n"s}}, {"key"},
     "        A.TXT --> \r\nZZ KEY", 255},
    {"EmptyTableStillOpensEveryFile", kMundavel,
     {{"SCANTAB", "BREAK\n"}, {"a.txt", "x\n"}, {"b.txt", "x\n", 0444}}, {},
     "Error Open Readfile: B.TXT\r\n", 100},
    {"EmptyTableReportsNothing", kMundavel, {{"SCANTAB", ""}, {"a.txt", "x\n"}}, {}, "", 255},
    // DOS names in their order; the table file passed over, SCANTAB.TXT not.
    {"DosNamesInOrder", kZorpf,
     {{"scantab", "key\n"}, {"Zeta", "key\n"}, {"my notes.txt", "key\n"}, {"alpha", "key\n"},
      {"SCANTAB.TXT", "key\n"}},
     {},
     "        ALPHA -->  1 \r\n MYNOTE~1.TXT -->  1 \r\n  SCANTAB.TXT -->  1 \r\n"
     "         ZETA -->  1 \r\n",
     255},
    {"TableFilePassedOverWithArgument", kZorpf, {{"SCANTAB", "key\n"}, {"a", "key\n"}}, {"key"},
     "            A --> \r\nKEY\r\n", 255},
    {"TableFileAloneGivesNothing", kZorpf, {{"SCANTAB", "key\n"}}, {}, "", 255},
    {"NamesWithBlanksControlsAndHighBytes", kMundavel,
     {{"a b.txt", "key\n"}, {"tab\there.txt", "key\n"}, {"\xff\xfe.txt", "key\n"},
      {"new\nline.txt", "key\n"}},
     {"key", "x"},
     "     AB~1.TXT --> \r\n NEW_LI~1.TXT --> \r\n TAB_HE~1.TXT --> \r\n       \xff\xfe.TXT --> \r\n",
     255, "names with control bytes, and names that are no UTF-8"},
};
// clang-format on

class RunControl : public testing::TestWithParam<Case> {};
TEST_P(RunControl, IsExact) { check_case(GetParam()); }
RUN_TABLE(RunControl, kRunControl);

class Table : public testing::TestWithParam<Case> {};
TEST_P(Table, IsExact) { check_case(GetParam()); }
RUN_TABLE(Table, kTable);

class Scan : public testing::TestWithParam<Case> {};
TEST_P(Scan, IsExact) { check_case(GetParam()); }
RUN_TABLE(Scan, kScan);

// ---- entries that are no ordinary files ----------------------------------------------------

TEST(Entries, OnlyOrdinaryFilesAreSearchedAndNothingBlocks)
{
    ONLY_ON_LINUX("FIFOs and links");
    run::Folder folder;
    folder.add({{"a.txt", "key\n"}, {".hidden.txt", "key\n"}, {"z.txt", "key\n"}});
    ASSERT_EQ(mkfifo((folder.path() / "fifo.txt").c_str(), 0644), 0);
    fs::create_directory(folder.path() / "dir.txt");
    fs::create_symlink("a.txt", folder.path() / "link.txt");
    fs::create_symlink("missing.txt", folder.path() / "dangle.txt");
    const std::string before = run::snapshot(folder.path());
    expect_run(folder.run(kMundavel, {"key", "x"}), kMundavel,
               "        A.TXT --> \r\n     LINK.TXT --> \r\n        Z.TXT --> \r\n", 255);
    EXPECT_EQ(run::snapshot(folder.path()), before);
}

TEST(Entries, TableFileThatIsNoOrdinaryFileCannotBeOpened)
{
    ONLY_ON_LINUX("FIFOs");
    for (const char* kind : {"fifo", "dir"}) {
        run::Folder folder;
        folder.add({{"a.txt", "key\n"}});
        const fs::path table = folder.path() / "SCANTAB";
        if (std::string(kind) == "fifo")
            ASSERT_EQ(mkfifo(table.c_str(), 0644), 0);
        else
            fs::create_directory(table);
        expect_run(folder.run(kZorpf, {}), kZorpf, "Error Open Keyword-Table SCANTAB\r\n", 100);
    }
}

TEST(Entries, ReadOnlyLinkTargetDecides)
{
    ONLY_ON_LINUX("links");
    run::Folder folder;
    folder.add({{"target", "key\n", 0444}, {"a.txt", "key\n"}});
    fs::create_symlink("target", folder.path() / "b.txt");
    expect_run(folder.run(kMundavel, {"key", "x"}), kMundavel,
               "        A.TXT --> \r\nError Open Readfile: B.TXT\r\n", 100);
}

TEST(Entries, UnreadableFileStopsTheRun)
{
    ONLY_ON_LINUX("a mode without the read bit, run as another user");
    run::Folder folder;  // root reads every file, so the run drops to an ordinary user
    fs::permissions(folder.path(), fs::perms::all, fs::perm_options::add);
    folder.add({{"a.txt", "key\n"}, {"b.txt", "key\n", 0200}});
    run::Options options;
    options.as_nobody = true;
    expect_run(folder.run(kMundavel, {"key"}, options), kMundavel,
               "        A.TXT --> \r\nKEY\r\nError Open Readfile: B.TXT\r\n", 100);
}

// ---- output that cannot be written ---------------------------------------------------------

TEST(Output, LostReportIsAnError)
{
    run::Folder folder;
    folder.add({{"a.txt", "key\n"}, {"SCANTAB", "key\n"}});
    for (auto target : {run::Stdout::DevFull, run::Stdout::ClosedPipe}) {
        const run::Options options{target};
        EXPECT_EQ(folder.run(kMundavel, {"key"}, options).status, 100);
        EXPECT_EQ(folder.run(kMundavel, {"check"}, options).status, 100);
        EXPECT_EQ(folder.run(kZorpf, {"key"}, options).status, 100);
        EXPECT_EQ(folder.run(kZorpf, {"key"}, options).err, "");
    }
}

TEST(Output, LostBannerIsIgnored)
{
    run::Folder folder;
    folder.add({{"a.txt", "nothing here\n"}});
    for (auto target : {run::Stdout::DevFull, run::Stdout::ClosedPipe}) {
        const run::Result got = folder.run(kZorpf, {"key"}, {target});
        EXPECT_EQ(got.status, 255);
        EXPECT_EQ(got.err, "");
    }
    EXPECT_EQ(folder.run(kMundavel, {"key"}, {run::Stdout::DevFull}).status, 255);
}

// ---- unusual command lines -----------------------------------------------------------------

TEST(CommandLine, NoWordsAtAllRunsAsNoArgument)
{
    ONLY_ON_LINUX("a start with no words at all");
    NOT_UNDER_EMULATION("a launcher takes the program as its first word");
    run::Folder folder;
    folder.add({{"SCANTAB", "key\n"}, {"a.txt", "key\n"}});
    expect_run(folder.run(kMundavel, {}, {run::Stdout::File, true}), kMundavel,
               "        A.TXT -->  1 \r\n", 255);
}

TEST(CommandLine, CountBeyondSixteenBitsIsANameReport)
{
    ONLY_ON_LINUX("a command line of 160 KB (Windows takes 32 K characters)");
    run::Folder folder;
    folder.add({{"a.txt", "key\n"}});
    const std::vector<std::string> args(40000, "key");
    expect_run(folder.run(kMundavel, args), kMundavel, "        A.TXT --> \r\n", 255);
}

// ---- big inputs ----------------------------------------------------------------------------

TEST(BigInput, MegabyteLine)
{
    run::Folder folder;
    std::string line(1 << 20, 'x');
    line.replace(line.size() - 40, 3, "key");  // in the line's last piece
    folder.add({{"a.txt", line + "\nkey\n"}});
    const std::string last_piece = line.substr((line.size() / 254) * 254);
    std::string upper = last_piece;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    expect_run(folder.run(kMundavel, {"key"}), kMundavel,
               "        A.TXT --> \r\n" + upper + "\r\nKEY\r\n", 255);
}

TEST(BigInput, SparseFileOfHundredsOfMegabytes)
{
    run::Folder folder;
    const fs::path big = folder.path() / "big.txt";
    {
        std::ofstream(big, std::ios::binary) << "";
    }
    fs::resize_file(big, 300u << 20);  // a hole of NUL bytes: one very long line
    std::ofstream(big, std::ios::binary | std::ios::app) << "\nthe key\n";
    expect_run(folder.run(kMundavel, {"key"}), kMundavel, "      BIG.TXT --> \r\nTHE KEY\r\n", 255);
}

TEST(BigInput, TwentyThousandFiles)
{
    run::Folder folder;
    for (int i = 0; i < 20000; ++i)
        folder.add({{"file " + std::to_string(i) + ".txt", i % 1000 == 7 ? "key\n" : "none\n"}});
    const run::Result got = folder.run(kMundavel, {"key", "x"});
    EXPECT_EQ(got.status, 255);
    EXPECT_EQ(got.err, "");
    // 20 hits, each under a distinct alias, in ascending order.
    std::vector<std::string> names;
    std::istringstream in(got.out);
    for (std::string line; std::getline(in, line);) {
        ASSERT_EQ(line.size(), 19U) << run::visible(line);
        ASSERT_EQ(line.substr(13), " --> \r");
        names.push_back(line.substr(line.find_first_not_of(' '), 13));
    }
    EXPECT_EQ(names.size(), 20U);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

}  // namespace
