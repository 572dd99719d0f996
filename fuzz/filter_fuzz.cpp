// SPDX-License-Identifier: MIT
// filter_fuzz.cpp - the filtered scan must report exactly what the literal scan reports, with
// every search routine that can serve the keywords, the reader running its vector routines
// and its scalar ones.
//
// Input: a step byte (how many bytes each read delivers, 0 for whole blocks), then keywords
// separated by NUL up to a double NUL, then the text.
//
// Built with FUZZ_AT_BLOCK, a shift byte follows the step byte, and the text comes after
// lines of a byte that no keyword holds, so that the reader's first block ends `shift` times
// 4 bytes into the text: the filter meets the border in every state the text leaves it in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scan_model.h"

namespace {

using Filters = std::vector<std::pair<KeywordFilter::Routine, std::unique_ptr<KeywordFilter>>>;

// Auto's filter for the keywords, then one of each routine it says can serve them.  Building
// is the most of a run on a short input, and what it builds depends on the keywords alone,
// while most inputs are a corpus entry's keywords with other text: the filters of the last
// few dozen keyword tables are kept.
const Filters& filters_for(const std::vector<std::string>& keywords)
{
    static std::map<std::vector<std::string>, Filters> kept;
    if (const auto it = kept.find(keywords); it != kept.end()) return it->second;
    if (kept.size() >= 64) kept.clear();
    Filters& filters = kept[keywords];
    const std::vector<std::string_view> views(keywords.begin(), keywords.end());
    using R = KeywordFilter::Routine;
    for (const R routine : {R::Auto, R::OneScalar, R::OneVector, R::Streamed, R::RareBytes,
                            R::Packed, R::PackedScalar, R::Packed64}) {
        if (routine != R::Auto && !filters.front().second->serves(routine)) continue;
        auto filter = std::make_unique<KeywordFilter>();
        filter->build(views, routine);
        filters.emplace_back(routine, std::move(filter));
    }
    return filters;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
#ifdef FUZZ_AT_BLOCK
    constexpr std::size_t kHead = 2;
#else
    constexpr std::size_t kHead = 1;
#endif
    if (size < kHead) return 0;
    const std::string input(reinterpret_cast<const char*>(data + kHead), size - kHead);
    const std::size_t step = data[0] == 0 ? SIZE_MAX : data[0];
    const std::size_t split = input.find(std::string("\0\0", 2));
    const std::string table = input.substr(0, split);
    std::string text = split == std::string::npos ? std::string() : input.substr(split + 2);

    std::vector<std::string> keywords;
    std::size_t from = 0;
    while (keywords.size() < 50) {
        const std::size_t nul = table.find('\0', from);
        std::string kw =
            table.substr(from, nul == std::string::npos ? std::string::npos : nul - from);
        for (char& c : kw)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);  // as the table holds them
        keywords.push_back(kw);
        if (nul == std::string::npos) break;
        from = nul + 1;
    }
#ifdef FUZZ_AT_BLOCK
    if (text.empty()) return 0;
    char filler = '-';
    for (const char c : std::string("-#~.;qj")) {
        filler = c;
        const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
        bool held = false;
        for (const std::string& kw : keywords) held = held || kw.find(upper) != std::string::npos;
        if (!held) break;
    }
    text = model::across_block_border(text, data[1], std::string(79, filler) + '\n');
#endif
    const std::string literal = model::scan_literal(text, keywords);
    for (const auto& [routine, filter] : filters_for(keywords))
        for (const auto reader :
             {dos::bytes::Routines::Best, dos::bytes::Routines::Avx2, dos::bytes::Routines::Scalar})
            if (model::scan_filtered(text, keywords, *filter, step, reader) != literal)
                std::abort();
    return 0;
}
