// SPDX-License-Identifier: MIT
// Read-ahead is invisible: seeded random folders searched with every CPU (worker threads read
// ahead) and with one (none do) give the same bytes and the same status.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "cases.h"
#include "proc_view.h"
#include "same_run.h"

namespace {

using run::numbered;
using run::one_cpu_only;

const char* const kWords[] = {"alpha", "key", "Beta", "gam", "delta", "x", "zz", "er"};

std::string random_line(std::mt19937& rng, int max_words)
{
    std::string line;
    const int words = static_cast<int>(rng() % static_cast<unsigned>(max_words + 1));
    for (int w = 0; w < words; ++w) {
        if (rng() % 3 == 0)
            line += kWords[rng() % std::size(kWords)];
        else
            line += "lorem";
        line += ' ';
    }
    return line + (rng() % 20 == 0 ? "\r\n" : "\n");
}

// One file of a kind chosen at random: small text, big text with a rare hit, lines that hold
// several keywords, a line far longer than a block, binary bytes, empty, or read-only; only
// the small kinds with small_only.
run::File random_file(std::mt19937& rng, int n, bool small_only)
{
    run::File f;
    f.name = std::string(1, 'f').append(std::to_string(n)).append(rng() % 4 == 0 ? ".dat" : ".txt");
    static constexpr unsigned kSmallKinds[] = {0, 5, 6, 7};
    const unsigned kind = small_only ? kSmallKinds[rng() % 4] : rng() % 8;
    switch (kind) {
        case 0:
            for (int i = 0; i < 30; ++i) f.bytes += random_line(rng, 6);
            break;
        case 1:
            f.bytes.assign(200000 + rng() % 1000000, 'l');
            for (std::size_t at = 90; at < f.bytes.size(); at += 90) f.bytes[at] = '\n';
            if (rng() % 2) f.bytes.replace(f.bytes.size() / 2, 5, "alpha");
            break;
        case 2:
            for (int i = 0; i < 4000; ++i) f.bytes += "key Beta alpha\n";
            break;
        case 3:
            f.bytes = std::string(300000, 'q') + "key" + std::string(100, 'q') + "\nkey\n";
            break;
        case 4:
            for (int i = 0; i < 70000; ++i) f.bytes += static_cast<char>(rng() % 256);
            break;
        case 5:
            break;
        case 6:
            f.bytes = "key\n";
            if (rng() % (small_only ? 300 : 4) == 0) f.mode = 0444;  // stops the run
            break;
        default:
            f.bytes = random_line(rng, 3);
            break;
    }
    return f;
}

// A file big enough to be read in stretches by several workers: lines with and without CR,
// a hit in some 300 KB (so that the first three fall in different stretches), runs of NUL,
// lines longer than a stretch, and in every third a 0x1A part way.
run::File big_file(std::mt19937& rng, int n)
{
    run::File f;
    f.name = "big" + std::to_string(n) + ".txt";
    const std::size_t size = 1100000 + rng() % 1500000;
    while (f.bytes.size() < size) {
        const auto r = rng() % 20000;
        if (r < 2)
            f.bytes += r == 0 ? "a line with a key in it\r\n" : "alpha and x\n";
        else if (r < 4)
            f.bytes.append(200000 + rng() % 200000, 'w') += "\n";
        else if (r < 40)
            f.bytes.append(100 + rng() % 3000, '\0') += "\n";
        else
            f.bytes += rng() % 2 ? "lorem ipsum dolor\r\n" : "sit amet\n";
    }
    if (rng() % 3 == 0) f.bytes[f.bytes.size() * 2 / 3] = '\x1a';
    return f;
}

TEST(ReadAheadRun, EveryCpuAndOneCpuGiveTheSameRun)
{
    if (one_cpu_only()) GTEST_SKIP() << "one CPU: nothing reads ahead";
    for (unsigned seed = 1; seed <= 10; ++seed) {
        std::mt19937 rng(seed);
        run::Folder folder;
        std::vector<run::File> files = {{"SCANTAB", "alpha\nkey\nbeta\n\x1a"}};
        // Every third folder holds hundreds of small files, which are read ahead from the
        // first on; in the others read-ahead starts at the first big file.
        const bool many_small = seed % 3 == 0;
        const int count = static_cast<int>(many_small ? 300 + rng() % 100 : 5 + rng() % 50);
        for (int n = 0; n < count; ++n) files.push_back(random_file(rng, n, many_small));
        // A big file, read in stretches by the workers, with the tool or ahead of it.
        if (!many_small)
            files.insert(seed % 2 ? files.begin() + 1 : files.end(),
                         big_file(rng, static_cast<int>(seed)));
        folder.add(files);
        // The number report also under a limit of descriptors, from 4 (8 under the
        // sanitizers) to 16.
#ifdef ZORPF_SANITIZED
        const long limit = 8 + seed % 9;
#else
        const long limit = 4 + (seed * 5) % 13;
#endif
        for (const auto& args : std::vector<std::vector<std::string>>{{}, {"key"}, {"er", "x"}}) {
            std::vector<long> limits = {0};
            if (args.empty() && !run::windows_programs()) limits.push_back(limit);  // not Wine's
            for (const long open_files : limits) {
                run::Options options;
                options.open_files = open_files;
                run::expect_same_run(
                    folder, run::kZorpf, args, options,
                    "seed " + std::to_string(seed) + ", ulimit -n " + std::to_string(open_files));
            }
        }
    }
}

}  // namespace

