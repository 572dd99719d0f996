// SPDX-License-Identifier: MIT
// While the report waits for its reader (a full pipe, a terminal nobody reads), every thread
// sleeps, and the tool's signal mask and the files it has still to read can be looked at or
// changed at a point that is the same with one CPU and with every CPU.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "proc_view.h"
#include "same_run.h"

namespace {

using run::numbered;
using run::one_cpu_only;

// Waits until the report waits for its reader and every thread sleeps: the tool blocked on
// its output, the workers done with what they may read ahead.
void wait_until_the_report_waits(run::Running& running)
{
    std::string instead;  // what came in place of the wait
    const bool came = run::wait_until([&] {
        if (running.report_waits()) return true;
        if (running.deadlocked()) instead = "deadlocked: " + running.threads_shown();
        if (running.ended()) instead = "the run ended without waiting for its reader";
        return !instead.empty();
    });
    ASSERT_TRUE(came) << "the report never waited for its reader: " << running.threads_shown();
    ASSERT_EQ(instead, "");
}

// A report line of some 300 KB that nobody reads yet: the output fills while the tool is
// inside a.txt, long after workers read the files behind it.
std::vector<run::File> blocking_folder()
{
    std::string first = "alpha beta gamma delta\n";
    for (int i = 0; i < 100000; ++i) first += "alpha\n";
    std::vector<run::File> files = {{"SCANTAB", "alpha\nbeta\ngamma\ndelta\n"}, {"a.txt", first}};
    // More than the window of files that workers read ahead: they wait beside the tool.
    for (int i = 1; i < 1500; ++i) files.push_back({numbered("b", i), "alpha\n"});
    return files;
}

// Workers are born with the termination signals held; the tool's own thread keeps the mask
// it was started with, whatever that was.  Both are read while every thread sleeps, the tool
// waiting for the reader of its report: while it starts a worker, the tool holds the signals.
TEST(ReadAheadRun, TheSignalMaskIsKept)
{
    ONLY_ON_LINUX("signal masks");
    if (one_cpu_only()) GTEST_SKIP() << "one CPU: nothing reads ahead";
    run::Folder folder;
    folder.add(blocking_folder());
    run::Options options;
    options.out = run::Stdout::Pipe;
    options.blocked = {SIGINT, SIGTERM};
    const auto running = folder.start(run::kMundavel, {}, options);
    wait_until_the_report_waits(*running);
    ASSERT_GE(running->threads(), 2) << "nothing read ahead";
    EXPECT_EQ(running->blocked_signals(), "0000000000004002");  // SIGINT and SIGTERM
    // An emulator's threads have masks of its own; the guest's it keeps to itself.
    for (const run::proc::ThreadLook& worker : run::proc::look(running->pid())) {
        if (worker.tid == running->pid() || run::emulated_linux_programs()) continue;
        const unsigned long mask = std::stoul(running->blocked_signals(worker.tid), nullptr, 16);
        constexpr unsigned long kTermination = 0x4003;  // SIGHUP, SIGINT and SIGTERM
        EXPECT_EQ(mask & kTermination, kTermination) << "worker " << worker.tid;
    }
    const run::Result got = running->finish();
    EXPECT_EQ(got.status, 255);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.trouble, "");
}

