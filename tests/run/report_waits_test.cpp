// SPDX-License-Identifier: MIT
// While the report waits for its reader (a full pipe, a terminal nobody reads), every thread
// sleeps, and the tool's signal mask and the files it has still to read can be looked at or
// changed at a point that is the same with one CPU and with every CPU.
#include <signal.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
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
// inside a.txt, long after workers read the files behind it; b0001.txt is first_b.
std::vector<run::File> blocking_folder(const std::string& first_b = "alpha\n")
{
    std::string first = "alpha beta gamma delta\n";
    for (int i = 0; i < 100000; ++i) first += "alpha\n";
    std::vector<run::File> files = {{"SCANTAB", "alpha\nbeta\ngamma\ndelta\n"}, {"a.txt", first}};
    // More than the window of files that workers read ahead: they wait beside the tool.
    for (int i = 1; i < 1500; ++i)
        files.push_back({numbered("b", i), i == 1 ? first_b : "alpha\n"});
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
    ASSERT_NO_FATAL_FAILURE(wait_until_the_report_waits(*running));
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

namespace fs = std::filesystem;

// 3 MB read in stretches by several workers, with three hit lines 1 MB apart (so that each
// falls in a stretch of its own): "beta" in each, unless told otherwise.
std::string stretched(const std::string& first = "beta ", const std::string& second = "beta ",
                      const std::string& third = "beta ")
{
    const std::string filler = "lorem ipsum dolor sit amet\n";
    std::string text;
    for (const std::string* hit : {&first, &second, &third}) {
        const std::size_t from = text.size();
        while (text.size() < from + 200000) text += filler;
        text += "hit: " + *hit + "\n";
        while (text.size() < from + 1000000) text += filler;
    }
    return text;
}

// The report of b0002.txt to b1499.txt, each unchanged.
std::string untouched_b_files()
{
    std::string report;
    for (int i = 2; i < 1500; ++i) {
        std::string name = numbered("b", i);
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        report += "    " + name + " -->  1 \r\n";
    }
    return report;
}

void rewrite_at(const fs::path& file, std::size_t at, const std::string& bytes)
{
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f << bytes;
}

void rename_over(const fs::path& file, const std::string& bytes)
{
    std::ofstream(file.parent_path() / "new", std::ios::binary) << bytes;
    fs::rename(file.parent_path() / "new", file);
}

struct LaterChange {
    const char* name;
    bool in_stretches;  // b0001.txt is stretched(), else "alpha\n" as the others
    std::function<void(const fs::path&)> make;
    std::string tail;  // the report after a.txt's line
    int status;
};

void PrintTo(const LaterChange& c, std::ostream* os) { *os << c.name; }

// The files ahead of the tool, small ones and one read in stretches, changed in each way.
const LaterChange kLaterChanges[] = {
    {"TruncatedRewrittenRenamedOverMadeReadOnly", false,
     [](const fs::path& d) {
         fs::resize_file(d / "b0001.txt", 0);
         std::ofstream(d / "b0002.txt", std::ios::binary) << "gamma\n";
         rename_over(d / "b0003.txt", "delta\n");
         fs::permissions(d / "b0004.txt", fs::perms::owner_write, fs::perm_options::remove);
     },
     "    B0002.TXT -->  3 \r\n    B0003.TXT -->  4 \r\nError Open Readfile: B0004.TXT\r\n", 100},
    {"Deleted", false, [](const fs::path& d) { fs::remove(d / "b0002.txt"); },
     "    B0001.TXT -->  1 \r\nError Open Readfile: B0002.TXT\r\n", 100},
    {"InStretchesUnchanged", true, [](const fs::path&) {},
     "    B0001.TXT -->  2  2  2 \r\n" + untouched_b_files(), 255},
    {"InStretchesTruncated", true,
     [](const fs::path& d) { fs::resize_file(d / "b0001.txt", 1500000); },
     "    B0001.TXT -->  2  2 \r\n" + untouched_b_files(), 255},
    {"InStretchesRewrittenInPlace", true,
     [](const fs::path& d) {
         const std::string text = stretched();
         rewrite_at(d / "b0001.txt", text.find("hit: beta ", 1000000), "hit: gamma");
     },
     "    B0001.TXT -->  2  3  2 \r\n" + untouched_b_files(), 255},
    {"InStretchesRenamedOver", true,
     [](const fs::path& d) { rename_over(d / "b0001.txt", stretched("delta", "delta", "delta")); },
     "    B0001.TXT -->  4  4  4 \r\n" + untouched_b_files(), 255},
    {"InStretchesMadeReadOnly", true,
     [](const fs::path& d) {
         fs::permissions(d / "b0001.txt", fs::perms::owner_write, fs::perm_options::remove);
     },
     "Error Open Readfile: B0001.TXT\r\n", 100},
    {"InStretchesRemoved", true, [](const fs::path& d) { fs::remove(d / "b0001.txt"); },
     "Error Open Readfile: B0001.TXT\r\n", 100},
};

class LaterFileChanged : public testing::TestWithParam<LaterChange> {};

// Files ahead of the tool, read ahead by the workers, are changed while the report waits for
// its reader on a terminal: each is seen as it is at its turn.
TEST_P(LaterFileChanged, IsSeenAtItsTurn)
{
    ONLY_ON_LINUX("pseudo-terminals");
    if (one_cpu_only()) GTEST_SKIP() << "one CPU: nothing reads ahead";
    const LaterChange& change = GetParam();
    run::Folder folder;
    folder.add(change.in_stretches ? blocking_folder(stretched()) : blocking_folder());
    run::Options options;
    options.out = run::Stdout::Terminal;
    const auto running = folder.start(run::kZorpf, {}, options);
    ASSERT_NO_FATAL_FAILURE(wait_until_the_report_waits(*running));
    EXPECT_GE(running->threads(), 2) << "nothing read ahead";
    change.make(folder.path());
    const run::Result got = running->finish();
    // What follows a.txt's line (the banner may be drawn in UTF-8 on the terminal).
    const std::size_t tail = got.out.find("\r\n", got.out.find("A.TXT -->"));
    ASSERT_NE(tail, std::string::npos);
    const std::string after = got.out.substr(tail + 2);
    EXPECT_TRUE(after == change.tail) << run::first_difference(after, change.tail);
    EXPECT_EQ(got.status, change.status);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.trouble, "");
}

