// SPDX-License-Identifier: MIT
// make_corpus.cpp - a seeded folder of prose-like text for the benchmark.
//
//   make_corpus DIR FILES BYTES_PER_FILE SEED [HIT_FILES [plain|mixed]]
//   make_corpus binary FILE BYTES SEED [WORDS...]
//
// Writes FILES files of about BYTES_PER_FILE bytes into DIR: mixed-case lines of 20 to 120
// characters, one line in a hundred longer than 254, a fifth of the files with CR LF, a
// tenth ending in 0x1A.  Also writes DIR/SCANTAB and DIR.words (the same 50 keywords, one per
// line, for grep and rg) and DIR.word (the first keyword).  The keywords never occur in the
// text, except in HIT_FILES files chosen by the seed, which hold one of them in one line.
// The keywords hold an x or a q, which the text never does; with "plain" they are made of
// the text's own syllables, so that no rare byte sets them apart; with "mixed" they are too,
// but of 4 to 12 letters, a third of them shorter than 6, as keyword tables mix short words
// and long ones.
//
// The second form writes one file of seeded random bytes, every value but 0x1A, so that a
// line feed comes now and then (one byte in 255 on average).  With WORDS (keyword lists, one
// per line), no keyword of them stands in the bytes, in either case: the last byte of each
// place where one would is made a digit, so that a search reads the whole file.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

std::mt19937_64 rng;

std::size_t pick(std::size_t n)
{
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

std::string pseudo_word(std::size_t syllables)
{
    static const char* const kOnsets[] = {"b", "c",  "d",  "f",  "g",  "h",  "l",
                                          "m", "n",  "p",  "r",  "s",  "t",  "v",
                                          "w", "st", "tr", "ch", "th", "sh", "pl"};
    static const char* const kVowels[] = {"a", "e", "i", "o", "u", "ea", "ou", "io"};
    static const char* const kCodas[] = {"", "", "n", "r", "s", "t", "nd", "ng", "ll", "ck"};
    std::string w;
    for (std::size_t i = 0; i < syllables; ++i)
        w += std::string(kOnsets[pick(21)]) + kVowels[pick(8)] + kCodas[pick(10)];
    return w;
}

// A run of syllables cut to a length of 4 to 12 letters: 4 or 5 for every third keyword.
std::string mixed_word(std::size_t index)
{
    const std::size_t length = index % 3 == 0 ? 4 + index / 3 % 2 : 6 + pick(7);
    std::string w;
    while (w.size() < length) w += pseudo_word(1);
    w.resize(length);
    return w;
}

}  // namespace

// Makes the last byte of every place in block where a keyword ends (letters folded) a digit;
// tail holds the letters that ended the bytes before the block, folded, and comes back so.
void break_keywords(std::vector<char>& block, const std::vector<std::string>& keywords,
                    std::string& tail)
{
    const auto folded = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); };
    const auto letter = [&](char c) { return folded(c) >= 'A' && folded(c) <= 'Z'; };
    std::string window = tail;  // the letters of the current run, folded, at most 24
    for (char& c : block) {
        if (c == '\r') continue;  // the search drops CRs: a keyword runs on across one
        if (!letter(c)) {
            window.clear();
            continue;
        }
        window += folded(c);
        if (window.size() > 24) window.erase(0, 1);
        for (const std::string& kw : keywords) {
            if (kw.size() <= window.size() &&
                window.compare(window.size() - kw.size(), kw.size(), kw) == 0) {
                c = '0';
                window.clear();
                break;
            }
        }
    }
    tail = window;
}

int binary(const char* path, std::size_t bytes, const std::vector<std::string>& keywords)
{
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::string tail;
    for (std::size_t written = 0; written < bytes; written += block.size()) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            std::uint64_t r = rng();
            for (std::size_t b = 0; b < 8; ++b, r >>= 8)
                block[i + b] = static_cast<char>((r & 0xFF) == 0x1A ? 0x1B : r & 0xFF);
        }
        if (!keywords.empty()) break_keywords(block, keywords, tail);
        out.write(block.data(),
                  static_cast<std::streamsize>(std::min(block.size(), bytes - written)));
    }
    return out ? 0 : 1;
}

