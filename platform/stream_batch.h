// SPDX-License-Identifier: MIT
// stream_batch.h - the format of what a worker hands over of a file (read_ahead.h): a batch of
// its reader's stream, the pieces in order and between them resume points, where the reader
// stood before a read (the offset read from, and the tail of an unfinished line it held then,
// shorter than a piece), or, for a later stretch, the block from which its reader found its
// first line start; and, last in a stretch's stream, the rest of the block its reader was cut
// in, from the line start there, left in the room it was read into.  Written by the workers
// (read_ahead.cpp), read by the tool (piece_source.cpp); the bytes and the ends of all entries in
// two blocks, so that a batch of 64 pieces costs two allocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "block_rooms.h"

namespace dos {

class StreamBatch {
public:
    struct Entry {
        enum Kind { Piece, Point, Cut } kind = Piece;
        std::string_view bytes;    // Piece: the piece; Point: the tail the reader held; Cut:
                                   // the rest of the block read at the cut
        std::uint64_t offset = 0;  // Point: read from; Cut: of that rest
        bool line_start = false;   // Point: a stretch's first line is found from offset
    };

    // ---- the worker's side
    void reserve(std::size_t bytes, std::size_t entries);
    void add_piece(std::string_view piece);
    void add_point(std::uint64_t offset, std::string_view tail, bool line_start);
    /// The rest of a block, `rest`, at `offset`, which lies in `room` of room_bytes: the batch
    /// holds the room from now on, so that the rest is handed over without a copy.
    void add_cut(std::uint64_t offset, BlockRoom room, std::size_t room_bytes,
                 std::string_view rest);
    /// Takes out the last entry (a point that the next one makes useless).
    void drop_last();
    /// What it holds, in storage of just its size; this one is left empty with its room.
    StreamBatch handed_over();
    void clear();
    bool empty() const { return ends_.empty(); }
    std::size_t entries() const { return ends_.size(); }
    /// What it holds: its entries' bytes, and the room of a rest at a cut.
    std::size_t bytes() const { return bytes_.size() + cut_room_bytes_; }

    // ---- the tool's side
    bool all_taken() const { return next_ == ends_.size(); }
    /// The next entry not yet taken; good while the batch lives unchanged.
    Entry take();
    /// The last entry, taken or not; not of an empty batch.
    Entry last() const { return entry(ends_.size() - 1); }

private:
    static constexpr std::uint32_t kPoint = 0x80000000u;
    static constexpr std::uint32_t kLineStart = 0x40000000u;  // with kPoint: a stretch's start;
                                                              // without: the rest at the cut
    static constexpr std::uint32_t kFlags = kPoint | kLineStart;
    std::size_t begin_of(std::size_t entry) const;
    Entry entry(std::size_t i) const;
    void add_at(std::uint64_t offset, std::string_view bytes, std::uint32_t flags);

    std::string bytes_;
    std::vector<std::uint32_t> ends_;  // of each entry in bytes_, with its flags
    std::size_t next_ = 0;             // the first entry not yet taken
    BlockRoom cut_room_;               // holds cut_rest_, the bytes of the Cut entry
    std::size_t cut_room_bytes_ = 0;
    std::string_view cut_rest_;
};

}  // namespace dos