INSTANTIATE_TEST_SUITE_P(ReadAheadRun, LaterFileChanged, testing::ValuesIn(kLaterChanges),
                         [](const auto& row) { return std::string(row.param.name); });

// b.txt, the file in progress when the report waits, and where it is cut or rewritten.
struct InProgressFile {
    std::string bytes;
    std::size_t truncated_to;
    std::size_t rewritten_at;
    int pipe_size = 0;  // 0: as the build's speed asks (see below)
};

// The sanitizers and qemu take some 30 and 10 times as long: they read files half and a
// fifth the size, and their pipe takes 4 KiB, so that the tool waits earlier in the file (at
// its first write of 64 KiB, not its second).
bool smaller_files()
{
#ifdef ZORPF_SANITIZED
    return true;
#else
    return run::emulated_linux_programs();
#endif
}

// 7.6 MB (or 3.8): every hit line is followed by a longer line without one, so that the
// worker holds all of the file's pieces long before the tool has taken them.
InProgressFile sparse_hits()
{
    const std::size_t parts = smaller_files() ? 1 : 2;
    std::string body = "a b c d\n";  // four hits at once: the file is read to its end
    for (std::size_t i = 0; i < 75000 * parts; ++i)
        body += "a\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n";
    return {body, 2000000 * parts, 2500000 * parts};
}

// size bytes of lines that each hold one of the keywords, chosen at random, among 20 to 100
// other letters, so that a report taken from the wrong place shows at once; the first line
// holds four at once, so that the file is read to its end.
std::string random_hit_lines(unsigned seed, std::size_t size)
{
    std::mt19937 rng(seed);
    std::string text = "a b c d\n";
    while (text.size() < size) {
        text += static_cast<char>('a' + rng() % 4);
        text.append(20 + rng() % 80, static_cast<char>('e' + rng() % 20)) += '\n';
    }
    text.resize(size);
    return text;
}

