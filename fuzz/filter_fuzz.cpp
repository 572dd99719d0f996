// SPDX-License-Identifier: MIT
// filter_fuzz.cpp - the filtered scan must report exactly what the literal scan reports, with
// every search routine that can serve the keywords, the reader running its vector routines
// and its scalar ones.
//
// Input: a step byte (how many bytes each read delivers, 0 for whole blocks), then keywords
// separated by NUL up to a double NUL, then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "scan_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t step = data[0] == 0 ? SIZE_MAX : data[0];
    const std::size_t split = input.find(std::string("\0\0", 2));
    const std::string table = input.substr(0, split);
    const std::string text = split == std::string::npos ? std::string() : input.substr(split + 2);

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
    const std::string literal = model::scan_literal(text, keywords);
    for (const KeywordFilter::Routine routine : model::routines_for(keywords))
        for (const auto reader :
             {dos::bytes::Routines::Best, dos::bytes::Routines::Avx2, dos::bytes::Routines::Scalar})
            if (model::scan_filtered(text, keywords, step, routine, reader) != literal)
                std::abort();
    return 0;
}
