// SPDX-License-Identifier: MIT
// Folders like the ones people search, big enough that the workers reach the end of their
// window of files and fill the room for pieces the tool has not taken yet: every CPU still
// gives the one-CPU run, under any limit on descriptors as well.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "same_run.h"

namespace {

// A folder of seeded random files; the seed is in every message.
struct BusyFolder {
    const char* name;
    unsigned seed;
    int fewest_files;
    int most_files;
    double largest;  // the sizes are spread evenly on a log scale from 100 bytes to this
    bool launched;   // also for the programs under qemu and Wine, which take 3 to 10 times as long
};

void PrintTo(const BusyFolder& kind, std::ostream* os)
{
    *os << kind.name << ", seed " << kind.seed;
}

// Hundreds of files up to 4 MB hold far more pieces than the room for them; more than a
// thousand files are more than the window.  With every CPU both hung, every thread asleep,
// where one CPU took a second.  The sanitizers take up to 30 times as long: they search two
// folders of fewer and smaller files (300 files up to 2 MB still hung with them).
// clang-format off
#ifndef ZORPF_SANITIZED
const BusyFolder kBusyFolders[] = {
    {"HundredsOfFilesUpTo4MB", 1, 300, 500, 4e6, false},
    {"MoreFilesThanTheWindowUpTo300KB", 2, 1100, 1500, 3e5, true},
    {"HundredsOfFilesUpTo4MBAgain", 3, 300, 500, 4e6, false},
};
#else
const BusyFolder kBusyFolders[] = {
    {"HundredsOfFilesUpTo2MB", 2, 300, 300, 2e6, false},
    {"MoreFilesThanTheWindowUpTo100KB", 2, 1100, 1100, 1e5, false},
};
#endif
// clang-format on

// A number from 0 to n - 1.
unsigned below(std::mt19937& rng, unsigned n) { return static_cast<unsigned>(rng() % n); }

const std::string& any_of(std::mt19937& rng, const std::vector<std::string>& words)
{
    return words[below(rng, static_cast<unsigned>(words.size()))];
}

// Short random words, of 1 to 9 letters.
std::vector<std::string> vocabulary(std::mt19937& rng)
{
    std::vector<std::string> words(2000);
    for (std::string& word : words)
        for (unsigned n = 1 + below(rng, 9); word.size() < n;)
            word += static_cast<char>('a' + below(rng, 26));
    return words;
}

// 50 of the vocabulary's words of 2 to 9 letters, one a line.
std::string scantab(std::mt19937& rng, const std::vector<std::string>& words,
                    std::vector<std::string>& keywords)
{
    while (keywords.size() < 50) {
        const std::string& word = any_of(rng, words);
        if (word.size() >= 2 && std::find(keywords.begin(), keywords.end(), word) == keywords.end())
            keywords.push_back(word);
    }
    std::string table;
    for (const std::string& keyword : keywords) table += keyword + "\n";
    return table;
}

std::string line_of(std::mt19937& rng, const std::vector<std::string>& words, unsigned count)
{
    std::string line;
    for (unsigned i = 0; i < count; ++i) (line += any_of(rng, words)) += ' ';
    line.back() = '\n';
    return line;
}

// Mostly .txt, which mundavel searches; some other extensions, none, and long names that
// take aliases.
std::string name_of(std::mt19937& rng, int i)
{
    char name[40];
    const unsigned kind = below(rng, 20);
    const char* pattern = kind == 0   ? "w%04d.dat"
                          : kind == 1 ? "w%04d"
                          : kind == 2 ? "a file of words %d.txt"
                                      : "w%04d.txt";
    std::snprintf(name, sizeof name, pattern, i);
    return name;
}

std::vector<run::File> busy_folder(const BusyFolder& kind)
{
    std::mt19937 rng(kind.seed);
    const std::vector<std::string> words = vocabulary(rng);
    std::vector<std::string> keywords;
    std::vector<run::File> files = {{"SCANTAB", scantab(rng, words, keywords)}};
    const auto span = static_cast<unsigned>(kind.most_files - kind.fewest_files + 1);
    const int count = kind.fewest_files + static_cast<int>(below(rng, span));
    std::uniform_real_distribution<double> log_size(std::log(100.0), std::log(kind.largest));
    for (int i = 0; i < count; ++i) {
        run::File file{name_of(rng, i), ""};
        if (below(rng, 100) == 0) {
            // Thousands of lines, each with a keyword among the words.
            for (unsigned n = 2000 + below(rng, 6000); n > 0; --n) {
                std::string line = line_of(rng, words, 1 + below(rng, 4));
                line.back() = ' ';
                file.bytes += line + any_of(rng, keywords) + "\n";
            }
        } else {
            const auto size = static_cast<std::size_t>(std::exp(log_size(rng)));
            while (file.bytes.size() < size) file.bytes += line_of(rng, words, 1 + below(rng, 12));
        }
        files.push_back(std::move(file));
    }
    return files;
}

struct Search {
    std::string program;
    long open_files;  // RLIMIT_NOFILE, 0 for none
};

// The number report of both programs, without a limit on descriptors and under one from the
// fewest a run can start with to 12 and one from 13 to 32; under the sanitizers only zorpf
// without a limit and mundavel under a limit.
std::vector<Search> searches(unsigned seed)
{
#ifdef ZORPF_SANITIZED
    constexpr unsigned kFewest = 8;  // the sanitizers' own runtime needs a few descriptors
#else
    constexpr unsigned kFewest = 4;
#endif
    std::mt19937 rng(seed);
    const long few = kFewest + below(rng, 13 - kFewest);
    const long more = 13 + below(rng, 20);
    std::vector<Search> all = {{run::kZorpf, 0}, {run::kMundavel, 0}};
    if (run::windows_programs()) return all;  // Wine keeps descriptors of its own
#ifdef ZORPF_SANITIZED
    return {{run::kZorpf, 0}, {run::kMundavel, seed % 2 ? few : more}};
#else
    for (const std::string& program : {run::kZorpf, run::kMundavel})
        for (const long limit : {few, more}) all.push_back({program, limit});
    return all;
#endif
}

class BusyFolderRun : public testing::TestWithParam<BusyFolder> {};

// Every CPU gives the one-CPU run: the same bytes, the same status, nothing on stderr.
TEST_P(BusyFolderRun, GivesTheOneCpuRun)
{
    if (run::one_cpu_only()) GTEST_SKIP() << "one CPU: nothing reads ahead";
    const BusyFolder& kind = GetParam();
    if (!run::kLauncher.empty() && !kind.launched)
        GTEST_SKIP() << "through a launcher, a folder of many files is enough";
    run::Folder folder;
    folder.add(busy_folder(kind));
    for (const Search& search : searches(kind.seed)) {
        run::Options options;
        options.open_files = search.open_files;
        const std::string program = std::filesystem::path(search.program).filename().string();
        run::expect_same_run(folder, search.program, {}, options,
                             "seed " + std::to_string(kind.seed) + ", " + program + ", ulimit -n " +
                                 std::to_string(search.open_files));
    }
}

INSTANTIATE_TEST_SUITE_P(ReadAheadRun, BusyFolderRun, testing::ValuesIn(kBusyFolders),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
