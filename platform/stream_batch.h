// SPDX-License-Identifier: MIT
// stream_batch.h - the format of what a worker hands over of a file (read_ahead.h): a batch of
// its reader's stream, the pieces in order and between them resume points, where the reader
// stood before a read (the offset read from, and the tail of an unfinished line it held then,
// shorter than a piece), or, for a later stretch, the block from which its reader found its
// first line start.  Written by the workers (read_ahead.cpp), read by the tool
// (piece_source.cpp); the bytes and the ends of all entries in two blocks, so that a batch of
// 64 pieces costs two allocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

class StreamBatch {
public:
    struct Entry {
        enum Kind { Piece, Point } kind = Piece;
        std::string_view bytes;    // Piece: the piece; Point: the tail the reader held
        std::uint64_t offset = 0;  // Point: read from
        bool line_start = false;   // Point: a stretch's first line is found from offset
    };

    // ---- the worker's side
    void reserve(std::size_t bytes, std::size_t entries);
    void add_piece(std::string_view piece);
    void add_point(std::uint64_t offset, std::string_view tail, bool line_start);
    /// Takes out the last entry (a point that the next one makes useless).
    void drop_last();
    /// What it holds, in storage of just its size; this one is left empty with its room.
    StreamBatch handed_over();
    void clear();
    bool empty() const { return ends_.empty(); }
    std::size_t entries() const { return ends_.size(); }
    std::size_t bytes() const { return bytes_.size(); }

    // ---- the tool's side
    bool all_taken() const { return next_ == ends_.size(); }
    /// The next entry not yet taken; good while the batch lives unchanged.
    Entry take();

private:
    static constexpr std::uint32_t kPoint = 0x80000000u;
    static constexpr std::uint32_t kLineStart = 0x40000000u;  // with kPoint: a stretch's start
    static constexpr std::uint32_t kFlags = kPoint | kLineStart;
    std::size_t begin_of(std::size_t entry) const;

    std::string bytes_;
    std::vector<std::uint32_t> ends_;  // of each entry in bytes_, with its flags
    std::size_t next_ = 0;             // the first entry not yet taken
};

}  // namespace dos
