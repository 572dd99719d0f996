// SPDX-License-Identifier: MIT
// Read-ahead is invisible: seeded random folders searched with every CPU (worker threads read
// ahead) and with one (none do) give the same bytes and the same status.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>

#include "cases.h"

namespace {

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

TEST(ReadAheadRun, EveryCpuAndOneCpuGiveTheSameRun)
{
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2)
        GTEST_SKIP() << "one CPU: nothing reads ahead";
    for (unsigned seed = 1; seed <= 10; ++seed) {
        std::mt19937 rng(seed);
        run::Folder folder;
        std::vector<run::File> files = {{"SCANTAB", "alpha\nkey\nbeta\n\x1a"}};
        // Every third folder holds hundreds of small files, which are read ahead from the
        // first on; in the others read-ahead starts at the first big file.
        const bool many_small = seed % 3 == 0;
        const int count = static_cast<int>(many_small ? 300 + rng() % 100 : 5 + rng() % 50);
        for (int n = 0; n < count; ++n) files.push_back(random_file(rng, n, many_small));
        folder.add(files);
        for (const auto& args : std::vector<std::vector<std::string>>{{}, {"key"}, {"er", "x"}}) {
            run::Options one;
            one.one_cpu = true;
            const run::Result sequential = folder.run(run::kZorpf, args, one);
            const run::Result ahead = folder.run(run::kZorpf, args);
            EXPECT_EQ(run::visible(ahead.out), run::visible(sequential.out)) << "seed " << seed;
            EXPECT_EQ(ahead.status, sequential.status) << "seed " << seed;
            EXPECT_EQ(ahead.err, "");
            EXPECT_EQ(sequential.err, "");
        }
    }
}

}  // namespace

// The comparison above means something only if threads do read ahead: they run beside the
// tool while it reads a file, and with one CPU there are none.
TEST(ReadAheadRun, WorkersRunBesideTheToolOnlyWithMoreThanOneCpu)
{
    ONLY_ON_LINUX("threads counted in /proc");
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2)
        GTEST_SKIP() << "one CPU: nothing reads ahead";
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
        for (int waited = 0; !running->holds_open("/c.txt") && waited < 30000; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(running->holds_open("/c.txt"));
        for (int waited = 0; !one_cpu && running->threads() < 2 && waited < 30000; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (one_cpu) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(running->threads(), 1);
        } else {
            EXPECT_GE(running->threads(), 2);
        }
    }
}
