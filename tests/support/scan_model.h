// SPDX-License-Identifier: MIT
// scan_model.h - the line loop of one file done literally and done through the filter, so
// that the two can be compared on any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keyword_filter.h"
#include "memory_source.h"
#include "text_file.h"

namespace model {

/// DOS text mode the plain way: the text up to the first 0x1A without its CRs, cut into
/// pieces at line feeds and every max_len characters.
std::vector<std::string> reference_pieces(const std::string& bytes, std::size_t max_len = 254);

/// Every piece the text reader hands out of source, or with a filter only those of the
/// lines it flags; the reader runs the byte routines given, or those it picks itself.
std::vector<std::string> reader_pieces(MemorySource source, std::size_t max_len = 254,
                                       const dos::LineFilter* filter = nullptr,
                                       std::optional<dos::bytes::Routines> routines = {});

/// As reader_pieces, but the text cut into stretches of `stretch` bytes, each read by a reader
/// of its own through a StretchSource, as the read-ahead's workers read a big file; the
/// stretches' pieces one after the other until one ends the text.  Each stretch reads from
/// its own copy of the source (the bytes, the read size and the failing reads).
std::vector<std::string> stretch_pieces(const std::string& bytes, std::size_t stretch,
                                        std::size_t max_len = 254,
                                        const dos::LineFilter* filter = nullptr,
                                        std::size_t step = SIZE_MAX,
                                        std::size_t fail_after = SIZE_MAX);

/// The pieces that hold one of the keywords (upper case) as the line loop searches them:
/// upper-cased, up to their first NUL byte.  A filter may flag more, and which more depends on
/// where a line lies in the reader's buffer (its look for runs of NUL bytes goes by address):
/// readers that fill their buffers differently agree on these.
std::vector<std::string> holding(const std::vector<std::string>& pieces,
                                 const std::vector<std::string>& keywords);

/// What the line loop reports for these pieces of one file, one line per hit.
std::string line_loop(const std::vector<std::string>& keywords,
                      const std::vector<std::string>& pieces);

/// What the line loop of one file reports, one line per hit ("<keyword index>:<piece>"):
/// each piece upper-cased and searched for every keyword in order, the file done when a
/// piece comes while the hit count stands at 3.  Pieces come from the reader, in reads of
/// at most `step` bytes, either all of them (literal) or those the filter flags, the filter
/// searching with the routine given (or Auto's where that one cannot serve the keywords).
std::string scan_literal(const std::string& bytes, const std::vector<std::string>& keywords,
                         std::size_t step = SIZE_MAX);
std::string scan_filtered(const std::string& bytes, const std::vector<std::string>& keywords,
                          std::size_t step = SIZE_MAX,
                          KeywordFilter::Routine routine = KeywordFilter::Routine::Auto,
                          std::optional<dos::bytes::Routines> reader_routines = {});
/// As scan_filtered, with a filter already built for these keywords.
std::string scan_filtered(const std::string& bytes, const std::vector<std::string>& keywords,
                          const KeywordFilter& filter, std::size_t step,
                          std::optional<dos::bytes::Routines> reader_routines = {});

/// text behind a lead of unit, repeated and cut, that ends 4 * back bytes before the reader's
/// first block border, so that text lies across that border.
std::string across_block_border(const std::string& text, std::uint8_t back,
                                const std::string& unit);

/// The routines that can serve these keywords on this processor, Auto first.
std::vector<KeywordFilter::Routine> routines_for(const std::vector<std::string>& keywords);

}  // namespace model
