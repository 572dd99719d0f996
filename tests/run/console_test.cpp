// SPDX-License-Identifier: MIT
// The console as a user meets it: lines on a terminal as they are found, what is found kept
// when a signal ends the run, a slow non-blocking pipe, the banner on a UTF-8 terminal, and a
// folder that cannot be listed.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cases.h"

namespace {

namespace fs = std::filesystem;
using run::expect_run;
using run::kBanner;
using run::kMundavel;
using run::kZorpf;

// A file that takes the tool many seconds to read: a hole of 64 GiB of NUL bytes after head.
void add_endless(const run::Folder& folder, const std::string& name, const std::string& head)
{
    const fs::path p = folder.path() / name;
    std::ofstream(p, std::ios::binary) << head;
    fs::resize_file(p, std::uintmax_t{64} << 30);
}

TEST(Terminal, EachLineArrivesWhileTheRunGoesOn)
{
    ONLY_ON_LINUX("pseudo-terminals");
    run::Folder folder;
    add_endless(folder, "a.txt", "a key\n");
    run::Options options;
    options.out = run::Stdout::Terminal;
    const auto running = folder.start(kMundavel, {"key"}, options);
    const std::string first = "        A.TXT --> \r\nA KEY\r\n";
    EXPECT_EQ(running->read_until(first), first);
    EXPECT_FALSE(running->ended()) << "the line came only at the end of the run";
    kill(running->pid(), SIGINT);
    const run::Result got = running->finish();
    EXPECT_EQ(got.out, first);
    EXPECT_EQ(got.signal, SIGINT);
    EXPECT_EQ(got.err, "");
}

// To a file the report is held in a large buffer; a signal, or on Windows Ctrl-C, writes it
// out before it ends the process as it would have.
void expect_report_kept_when_ended_by(int sig)
{
    run::Folder folder;
    folder.add({{"a.txt", "a key\n"}});
    add_endless(folder, "b.txt", "");
    // On one CPU nothing reads ahead, so the open of b.txt tells that a.txt is done.
    run::Options one_cpu;
    one_cpu.one_cpu = true;
    const auto running = folder.start(kZorpf, {"key"}, one_cpu);
    ASSERT_TRUE(run::wait_until([&] { return running->holds_open("/b.txt"); }))
        << "b.txt was never opened";
    kill(running->pid(), sig);
    const run::Result got = running->finish();
    EXPECT_EQ(run::visible(got.out), run::visible(kBanner + "        A.TXT --> \r\n"
                                                            "A KEY\r\n"));
    if (run::windows_programs()) {
        EXPECT_EQ(got.status, 0x3A);  // STATUS_CONTROL_C_EXIT, as far as Wine hands it on
    } else {
        EXPECT_EQ(got.signal, sig);
    }
    EXPECT_EQ(got.err, "");
}

class Signal : public testing::TestWithParam<int> {};
TEST_P(Signal, WritesOutTheReportFoundSoFar)
{
    ONLY_ON_LINUX("POSIX signals");
    expect_report_kept_when_ended_by(GetParam());
}
INSTANTIATE_TEST_SUITE_P(Console, Signal, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& row) { return std::string(sigabbrev_np(row.param)); });

// Wine hands a SIGINT to a console program as Ctrl-C.
TEST(Console, CtrlCWritesOutTheReportFoundSoFar)
{
    if (!run::windows_programs()) GTEST_SKIP() << "the Windows programs' Ctrl-C";
    expect_report_kept_when_ended_by(SIGINT);
}

TEST(Pipe, NonBlockingAndSlowReaderGetsTheWholeReport)
{
    ONLY_ON_LINUX("non-blocking pipes");
    // 40,000 lines with both keywords: the count passes 3 at once, so every hit is reported,
    // far more than a pipe holds.
    std::string text;
    std::string numbers;
    for (int i = 0; i < 40000; ++i) {
        text += "one two\n";
        numbers += " 1  2 ";
    }
    run::Folder folder;
    folder.add({{"SCANTAB", "one\ntwo\n"}, {"a.txt", text}});
    run::Options options;
    options.out = run::Stdout::SlowNonBlockingPipe;
    expect_run(folder.run(kMundavel, {}, options), kMundavel,
               "        A.TXT --> " + numbers + "\r\n", 255);
}

// The banner's 0xF8 shows as the degree sign on a UTF-8 terminal, and only there; nothing
// else is translated.
struct BannerCase {
    const char* name;
    run::Stdout out;
    const char* locale;
    bool degree;
};
// clang-format off
const BannerCase kBannerCases[] = {
    {"Utf8Terminal", run::Stdout::Terminal, "C.UTF-8", true},
    {"CTerminal", run::Stdout::Terminal, "C", false},
    {"Utf8File", run::Stdout::File, "C.UTF-8", false},
};
// clang-format on
class Banner : public testing::TestWithParam<BannerCase> {};
TEST_P(Banner, ShowsF8AsTheScreenDid)
{
    if (GetParam().out == run::Stdout::Terminal) ONLY_ON_LINUX("pseudo-terminals");
    run::Folder folder;
    folder.add({{"a", "key \xf8\n"}});
    run::Options options;
    options.out = GetParam().out;
    options.env = {std::string("LC_ALL=") + GetParam().locale};
    std::string banner = kBanner;
    for (std::size_t at; GetParam().degree && (at = banner.find('\xf8')) != std::string::npos;)
        banner.replace(at, 1, "\xc2\xb0");
    const run::Result got = folder.run(kZorpf, {"key"}, options);
    EXPECT_EQ(run::visible(got.out), run::visible(banner + "            A --> \r\nKEY \xf8\r\n"));
    EXPECT_EQ(got.status, 255);
}
INSTANTIATE_TEST_SUITE_P(Console, Banner, testing::ValuesIn(kBannerCases),
                         [](const auto& row) { return std::string(row.param.name); });

// DOS could always list its current directory: here a folder that cannot be listed ends the
// search with 100, and an empty one still with 255.
TEST(Folder, ThatCannotBeListedIsNoEmptyFolder)
{
    ONLY_ON_LINUX("modes without the read bit, a folder removed under a run");
    run::Folder removed;
    run::Options gone;
    gone.remove_folder = true;
    expect_run(removed.run(kMundavel, {"key"}, gone), kMundavel, "", 100);

    run::Folder unreadable;  // root lists every folder, so the run drops to an ordinary user
    unreadable.add({{"SCANTAB", "key\n", 0644}, {"a.txt", "key\n", 0644}});
    fs::permissions(unreadable.path(), fs::perms::owner_write | fs::perms::owner_exec |
                                           fs::perms::group_exec | fs::perms::others_exec);
    run::Options nobody;
    nobody.as_nobody = true;
    expect_run(unreadable.run(kMundavel, {"key"}, nobody), kMundavel, "", 100);
    // SCANTAB is opened only by the name the listing gives it.
    expect_run(unreadable.run(kZorpf, {}, nobody), kZorpf, "Error Open Keyword-Table SCANTAB\r\n",
               100);

    run::Folder empty;
    expect_run(empty.run(kZorpf, {"key"}), kZorpf, "", 255);
}

}  // namespace