// Files changed while the report waits for its reader are seen as they are at their turn.
TEST(ReadAheadRun, FilesChangedWhileTheReportWaitsAreSeenAtTheirTurn)
{
    ONLY_ON_LINUX("pseudo-terminals");
    if (one_cpu_only()) GTEST_SKIP() << "one CPU: nothing reads ahead";
    namespace fs = std::filesystem;
    struct Change {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string tail;  // the report after a.txt's line
        int status;
    };
    const std::vector<Change> changes = {
        {"truncated, rewritten, renamed over, made read-only",
         [](const fs::path& d) {
             fs::resize_file(d / "b0001.txt", 0);
             std::ofstream(d / "b0002.txt", std::ios::binary) << "gamma\n";
             std::ofstream(d / "new", std::ios::binary) << "delta\n";
             fs::rename(d / "new", d / "b0003.txt");
             fs::permissions(d / "b0004.txt", fs::perms::owner_write, fs::perm_options::remove);
         },
         "    B0002.TXT -->  3 \r\n    B0003.TXT -->  4 \r\nError Open Readfile: B0004.TXT\r\n",
         100},
        {"deleted", [](const fs::path& d) { fs::remove(d / "b0002.txt"); },
         "    B0001.TXT -->  1 \r\nError Open Readfile: B0002.TXT\r\n", 100},
    };
    for (const Change& change : changes) {
        run::Folder folder;
        folder.add(blocking_folder());
        run::Options options;
        options.out = run::Stdout::Terminal;
        const auto running = folder.start(run::kZorpf, {}, options);
        wait_until_the_report_waits(*running);
        EXPECT_GE(running->threads(), 2) << "nothing read ahead";
        change.make(folder.path());
        const run::Result got = running->finish();
        // What follows a.txt's line (the banner may be drawn in UTF-8 on the terminal).
        const std::size_t tail = got.out.find("\r\n", got.out.find("A.TXT -->"));
        ASSERT_NE(tail, std::string::npos) << change.what;
        EXPECT_EQ(run::visible(got.out.substr(tail + 2)), run::visible(change.tail)) << change.what;
        EXPECT_EQ(got.status, change.status) << change.what;
        EXPECT_EQ(got.err, "");
    }
}

// The file in progress is changed while its report waits in a full pipe: what comes after is
// what the tool alone, stopped at the same byte of its report, reads on from the file.
TEST(ReadAheadRun, FileChangedInProgressWhileThePipeIsFullGivesTheOneCpuRun)
{
    ONLY_ON_LINUX("pipes and /proc");
    if (one_cpu_only()) GTEST_SKIP() << "one CPU: nothing reads ahead";
    namespace fs = std::filesystem;
    // Every hit line is followed by a longer line without one, so that the worker holds all
    // of the file's pieces long before the tool has taken them.
    std::string body = "a b c d\n";  // four hits at once: the file is read to its end
    for (int i = 0; i < 150000; ++i) body += "a\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n";
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> changes = {
        {"appended",
         [](const fs::path& p) {
             std::ofstream(p, std::ios::binary | std::ios::app) << "a\nb\nc\n";
         }},
        {"truncated", [](const fs::path& p) { fs::resize_file(p, 4000000); }},
        {"rewritten in place",
         [](const fs::path& p) {
             std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(5000000);
             f << std::string(100000, 'c');
         }},
    };
    for (const auto& [what, change] : changes) {
        std::string runs[2];
        int statuses[2] = {0, 0};
        for (const bool one_cpu : {true, false}) {
            run::Folder folder;
            std::vector<run::File> files = {{"SCANTAB", "a\nb\nc\nd\n"},
                                            {"a.txt", std::string(300000, 'x') + "\n"},
                                            {"b.txt", body}};
            // Enough files behind it for the workers to wait beside the tool.
            for (int i = 0; i < 1500; ++i) files.push_back({numbered("c", i), "x\n"});
            folder.add(files);
            run::Options options;
            options.out = run::Stdout::Pipe;
            options.one_cpu = one_cpu;
            const auto running = folder.start(run::kZorpf, {}, options);
            wait_until_the_report_waits(*running);
            if (!one_cpu) {
                EXPECT_GE(running->threads(), 2) << "nothing read ahead";
            }
            change(folder.path() / "b.txt");
            const run::Result got = running->finish();
            EXPECT_EQ(got.err, "");
            runs[one_cpu ? 0 : 1] = got.out;
            statuses[one_cpu ? 0 : 1] = got.status;
        }
        EXPECT_EQ(runs[1].size(), runs[0].size()) << what;
        EXPECT_TRUE(runs[1] == runs[0]) << what;
        EXPECT_EQ(statuses[1], statuses[0]) << what;
    }
}

}  // namespace
