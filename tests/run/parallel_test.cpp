// SPDX-License-Identifier: MIT
// Read-ahead is invisible: seeded random folders searched with every CPU (worker threads read
// ahead) and with one (none do) give the same bytes and the same status.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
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

// Names long enough to need aliases, so that the listing needs memory of its own.
std::vector<run::File> many_long_names()
{
    std::vector<run::File> files = {{"SCANTAB", "urgent\n"}};
    for (int i = 0; i < 6000; ++i)
        files.push_back({"a file with a long name " + std::to_string(i) + ".txt", "urgent\n"});
    return files;
}

// A file of 2.3 MB, read in stretches, every line of it with two hits (the count never stands
// at 3, so all are reported), and small files behind it.
std::vector<run::File> big_file_with_many_hits()
{
    std::string big;
    for (int i = 0; i < 120000; ++i) big += "an urgent key here\n";
    std::vector<run::File> files = {{"SCANTAB", "urgent\nkey\n"}, {"big.txt", big}};
    for (int i = 0; i < 20; ++i) files.push_back({numbered("f", i), "urgent\n"});
    return files;
}

struct MemoryCase {
    const char* name;
    std::vector<run::File> (*files)();
    // The limits tried, in MiB from the least in which the whole one-CPU search runs.
    long from_mib;
    long to_mib;
    long step_mib;
    int tries;  // runs with every CPU at each limit
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
const MemoryCase kMemoryCases[] = {
    // Around the least: some limits run out of memory on one CPU too.
    {"AroundTheLeastWithManyLongNames", many_long_names,          -6,  2, 1, 1},
    // Above it, one CPU runs whole, and so must every CPU: with 8 to 24 MiB more, every CPU
    // ended with 100 and a cut report, nothing else to tell.
    {"AboveTheLeastWithABigFile",       big_file_with_many_hits,   0, 32, 2, 3},
};
// clang-format on

class OutOfMemory : public testing::TestWithParam<MemoryCase> {};

// Out of memory is a failure like any other: what was found is written out, the status is 100
// and nothing goes to standard error.  Under any limit that lets the program start, the run is
// the one-CPU run; a limit at or above the least a one-CPU run needs lets it run whole.
TEST_P(OutOfMemory, EndsWithStatus100AndNothingOnStderr)
{
    ONLY_ON_LINUX("address-space limits");
    NOT_UNDER_EMULATION("qemu reserves the guest's address space by rules of its own");
#ifdef ZORPF_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory takes more address space than any limit";
#endif
    if (one_cpu_only()) GTEST_SKIP() << "one CPU: nothing reads ahead";
    const MemoryCase& c = GetParam();
    run::Folder folder;
    folder.add(c.files());
    const auto run_with = [&](long limit, bool one_cpu) {
        run::Options options;
        options.address_space = limit;
        options.one_cpu = one_cpu;
        return folder.run(run::kZorpf, {}, options);
    };
    // The least address space in which the whole one-CPU search runs, to 256 KiB.
    constexpr long kMiB = 1L << 20;
    long low = 4 * kMiB;
    long high = 256 * kMiB;
    ASSERT_EQ(run_with(high, true).status, 255);
    while (high - low > kMiB / 4) {
        const long mid = low + (high - low) / 2;
        (run_with(mid, true).status == 255 ? high : low) = mid;
    }
    int failed = 0;
    for (long mib = c.from_mib; mib <= c.to_mib; mib += c.step_mib) {
        const long limit = high + mib * kMiB;
        const std::string what = "limit " + std::to_string(limit) + " (" + (mib >= 0 ? "+" : "") +
                                 std::to_string(mib) + " MiB)";
        const run::Result one = run_with(limit, true);
        // Too little to start at all: zorpf's banner comes first thing, whatever follows.
        if (one.out.empty()) continue;
        EXPECT_EQ(one.err, "") << what;
        EXPECT_EQ(one.signal, 0) << what;
        EXPECT_TRUE(one.status == 255 || one.status == 100) << what;
        if (mib >= 0) {
            EXPECT_EQ(one.status, 255) << what << ": one CPU ran whole with less";
        }
        failed += one.status == 100 ? 1 : 0;
        for (int n = 1; n <= c.tries; ++n)
            run::expect_same_as_one_cpu(run_with(limit, false), one,
                                        what + ", run " + std::to_string(n));
    }
    if (c.from_mib < 0) {
        EXPECT_GT(failed, 0) << "no limit ran out of memory";
    }
}

INSTANTIATE_TEST_SUITE_P(ReadAheadRun, OutOfMemory, testing::ValuesIn(kMemoryCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