// The comparison above means something only if threads do read ahead: they run beside the
// tool while it reads a file, and with one CPU there are none.
TEST(ReadAheadRun, WorkersRunBesideTheToolOnlyWithMoreThanOneCpu)
{
    ONLY_ON_LINUX("threads counted in /proc");
    NOT_UNDER_EMULATION("qemu runs threads of its own");
    if (one_cpu_only()) GTEST_SKIP() << "one CPU: nothing reads ahead";
    for (const bool one_cpu : {false, true}) {
        run::Folder folder;
        // a.txt is large enough for read-ahead to start behind it. The big files after it keep
        // the tool and the workers busy however late the workers start: whichever file the
        // tool is on, those after it are left to them.
        folder.add({{"a.txt", std::string(300000, 'a') + "\nkey\n"}, {"b.txt", "x\n"}});
        for (const char* name : {"c.txt", "d.txt", "e.txt"}) {
            const auto big = folder.path() / name;
            std::ofstream(big, std::ios::binary) << "";
            std::filesystem::resize_file(big, std::uintmax_t{64} << 30);
        }
        run::Options options;
        options.one_cpu = one_cpu;
        const auto running = folder.start(run::kMundavel, {"key"}, options);
        // Once c.txt is open, the tool has passed a.txt, behind which read-ahead starts: the
        // threads it starts there, it has started.
        ASSERT_TRUE(run::wait_until([&] { return running->holds_open("/c.txt"); }))
            << "c.txt was never opened: " << running->threads_shown();
        if (one_cpu) {
            EXPECT_EQ(running->threads(), 1);
        } else {
            EXPECT_TRUE(run::wait_until([&] { return running->threads() >= 2; }))
                << "no worker started: " << running->threads_shown();
        }
    }
}

namespace {

// Workers never take the descriptors the tool's own open needs: with few to spare, the run is
// the one-CPU run, whole or cut short where that one is.
TEST(ReadAheadRun, DescriptorLimitsGiveTheOneCpuRun)
{
    ONLY_ON_LINUX("descriptor limits");
    if (one_cpu_only()) GTEST_SKIP() << "one CPU: nothing reads ahead";
    run::Folder folder;
    std::vector<run::File> files = {{"SCANTAB", "urgent\nkey\n"}};
    for (int i = 0; i < 400; ++i) files.push_back({numbered("f", i), "an urgent key\n"});
    folder.add(files);
#ifdef ZORPF_SANITIZED
    constexpr long kFewest = 8;  // the sanitizers' own runtime needs a few descriptors
#else
    constexpr long kFewest = 4;
#endif
    for (long limit = kFewest; limit <= 16; ++limit) {
        run::Options options;
        options.open_files = limit;
        for (const auto& args : std::vector<std::vector<std::string>>{{}, {"urgent"}})
            run::expect_same_run(folder, run::kZorpf, args, options,
                                 "ulimit -n " + std::to_string(limit));
    }
    run::Options eight;
    eight.open_files = 8;
    const run::Result got = folder.run(run::kZorpf, {"urgent"}, eight);
    EXPECT_EQ(got.status, 255);
    EXPECT_NE(got.out.find("F0399.TXT"), std::string::npos) << "the whole report";
}

// Out of memory is a failure like any other: what was found is written out, the status is 100
// and nothing goes to standard error.  Under any limit that lets the program start, the run is
// the one-CPU run.
TEST(ReadAheadRun, OutOfMemoryEndsWithStatus100AndNothingOnStderr)
{
    ONLY_ON_LINUX("address-space limits");
    NOT_UNDER_EMULATION("qemu reserves the guest's address space by rules of its own");
#ifdef ZORPF_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory takes more address space than any limit";
#endif
    if (one_cpu_only()) GTEST_SKIP() << "one CPU: nothing reads ahead";
    run::Folder folder;
    std::vector<run::File> files = {{"SCANTAB", "urgent\n"}};
    // Names long enough to need aliases, so that the listing needs memory of its own.
    for (int i = 0; i < 6000; ++i)
        files.push_back({"a file with a long name " + std::to_string(i) + ".txt", "urgent\n"});
    folder.add(files);
    const auto run_with = [&](long limit, bool one_cpu) {
        run::Options options;
        options.address_space = limit;
        options.one_cpu = one_cpu;
        return folder.run(run::kZorpf, {}, options);
    };
    // The least address space in which the whole search runs, to 1 MiB.
    long low = 4L << 20;
    long high = 256L << 20;
    ASSERT_EQ(run_with(high, true).status, 255);
    while (high - low > (1 << 20)) {
        const long mid = low + (high - low) / 2;
        (run_with(mid, true).status == 255 ? high : low) = mid;
    }
    int failed = 0;
    for (long limit = high - 6 * (1L << 20); limit <= high + 2 * (1L << 20); limit += 1L << 20) {
        const run::Result one = run_with(limit, true);
        // Too little to start at all: zorpf's banner comes first thing, whatever follows.
        if (one.out.empty()) continue;
        EXPECT_EQ(one.err, "") << "limit " << limit;
        EXPECT_EQ(one.signal, 0) << "limit " << limit;
        EXPECT_TRUE(one.status == 255 || one.status == 100) << "limit " << limit;
        failed += one.status == 100 ? 1 : 0;
        const run::Result all = run_with(limit, false);
        EXPECT_EQ(run::visible(all.out), run::visible(one.out)) << "limit " << limit;
        EXPECT_EQ(all.status, one.status) << "limit " << limit;
        EXPECT_EQ(all.err, "") << "limit " << limit;
    }
    EXPECT_GT(failed, 0) << "no limit ran out of memory";
}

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