// 30 MB (or 6), read in stretches by every worker, a hit in every line.
InProgressFile dense_hits()
{
    const std::size_t size = smaller_files() ? 6000000 : 30000000;
    return {random_hit_lines(7, size), size / 2, size / 4};
}

// 600 KB, below the size read in stretches, a line with all four keywords every 75 bytes: a
// report of some 100 KB, which a pipe of 4 KiB stops in the middle of the file, while a
// worker holds the file's pieces (or as many as it may) and the tool has no descriptor of
// its own unless it took one.
InProgressFile hits_below_stretches()
{
    std::string text;
    while (text.size() < 600000) text += "a b c d " + std::string(66, 'x') + "\n";
    return {text, 300000, 200000, 4096};
}

enum class Change {
    Appended,
    Truncated,
    RewrittenInPlace,
    RewrittenWhole,
    RenamedOver,
    Removed,
    // The file loses its name, then is appended to through a descriptor held elsewhere or
    // through another name: the tool alone reads on through its own descriptor and sees it.
    RemovedThenAppended,
    RenamedAwayThenAppended,
    RenamedOverThenAppended,
    AppendedThroughAnotherName,
};

// The same lines, each keyword the next one.
std::string shifted_keywords(std::string bytes)
{
    for (char& c : bytes)
        if (c >= 'a' && c <= 'd') c = c == 'd' ? 'a' : static_cast<char>(c + 1);
    return bytes;
}

// 200 lines with hits appended to file once its name is gone, by a writer that opened it
// before, or through a link made before.
void lose_the_name_then_append(Change change, const fs::path& file)
{
    const fs::path link = file.parent_path() / "b.link";
    std::ofstream held(file, std::ios::binary | std::ios::app);
    if (change == Change::AppendedThroughAnotherName) fs::create_hard_link(file, link);
    if (change == Change::RenamedAwayThenAppended)
        fs::rename(file, file.parent_path() / "moved.away");
    else if (change == Change::RenamedOverThenAppended)
        rename_over(file, "a\n");
    else
        fs::remove(file);
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += "a b c d appended\n";
    if (change == Change::AppendedThroughAnotherName) {
        held.close();
        std::ofstream(link, std::ios::binary | std::ios::app) << lines;
    } else {
        held << lines;
    }
}

// Makes the change to file, whose bytes were `in`'s.
void make_change(Change change, const fs::path& file, const InProgressFile& in)
{
    switch (change) {
        case Change::Appended:
            std::ofstream(file, std::ios::binary | std::ios::app) << "a\nb\nc\n";
            break;
        case Change::Truncated:
            fs::resize_file(file, in.truncated_to);
            break;
        case Change::RewrittenInPlace:  // one line of 100,000 bytes with one hit
            rewrite_at(file, in.rewritten_at, std::string(100000, 'c'));
            break;
        case Change::RewrittenWhole:  // the same size, the same file, other lines
            rewrite_at(file, 0, random_hit_lines(8, in.bytes.size()));
            break;
        case Change::RenamedOver:
            rename_over(file, shifted_keywords(in.bytes));
            break;
        case Change::Removed:
            fs::remove(file);
            break;
        default:
            lose_the_name_then_append(change, file);
            break;
    }
}

struct InProgressCase {
    const char* name;
    InProgressFile (*file)();
    Change change;
    run::Stdout out;
};

void PrintTo(const InProgressCase& c, std::ostream* os) { *os << c.name; }

