// SPDX-License-Identifier: MIT
// scan_model.cpp - the literal line loop, and the same loop over the filtered reader.
#include "scan_model.h"

#include <memory>
#include <new>
#include <string_view>

#include "keyword_filter.h"
#include "memory_source.h"
#include "stretch_source.h"
#include "text_file.h"

namespace model {

namespace {

// A piece as the line loop searches it: up to its first NUL byte, upper-cased.
std::string as_searched(const std::string& piece)
{
    std::string rc(piece.c_str());
    for (char& c : rc)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return rc;
}

// A reader made afresh in storage kept for the thread: a reader is some 129 KiB, which the
// allocator would otherwise map and the kernel clear on every call, the most of a fuzz run
// on a short input.
dos::TextReader* fresh_reader()
{
    static thread_local const std::unique_ptr<dos::TextReader> kept(new dos::TextReader);
    dos::TextReader* reader = kept.get();
    reader->~TextReader();
    return new (reader) dos::TextReader;
}

}  // namespace

std::string line_loop(const std::vector<std::string>& keywords,
                      const std::vector<std::string>& pieces)
{
    std::string report;
    int hit = 0;
    for (const std::string& piece : pieces) {
        if (hit == 3) break;
        const std::string rc = as_searched(piece);
        for (std::size_t j = 0; j < keywords.size(); ++j) {
            if (rc.find(keywords[j]) == std::string::npos) continue;
            report += std::to_string(j) + ":" + rc + "|\n";
            if (hit < 32767) ++hit;
        }
    }
    return report;
}

std::vector<std::string> holding(const std::vector<std::string>& pieces,
                                 const std::vector<std::string>& keywords)
{
    std::vector<std::string> kept;
    for (const std::string& piece : pieces) {
        const std::string rc = as_searched(piece);
        for (const std::string& k : keywords) {
            if (rc.find(k) == std::string::npos) continue;
            kept.push_back(piece);
            break;
        }
    }
    return kept;
}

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

std::vector<std::string> reader_pieces(MemorySource source, std::size_t max_len,
                                       const dos::LineFilter* filter,
                                       std::optional<dos::bytes::Routines> routines)
{
    dos::TextReader* const reader = fresh_reader();
    if (routines) reader->use(*routines);
    reader->start(&source);
    std::vector<std::string> pieces;
    std::string buf(max_len + 1, '\0');
    std::size_t len = 0;
    while (filter ? reader->next_candidate(buf.data(), max_len, &len, *filter)
                  : reader->next_piece(buf.data(), max_len, &len))
        pieces.emplace_back(buf.data(), len);
    return pieces;
}

std::vector<std::string> stretch_pieces(const std::string& bytes, std::size_t stretch,
                                        std::size_t max_len, const dos::LineFilter* filter,
                                        std::size_t step, std::size_t fail_after)
{
    dos::TextReader* const reader = fresh_reader();
    auto room = std::make_unique<char[]>(dos::TextReader::kBlock);
    std::vector<std::string> pieces;
    std::string buf(max_len + 1, '\0');
    for (std::size_t begin = 0;; begin += stretch) {
        MemorySource file(bytes, step, fail_after);
        file.seek(begin);
        const bool last = bytes.size() - begin <= stretch;
        dos::StretchSource source;
        source.start(&file, begin, last ? dos::StretchSource::kNoEnd : begin + stretch,
                     begin == 0 ? nullptr : room.get());
        reader->start(&source);
        std::size_t len = 0;
        while (filter ? reader->next_candidate(buf.data(), max_len, &len, *filter)
                      : reader->next_piece(buf.data(), max_len, &len))
            pieces.emplace_back(buf.data(), len);
        // A stretch whose start cannot be found is met only after a stretch before it failed.
        if (source.broken()) pieces.emplace_back("(broken)");
        if (!source.goes_on() || reader->failed()) return pieces;
    }
}

std::string scan_literal(const std::string& bytes, const std::vector<std::string>& keywords,
                         std::size_t step)
{
    return line_loop(keywords, reader_pieces(MemorySource(bytes, step)));
}

std::string scan_filtered(const std::string& bytes, const std::vector<std::string>& keywords,
                          std::size_t step, KeywordFilter::Routine routine,
                          std::optional<dos::bytes::Routines> reader_routines)
{
    std::vector<std::string_view> views(keywords.begin(), keywords.end());
    KeywordFilter filter;
    filter.build(views, routine);
    return scan_filtered(bytes, keywords, filter, step, reader_routines);
}

std::string scan_filtered(const std::string& bytes, const std::vector<std::string>& keywords,
                          const KeywordFilter& filter, std::size_t step,
                          std::optional<dos::bytes::Routines> reader_routines)
{
    return line_loop(keywords,
                     reader_pieces(MemorySource(bytes, step), 254, &filter, reader_routines));
}

std::vector<KeywordFilter::Routine> routines_for(const std::vector<std::string>& keywords)
{
    using R = KeywordFilter::Routine;
    std::vector<std::string_view> views(keywords.begin(), keywords.end());
    KeywordFilter filter;
    filter.build(views);
    std::vector<R> routines{R::Auto};
    for (const R r : {R::OneScalar, R::OneVector, R::Streamed, R::RareBytes, R::Packed,
                      R::PackedScalar, R::Packed64})
        if (filter.serves(r)) routines.push_back(r);
    return routines;
}

std::string across_block_border(const std::string& text, std::uint8_t back, const std::string& unit)
{
    const std::size_t lead = dos::TextReader::kBlock - 4 * std::size_t{back};
    std::string led;
    led.reserve(lead + text.size());
    while (led.size() < lead) led.append(unit, 0, lead - led.size());
    return led + text;
}

}  // namespace model
