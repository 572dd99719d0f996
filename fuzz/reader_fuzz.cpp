// reader_fuzz.cpp - the text reader's pieces must be those of the plain model of DOS text.
//
// Input: a step byte (bytes per read, 0 for whole blocks), a piece-length byte, the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "memory_source.h"
#include "scan_model.h"
#include "text_file.h"

namespace {

// Flags every line: the filtered path must then hand out every piece.
class FlagAll : public dos::LineFilter {
public:
    const char* first_candidate(const char* begin, const char*) const override { return begin; }
};

template <typename Next>
std::vector<std::string> pieces(const std::string& text, std::size_t step, Next next)
{
    MemorySource source(text, step);
    auto reader = std::make_unique<dos::TextReader>();
    reader->start(&source);
    std::vector<std::string> out;
    char buf[256];
    std::size_t len = 0;
    while (next(*reader, buf, &len)) out.emplace_back(buf, len);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const std::size_t step = data[0] == 0 ? SIZE_MAX : data[0];
    const std::size_t max_len = 1 + data[1] % 254;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::vector<std::string> want = model::reference_pieces(text, max_len);
    const FlagAll all;
    const auto literal = [&](dos::TextReader& r, char* b, std::size_t* n) {
        return r.next_piece(b, max_len, n);
    };
    const auto flagged = [&](dos::TextReader& r, char* b, std::size_t* n) {
        return r.next_candidate(b, max_len, n, all);
    };
    if (pieces(text, step, literal) != want || pieces(text, step, flagged) != want) std::abort();
    return 0;
}
