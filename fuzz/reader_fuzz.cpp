// SPDX-License-Identifier: MIT
// reader_fuzz.cpp - the text reader's pieces must be those of the plain model of DOS text.
//
// Each input is read with the byte routines of this processor and with their scalar twins,
// and in stretches, a reader for each, as the read-ahead reads a big file: the stretches'
// pieces one after another must be the same.  Input: a step byte (bytes per read, 0 for
// whole blocks), a piece-length byte (which also sets the stretch size), the text.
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
    if (size < 2) return 0;
    const std::size_t step = data[0] == 0 ? SIZE_MAX : data[0];
    const std::size_t max_len = 1 + data[1] % 254;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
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
    for (const std::size_t stretch : {std::size_t{1} + data[1] / 8, std::size_t{509}}) {
        if (model::stretch_pieces(text, stretch, max_len, nullptr, step) != want ||
            model::stretch_pieces(text, stretch, max_len, &all, step) != want)
            std::abort();
    }
    return 0;
}
