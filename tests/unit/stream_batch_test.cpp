// SPDX-License-Identifier: MIT
// The batch format between a worker and the tool: what the worker writes the tool reads back,
// entry for entry, the points' offsets past 4 GiB and their tails whole, and the rest of a
// block at a stretch's cut, in the room it was read into, which goes with the batch.
#include "stream_batch.h"

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text_file.h"

namespace {

using dos::StreamBatch;

struct Written {
    StreamBatch::Entry::Kind kind;
    std::string bytes;
    std::uint64_t offset;
    bool line_start;
};

std::vector<Written> read_all(StreamBatch& batch)
{
    std::vector<Written> out;
    while (!batch.all_taken()) {
        const StreamBatch::Entry e = batch.take();
        out.push_back({e.kind, std::string(e.bytes), e.offset, e.line_start});
    }
    return out;
}

bool operator==(const Written& a, const Written& b)
{
    return a.kind == b.kind && a.bytes == b.bytes && a.offset == b.offset &&
           a.line_start == b.line_start;
}

void PrintTo(const Written& w, std::ostream* out)
{
    const char* const kinds[] = {"piece ", "point ", "cut "};
    *out << kinds[w.kind] << w.offset << " '" << w.bytes << "'"
         << (w.line_start ? " line start" : "");
}

TEST(StreamBatch, TheToolReadsBackWhatTheWorkerWrote)
{
    using K = StreamBatch::Entry::Kind;
    StreamBatch filling;
    filling.reserve(64, 8);
    filling.add_point(0x1'2345'6789ULL, {}, true);  // a stretch's first line, past 4 GiB
    filling.add_piece("first line");
    filling.add_point(131072, "held ta", false);
    filling.add_point(262144, "il", false);
    filling.drop_last();  // given way to the next
    filling.add_point(393216, std::string(253, 'x'), false);
    filling.add_piece("");
    filling.add_piece(std::string("a\0b", 3));
    constexpr std::size_t kRoom = dos::TextReader::kBlock;
    dos::BlockRoom room = dos::take_block_room();
    std::memset(room.get(), 'r', kRoom);
    const std::string_view rest(room.get() + 100, kRoom - 100);  // from a line start in it
    const std::size_t written = filling.bytes();
    filling.add_cut(0x1'0002'0000ULL, std::move(room), kRoom, rest);
    EXPECT_EQ(filling.entries(), 7U);
    EXPECT_GE(filling.bytes(), written + kRoom) << "the room is held";
    StreamBatch batch = filling.handed_over();
    EXPECT_TRUE(filling.empty());
    EXPECT_EQ(filling.bytes(), 0U) << "nor its room";
    const std::vector<Written> want = {
        {K::Point, "", 0x1'2345'6789ULL, true},
        {K::Piece, "first line", 0, false},
        {K::Point, "held ta", 131072, false},
        {K::Point, std::string(253, 'x'), 393216, false},
        {K::Piece, "", 0, false},
        {K::Piece, std::string("a\0b", 3), 0, false},
        {K::Cut, std::string(kRoom - 100, 'r'), 0x1'0002'0000ULL, false},
    };
    EXPECT_EQ(read_all(batch), want);
    // The one being filled keeps its room and starts afresh.
    filling.add_piece("next");
    dos::BlockRoom end_room = dos::take_block_room();
    const std::string_view at_end(end_room.get() + kRoom, 0);
    filling.add_cut(7, std::move(end_room), kRoom, at_end);  // cut at the block's end
    StreamBatch next = filling.handed_over();
    EXPECT_EQ(read_all(next),
              (std::vector<Written>{{K::Piece, "next", 0, false}, {K::Cut, "", 7, false}}));
}

}  // namespace
