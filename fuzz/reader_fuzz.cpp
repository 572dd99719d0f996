// SPDX-License-Identifier: MIT
// reader_fuzz.cpp - the text reader's pieces must be those of the plain model of DOS text.
//
// Each input is read with the byte routines of this processor and with their scalar twins,
// and in stretches, a reader for each, as the read-ahead reads a big file: the stretches'
// pieces one after another must be the same.  Input: a step byte (bytes per read, 0 for
// whole blocks), a piece-length byte (which also sets the stretch size), the text.
//
// Built with FUZZ_AT_BLOCK, a shift byte follows the piece-length byte, and the text comes
// after a lead of its own bytes over and over, so that the reader's first block ends `shift`
// times 4 bytes into it; the stretches then end near that border too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bytes.h"
#include "memory_source.h"
#include "scan_model.h"
#include "text_file.h"

namespace {

// Flags every line: the filtered path must then hand out every piece.
class FlagAll : public dos::LineFilter {
public:
    const char* first_candidate(const char* begin, const char*) const override { return begin; }
    bool flags_every_piece() const override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
#ifdef FUZZ_AT_BLOCK
    constexpr std::size_t kHead = 3;
#else
    constexpr std::size_t kHead = 2;
#endif
    if (size < kHead) return 0;
    const std::size_t step = data[0] == 0 ? SIZE_MAX : data[0];
    const std::size_t max_len = 1 + data[1] % 254;
    std::string text(reinterpret_cast<const char*>(data + kHead), size - kHead);
#ifdef FUZZ_AT_BLOCK
    if (text.empty()) return 0;
    const std::size_t lead = dos::TextReader::kBlock - 4 * std::size_t{data[2]};
    text = model::across_block_border(text, data[2], text);
    const std::size_t stretches[] = {lead + data[1] % 64, dos::TextReader::kBlock + 509};
#else
    const std::size_t stretches[] = {std::size_t{1} + data[1] / 8, 509};
#endif
    const std::vector<std::string> want = model::reference_pieces(text, max_len);
    const FlagAll all;
    // With the byte routines of this processor, and with their scalar twins.
    for (const auto routines :
         {dos::bytes::Routines::Best, dos::bytes::Routines::Avx2, dos::bytes::Routines::Scalar}) {
        dos::bytes::force(routines);
        if (model::reader_pieces(MemorySource(text, step), max_len) != want ||
            model::reader_pieces(MemorySource(text, step), max_len, &all) != want)
            std::abort();
    }
    for (const std::size_t stretch : stretches) {
        if (model::stretch_pieces(text, stretch, max_len, nullptr, step) != want ||
            model::stretch_pieces(text, stretch, max_len, &all, step) != want)
            std::abort();
    }
    return 0;
}