using enum Change;
constexpr run::Stdout kPipe = run::Stdout::Pipe;
constexpr run::Stdout kTerminal = run::Stdout::Terminal;
// clang-format off
const InProgressCase kInProgressCases[] = {
    {"SparseHitsAppended",                  sparse_hits, Appended,         kPipe},
    {"SparseHitsTruncated",                 sparse_hits, Truncated,        kPipe},
    {"SparseHitsRewrittenInPlace",          sparse_hits, RewrittenInPlace, kPipe},
    {"SparseHitsRewrittenWhole",            sparse_hits, RewrittenWhole,   kPipe},
    {"SparseHitsRenamedOver",               sparse_hits, RenamedOver,      kPipe},
    {"SparseHitsRemoved",                   sparse_hits, Removed,          kPipe},
    {"DenseHitsAppended",                   dense_hits,  Appended,         kPipe},
    {"DenseHitsTruncated",                  dense_hits,  Truncated,        kPipe},
    {"DenseHitsRewrittenInPlace",           dense_hits,  RewrittenInPlace, kPipe},
    {"DenseHitsRewrittenWhole",             dense_hits,  RewrittenWhole,   kPipe},
    {"DenseHitsRenamedOver",                dense_hits,  RenamedOver,      kPipe},
    {"DenseHitsRemoved",                    dense_hits,  Removed,          kPipe},
    {"DenseHitsAppendedOnATerminal",        dense_hits,  Appended,         kTerminal},
    {"DenseHitsTruncatedOnATerminal",       dense_hits,  Truncated,        kTerminal},
    {"DenseHitsRewrittenInPlaceOnATerminal", dense_hits, RewrittenInPlace, kTerminal},
    {"DenseHitsRewrittenWholeOnATerminal",  dense_hits,  RewrittenWhole,   kTerminal},
    {"DenseHitsRenamedOverOnATerminal",     dense_hits,  RenamedOver,      kTerminal},
    {"DenseHitsRemovedOnATerminal",         dense_hits,  Removed,          kTerminal},
    {"BelowStretchesRemovedThenAppended",     hits_below_stretches, RemovedThenAppended,     kPipe},
    {"BelowStretchesRenamedAwayThenAppended", hits_below_stretches, RenamedAwayThenAppended, kPipe},
    {"BelowStretchesRenamedOverThenAppended", hits_below_stretches, RenamedOverThenAppended, kPipe},
    {"BelowStretchesAppendedThroughALink",    hits_below_stretches, AppendedThroughAnotherName, kPipe},
    {"DenseHitsRemovedThenAppended",          dense_hits, RemovedThenAppended,     kPipe},
};
// clang-format on

class FileChangedInProgress : public testing::TestWithParam<InProgressCase> {};

// The file in progress is changed while its report waits for its reader: what comes after is
// what the tool alone, stopped at the same byte of its report, reads on from the file.  The
// tool waits only once its output takes nothing more, so with the pipe's size fixed (a
// terminal's is) it waits at the same byte with one CPU and with every CPU; the change is
// made once every thread sleeps, the workers holding what they read ahead.
TEST_P(FileChangedInProgress, GivesTheOneCpuRun)
{
    ONLY_ON_LINUX("pipes, pseudo-terminals and /proc");
    if (one_cpu_only()) GTEST_SKIP() << "one CPU: nothing reads ahead";
    const InProgressCase& c = GetParam();
    const InProgressFile b = c.file();
    std::vector<run::File> files = {{"SCANTAB", "a\nb\nc\nd\n"},
                                    {"a.txt", std::string(300000, 'x') + "\n"},
                                    {"b.txt", b.bytes}};
    // Enough files behind it for the workers to wait beside the tool.
    for (int i = 0; i < 1500; ++i) files.push_back({numbered("c", i), "x\n"});
    run::Result runs[2];  // one CPU, every CPU
    for (const bool one_cpu : {true, false}) {
        run::Folder folder;
        folder.add(files);
        run::Options options;
        options.out = c.out;
        options.pipe_size = c.out != kPipe    ? 0
                            : b.pipe_size > 0 ? b.pipe_size
                            : smaller_files() ? 4096
                                              : 65536;
        options.one_cpu = one_cpu;
        const auto running = folder.start(run::kZorpf, {}, options);
        ASSERT_NO_FATAL_FAILURE(wait_until_the_report_waits(*running));
        if (one_cpu) {
            ASSERT_TRUE(running->holds_open("/b.txt")) << "the report waits outside b.txt";
        } else {
            EXPECT_GE(running->threads(), 2) << "nothing read ahead";
        }
        make_change(c.change, folder.path() / "b.txt", b);
        runs[one_cpu ? 0 : 1] = running->finish();
    }
    run::expect_same_as_one_cpu(runs[1], runs[0], c.name);
}

INSTANTIATE_TEST_SUITE_P(ReadAheadRun, FileChangedInProgress, testing::ValuesIn(kInProgressCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