int main(int argc, char** argv)
{
    if (argc >= 5 && std::string(argv[1]) == "binary") {
        rng.seed(std::strtoull(argv[4], nullptr, 10));
        std::vector<std::string> keywords;
        for (int a = 5; a < argc; ++a) {
            std::ifstream words(argv[a]);
            for (std::string w; std::getline(words, w);) {
                for (char& c : w) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
                if (!w.empty()) keywords.push_back(w);
            }
        }
        return binary(argv[2], std::strtoull(argv[3], nullptr, 10), keywords);
    }
    if (argc < 5) {
        std::fprintf(stderr, "usage: make_corpus DIR FILES BYTES_PER_FILE SEED [HIT_FILES]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::size_t files = std::strtoul(argv[2], nullptr, 10);
    const std::size_t bytes = std::strtoul(argv[3], nullptr, 10);
    rng.seed(std::strtoull(argv[4], nullptr, 10));
    const std::size_t hit_files = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 0;
    const std::string kind = argc > 6 ? argv[6] : "";
    const bool plain = kind == "plain" || kind == "mixed";

    std::vector<std::string> vocabulary = {"the", "and",  "of", "to",  "in", "is", "that", "for",
                                           "it",  "with", "as", "was", "on", "be", "at",   "by"};
    while (vocabulary.size() < 3000) vocabulary.push_back(pseudo_word(1 + pick(3)));

    // Keywords: pseudo-words with letters the vocabulary's syllables never join this way.
    std::vector<std::string> keywords;
    while (keywords.size() < 50) {
        std::string kw = kind == "mixed" ? mixed_word(keywords.size())
                         : plain         ? pseudo_word(3)
                                         : pseudo_word(2) + "xq"[pick(2)] + pseudo_word(1);
        if (kw.size() > 24) continue;
        bool occurs = false;
        for (const auto& w : vocabulary) occurs = occurs || w.find(kw) != std::string::npos;
        const bool again = std::find(keywords.begin(), keywords.end(), kw) != keywords.end();
        if (!occurs && !again && kw.find_first_of("BREAK") == std::string::npos)
            keywords.push_back(kw);
    }
    std::ofstream(dir + "/SCANTAB") << [&] {
        std::string s;
        for (const auto& k : keywords) s += k + "\n";
        return s;
    }();
    std::ofstream words(dir + ".words");
    for (const auto& k : keywords) words << k << "\n";
    std::ofstream(dir + ".word") << keywords.front();

    std::set<std::size_t> hitting;
    while (hitting.size() < hit_files && hitting.size() < files) hitting.insert(pick(files));

    std::string text;
    for (std::size_t f = 0; f < files; ++f) {
        const bool crlf = pick(5) == 0;
        const bool sub_end = pick(10) == 0;
        const std::size_t hit_line = hitting.count(f) ? pick(bytes / 70 + 1) : SIZE_MAX;
        text.clear();
        for (std::size_t line = 0; text.size() < bytes; ++line) {
            const std::size_t length = pick(100) == 0 ? 255 + pick(400) : 20 + pick(101);
            std::string l;
            bool sentence_start = true;
            bool hit_placed = line != hit_line;
            while (l.size() < length) {
                std::string w = vocabulary[pick(vocabulary.size())];
                if (!hit_placed && l.size() > length / 2) {
                    w = keywords[pick(keywords.size())];
                    hit_placed = true;
                }
                if (sentence_start) w[0] = static_cast<char>(w[0] - 32);
                if (pick(40) == 0)
                    for (char& c : w) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
                sentence_start = pick(10) == 0;
                l += w + (sentence_start ? ". " : pick(12) == 0 ? ", " : " ");
            }
            l.pop_back();
            text += l + (crlf ? "\r\n" : "\n");
        }
        if (sub_end) text += '\x1a';
        char name[64];
        std::snprintf(name, sizeof name, "/doc%05zu.txt", f);
        std::ofstream(dir + name, std::ios::binary) << text;
    }
    return 0;
}
