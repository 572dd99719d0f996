// SPDX-License-Identifier: MIT
// filter_speed.cpp - each search routine of the keyword filter, forced, over files held in
// memory: how fast the reader and the filter go without the disk, on one thread.
//
//   filter_speed KEYWORDS FILE...     KEYWORDS: one per line, as in SCANTAB
//
// Prints, per routine that can serve the keywords: its name (and for auto, the one it picks),
// GB/s, and the pieces flagged; then the routine Auto picks once more, with the reader running
// its AVX2 and its scalar byte routines.  FILTER_ONLY=NAME times that routine alone,
// FILTER_ROUNDS the best of how many rounds (5), FILTER_BYTES reads each file only so far.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "keyword_filter.h"
#include "text_file.h"

namespace {

class ViewSource : public dos::ByteSource {
public:
    explicit ViewSource(const std::string& bytes) : bytes_(bytes) {}
    long read(char* dst, std::size_t n) override
    {
        const std::size_t take = std::min(n, bytes_.size() - pos_);
        std::memcpy(dst, bytes_.data() + pos_, take);
        pos_ += take;
        return static_cast<long>(take);
    }

private:
    const std::string& bytes_;
    std::size_t pos_ = 0;
};

// The file, or its first FILTER_BYTES bytes where that is set.
std::string slurp(const char* path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    auto size = static_cast<std::size_t>(in.tellg());
    if (const char* most = std::getenv("FILTER_BYTES"))
        size = std::min<std::size_t>(size, std::strtoull(most, nullptr, 10));
    std::string bytes(size, '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: filter_speed KEYWORDS FILE...\n");
        return 2;
    }
    std::vector<std::string> keywords;
    {
        std::ifstream table(argv[1], std::ios::binary);
        for (std::string line; std::getline(table, line) && keywords.size() < 50;) {
            for (char& c : line)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            keywords.push_back(line.substr(0, 24));
        }
    }
    std::vector<std::string> files;
    std::size_t total = 0;
    for (int i = 2; i < argc; ++i) {
        files.push_back(slurp(argv[i]));
        total += files.back().size();
    }
    std::vector<std::string_view> views(keywords.begin(), keywords.end());
    const char* rounds_set = std::getenv("FILTER_ROUNDS");
    const int rounds = rounds_set != nullptr ? std::max(1, std::atoi(rounds_set)) : 5;
    using R = KeywordFilter::Routine;
    const std::pair<R, const char*> routines[] = {
        {R::Auto, "auto"},
        {R::OneScalar, "one, scalar"},
        {R::OneVector, "one, vector"},
        {R::Streamed, "streamed DFA"},
        {R::RareBytes, "rare bytes"},
        {R::Packed, "packed"},
        {R::PackedScalar, "packed, scalar"},
        {R::Packed64, "packed, 64"},
    };
    const auto name_of = [&](R routine) {
        for (const auto& [r, name] : routines)
            if (r == routine) return name;
        return routine == R::Nothing ? "nothing" : "everything";
    };
    const auto time = [&](R routine, const char* name, dos::bytes::Routines reading) {
        KeywordFilter filter;
        if (!filter.build(views, routine)) return;
        auto reader = std::make_unique<dos::TextReader>();
        reader->use(reading);
        char piece[256];
        double best = 1e9;
        std::size_t flagged = 0;
        for (int round = 0; round < rounds; ++round) {
            flagged = 0;
            const auto start = std::chrono::steady_clock::now();
            for (const std::string& file : files) {
                ViewSource source(file);
                reader->start(&source);
                std::size_t len = 0;
                while (reader->next_candidate(piece, 254, &len, filter)) ++flagged;
            }
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            best = std::min(best, took.count());
        }
        std::string label = name;
        if (routine == R::Auto) label += std::string(" (") + name_of(filter.routine()) + ")";
        std::printf("%-34s %6.2f GB/s  %zu pieces flagged\n", label.c_str(),
                    static_cast<double>(total) / best / 1e9, flagged);
    };
    const char* only = std::getenv("FILTER_ONLY");
    // One pass untimed first: the first routine timed then finds the processor as the others do.
    {
        KeywordFilter filter;
        filter.build(views);
        const auto reader = std::make_unique<dos::TextReader>();
        char piece[256];
        std::size_t len = 0;
        for (const std::string& file : files) {
            ViewSource source(file);
            reader->start(&source);
            while (reader->next_candidate(piece, 254, &len, filter)) {
            }
        }
    }
    for (const auto& [routine, name] : routines)
        if (only == nullptr || std::strcmp(only, name) == 0)
            time(routine, name, dos::bytes::Routines::Best);
    if (only != nullptr) return 0;
    time(R::Auto, "auto, reader AVX2", dos::bytes::Routines::Avx2);
    time(R::Auto, "auto, reader scalar", dos::bytes::Routines::Scalar);
    return 0;
}
