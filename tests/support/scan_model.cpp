// scan_model.cpp - the literal line loop, and the same loop over the filtered reader.
#include "scan_model.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "keyword_filter.h"
#include "memory_source.h"
#include "text_file.h"

namespace model {
namespace {

template <typename NextPiece>
std::string line_loop(const std::vector<std::string>& keywords, NextPiece next_piece)
{
    std::string report;
    char rc[255];
    int hit = 0;
    while (next_piece(rc)) {
        if (hit == 3) break;
        for (char* c = rc; *c != '\0'; ++c)
            if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 32);
        for (std::size_t j = 0; j < keywords.size(); ++j) {
            if (std::strstr(rc, keywords[j].c_str()) == nullptr) continue;
            report += std::to_string(j) + ":" + rc + "|\n";
            if (hit < 32767) ++hit;
        }
    }
    return report;
}

}  // namespace

std::vector<std::string> reference_pieces(const std::string& bytes, std::size_t max_len)
{
    std::string text;
    for (char c : bytes) {
        if (c == '\x1a') break;
        if (c != '\r') text += c;
    }
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        piece += c;
        if (c == '\n' || piece.size() == max_len) {
            pieces.push_back(piece);
            piece.clear();
        }
    }
    if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

std::string scan_literal(const std::string& bytes, const std::vector<std::string>& keywords,
                         std::size_t step)
{
    MemorySource source(bytes, step);
    auto reader = std::make_unique<dos::TextReader>();
    reader->start(&source);
    return line_loop(keywords, [&](char* rc) {
        std::size_t len = 0;
        return reader->next_piece(rc, 254, &len);
    });
}

std::string scan_filtered(const std::string& bytes, const std::vector<std::string>& keywords,
                          std::size_t step)
{
    std::vector<std::string_view> views(keywords.begin(), keywords.end());
    KeywordFilter filter;
    filter.build(views);
    MemorySource source(bytes, step);
    auto reader = std::make_unique<dos::TextReader>();
    reader->start(&source);
    return line_loop(keywords, [&](char* rc) {
        std::size_t len = 0;
        return reader->next_candidate(rc, 254, &len, filter);
    });
}

}  // namespace model
