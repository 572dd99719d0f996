// SPDX-License-Identifier: MIT
// The DOS view of a folder: which entries, which names, in which order.
#include "dir_view.h"

#include <filesystem>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>

#include "temp_dir.h"
#endif

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;  // DOS name, host name

Pairs pairs_of(const dos::DirView& view)
{
    Pairs out;
    for (const auto& e : view.entries()) out.emplace_back(e.dos_name, e.host_name);
    return out;
}

struct ViewCase {
    const char* name;
    std::vector<std::string> hosts;
    Pairs expected;
};
void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }
// clang-format off
const ViewCase kViewCases[] = {
    {"SortedByDosName", {"zeta", "Alpha.txt", "beta"},
     {{"ALPHA.TXT", "Alpha.txt"}, {"BETA", "beta"}, {"ZETA", "zeta"}}},
    {"BytesAbove0x7FSortLast", {"\xC3\xA9t\xC3\xA9.txt", "zeta", "abc.d", "abc"},
     {{"ABC", "abc"}, {"ABC.D", "abc.d"}, {"ZETA", "zeta"},
      {"\xC3\xA9T\xC3\xA9.TXT", "\xC3\xA9t\xC3\xA9.txt"}}},
    {"FirstInByteOrderKeepsCleanName", {"notes.txt", "NOTES.TXT"},
     {{"NOTES.TXT", "NOTES.TXT"}, {"NOTES~1.TXT", "notes.txt"}}},
    {"AliasAvoidsCleanNames", {"my notes.txt", "MYNOTE~1.TXT"},
     {{"MYNOTE~1.TXT", "MYNOTE~1.TXT"}, {"MYNOTE~2.TXT", "my notes.txt"}}},
    {"AliasesNumberedInHostOrder", {"my notes b.txt", "my notes a.txt"},
     {{"MYNOTE~1.TXT", "my notes a.txt"}, {"MYNOTE~2.TXT", "my notes b.txt"}}},
    {"TenthAliasCutsBase", {"longname1", "longname2", "longname3", "longname4", "longname5",
                            "longname6", "longname7", "longname8", "longname9", "longname10"},
     {{"LONGNA~1", "longname1"}, {"LONGNA~2", "longname10"}, {"LONGNA~3", "longname2"},
      {"LONGNA~4", "longname3"}, {"LONGNA~5", "longname4"}, {"LONGNA~6", "longname5"},
      {"LONGNA~7", "longname6"}, {"LONGNA~8", "longname7"}, {"LONGNA~9", "longname8"},
      {"LONGN~10", "longname9"}}},
};
// clang-format on
class View : public testing::TestWithParam<ViewCase> {};
TEST_P(View, IsAsListed)
{
    EXPECT_EQ(pairs_of(dos::DirView::from_names(GetParam().hosts)), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(DirView, View, testing::ValuesIn(kViewCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(DirView, ManyLookAlikesGetDistinctAliasesQuickly)
{
    std::vector<std::string> hosts;
    for (int i = 0; i < 20000; ++i) hosts.push_back("report number " + std::to_string(i) + ".txt");
    const dos::DirView view = dos::DirView::from_names(hosts);
    ASSERT_EQ(view.entries().size(), hosts.size());
    std::set<std::string> names;
    for (const auto& e : view.entries()) {
        EXPECT_LE(e.dos_name.size(), 12U) << e.dos_name;
        names.insert(e.dos_name);
    }
    EXPECT_EQ(names.size(), hosts.size());
    EXPECT_NE(view.find("REPOR~10.TXT"), nullptr);
    EXPECT_NE(view.find("RE~19999.TXT"), nullptr);
    EXPECT_EQ(view.find("RE~20001.TXT"), nullptr);
}

TEST(DirView, FindIsCaseBlindForAToZ)
{
    const dos::DirView view = dos::DirView::from_names({"ScanTab", "\xe4.txt"});
    ASSERT_NE(view.find("scantab"), nullptr);
    EXPECT_EQ(view.find("SCANTAB")->host_name, "ScanTab");
    EXPECT_NE(view.find("\xe4.TXT"), nullptr);
    EXPECT_EQ(view.find("\xc4.TXT"), nullptr);  // only a to z fold
    EXPECT_EQ(view.find("SCANTA"), nullptr);
}

#ifndef _WIN32  // the Windows side is tested in host_win32_test.cpp
TEST(DirView, ListsOnlyOrdinaryFilesOfTheFolder)
{
    ScopedTempDir dir;
    write_file("plain.txt", "x");
    write_file("ReadOnly", "x");
    chmod("ReadOnly", 0444);
    write_file(".hidden", "x");
    std::filesystem::create_directory("subdir");
    ASSERT_EQ(mkfifo("pipe", 0644), 0);
    std::filesystem::create_symlink("plain.txt", "link.txt");
    std::filesystem::create_symlink("missing", "dangling");
    std::filesystem::create_symlink("loop", "loop");
    std::filesystem::create_symlink("subdir", "dirlink");
    write_file("with space", "x");

    const auto view = dos::DirView::read_current();
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(pairs_of(*view), (Pairs{{"LINK.TXT", "link.txt"},
                                      {"PLAIN.TXT", "plain.txt"},
                                      {"READONLY", "ReadOnly"},
                                      {"WITHSP~1", "with space"}}));
}

#endif

}  // namespace
