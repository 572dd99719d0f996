// SPDX-License-Identifier: MIT
// block_rooms.h - rooms of one reader's block, which go round between the read-ahead's workers
// and the tool.
#pragma once

#include <memory>

namespace dos {

/// A room of TextReader::kBlock bytes.  A stretch's worker reads the block of its cut into its
/// room and hands the room over with the rest of that block (stream_batch.h); once the tool is
/// done with it, the room goes back to a few kept for the workers of the next stretches, so
/// that they read into memory in use already rather than new pages.  (300 files of 2 MiB, in
/// 16 stretches each: a new room for every stretch took 1.8 times as long with every CPU.)
struct BlockRoomBack {
    void operator()(char* room) const noexcept;
};
using BlockRoom = std::unique_ptr<char[], BlockRoomBack>;

/// One of those kept, or a new one; throws std::bad_alloc.
BlockRoom take_block_room();
/// Frees those kept: at the end of a read-ahead, and where memory ran short.
void free_kept_block_rooms();

}  // namespace dos
