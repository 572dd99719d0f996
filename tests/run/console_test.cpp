// SPDX-License-Identifier: MIT
// The console as a user meets it: lines on a terminal as they are found, what is found kept
// when a signal ends the run (also one that comes while a write waits on a full pipe), a slow
// non-blocking pipe, the banner on a UTF-8 terminal, and a folder that cannot be listed.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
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

// A run that sig ended; for the Windows programs, to which Wine hands SIGINT as Ctrl-C.
void expect_ended_by(const run::Result& got, int sig)
{
    if (run::windows_programs()) {
        EXPECT_EQ(got.status, 0x3A);  // STATUS_CONTROL_C_EXIT, as far as Wine hands it on
    } else {
        EXPECT_EQ(got.signal, sig);
    }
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
    expect_ended_by(got, sig);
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

// Waits until done() holds, with the harness's guard; whether it does.
template <class Done>
bool wait_for(Done done)
{
    return run::wait_until(done);
}

std::string main_thread_file(pid_t pid, const char* name)
{
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/" + name;
}

// Whether the program's main thread sleeps inside a write: held by a full pipe, not passing
// through a write that finds room.  Asked of the main thread alone, since under Wine the
// other threads of the process are Wine's own.
bool blocked_in_write(const run::Running& running)
{
    std::ifstream stat(main_thread_file(running.pid(), "stat"));
    std::string line;
    std::getline(stat, line);
    const std::size_t name_end = line.rfind(')');  // the name in parentheses may hold anything
    const bool sleeping = name_end != std::string::npos && line.compare(name_end, 3, ") S") == 0;
    std::ifstream syscall(main_thread_file(running.pid(), "syscall"));
    long number = -1;
    return sleeping && syscall >> number && number == SYS_write;
}

// Whether sig was sent to the program and has not yet been taken.
bool pending(pid_t pid, int sig)
{
    std::ifstream status(main_thread_file(pid, "status"));
    const unsigned long long bit = 1ull << (sig - 1);
    for (std::string line; std::getline(status, line);) {
        const bool pending_set = line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0;
        if (pending_set && (std::stoull(line.substr(7), nullptr, 16) & bit) != 0) return true;
    }
    return false;
}

// How many bytes wait in the pipe on the program's standard output.
std::size_t bytes_in_pipe(pid_t pid)
{
    const std::string out = "/proc/" + std::to_string(pid) + "/fd/1";
    const int fd = open(out.c_str(), O_RDONLY | O_NONBLOCK);
    int held = -1;
    if (fd >= 0) {
        ioctl(fd, FIONREAD, &held);
        close(fd);
    }
    EXPECT_GE(held, 0) << "the pipe cannot be asked";
    return held < 0 ? 0 : static_cast<std::size_t>(held);
}

// 2,048 files of three hits each, no two lines alike: a report of 256 KiB.  Each file's report
// comes to 128 bytes (a name line of 20, hits of 36), so each block of 64 KiB in which the report
// goes to a pipe ends with a file's: none is cut short to keep a CR LF whole.
std::vector<run::File> files_of_three_hits()
{
    std::vector<run::File> files;
    for (int i = 0; i < 2048; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04d.txt", i);
        std::string text;
        for (int hit = 1; hit <= 3; ++hit) {
            char line[40];
            std::snprintf(line, sizeof line, "key in file %04d, line %d of three.\n", i, hit);
            text += line;
        }
        files.push_back({name, text});
    }
    return files;
}

// Where got stops being the start of whole, shown with what follows there in each.
std::string where_it_differs(const std::string& got, const std::string& whole)
{
    std::size_t at = 0;
    while (at < got.size() && at < whole.size() && got[at] == whole[at]) ++at;
    return "differs at byte " + std::to_string(at) + ": " + run::visible(got.substr(at, 40)) +
           " in place of " + run::visible(whole.substr(at, 40));
}

// Signals that come while the tool waits for room on a full pipe whose reader stopped.  Each
// is sent once the one before was taken, with the tool back in its write.
struct BlockedCase {
    const char* name;
    const std::string& program;
    int pipe_size;
    std::vector<int> signals;
};
void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }
// clang-format off
const BlockedCase kBlockedCases[] = {
    {"PipeOf4KiB", kZorpf, 4096, {SIGINT}},
    {"PipeOf64KiB", kZorpf, 65536, {SIGTERM}},
    {"SecondSignalOfAnotherKind", kZorpf, 4096, {SIGHUP, SIGTERM}},
    {"SameSignalTwiceInTheSecondBlock", kMundavel, 65536, {SIGINT, SIGINT}},
};
// clang-format on
class BlockedWrite : public testing::TestWithParam<BlockedCase> {};

// The reader reads on after the signals: it gets the block that was being written whole, and
// everything formed before it, once, as the start of the report of a run without a signal;
// then the run ends as the first signal ends it.  On Windows Ctrl-C ends the run so.
TEST_P(BlockedWrite, SignalWritesOutAllFormedOnce)
{
    const BlockedCase& c = GetParam();
    for (const int sig : c.signals)
        if (sig != SIGINT) ONLY_ON_LINUX("signals other than SIGINT (Ctrl-C)");
    run::Folder folder;
    folder.add(files_of_three_hits());
    const run::Result whole = folder.run(c.program, {"key"});
    ASSERT_EQ(whole.status, 255);
    run::Options options;
    options.out = run::Stdout::Pipe;
    options.pipe_size = c.pipe_size;
    const auto running = folder.start(c.program, {"key"}, options);
    const pid_t pid = running->pid();
    ASSERT_TRUE(wait_for([&] { return blocked_in_write(*running); }));
    // Nothing read yet: what the pipe holds is what the tool's writes have handed over.  The
    // block that is being written is the one after the last whole block among them.
    constexpr std::size_t kBlock = 64 * 1024;
    const std::size_t banner = c.program == kZorpf ? kBanner.size() : 0;
    const std::size_t handed_over = bytes_in_pipe(pid);
    ASSERT_GE(handed_over, banner);
    const std::size_t formed = banner + ((handed_over - banner) / kBlock + 1) * kBlock;
    for (const int sig : c.signals) {
        if (running->ended()) break;
        kill(pid, sig);
        const bool taken = wait_for(
            [&] { return running->ended() || (!pending(pid, sig) && blocked_in_write(*running)); });
        ASSERT_TRUE(taken) << sigabbrev_np(sig) << " was never taken";
    }
    const run::Result got = running->finish();
    expect_ended_by(got, c.signals.front());
    EXPECT_EQ(got.err, "");
    EXPECT_GE(got.out.size(), formed) << "bytes formed before the signal were lost";
    EXPECT_TRUE(whole.out.compare(0, got.out.size(), got.out) == 0)
        << where_it_differs(got.out, whole.out);
}
INSTANTIATE_TEST_SUITE_P(Console, BlockedWrite, testing::ValuesIn(kBlockedCases),
                         [](const auto& row) { return std::string(row.param.name); });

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
