// SPDX-License-Identifier: MIT
// block_rooms.cpp - the rooms of a block kept for the workers (block_rooms.h).
#include "block_rooms.h"

#include <cstddef>
#include <mutex>

#include "host.h"
#include "text_file.h"

namespace dos {
namespace {

// As many as the stretches in flight at most, as a rule: beyond, a room given back is freed.
constexpr std::size_t kKept = 64;

struct Kept {
    host::Mutex mutex;
    char* rooms[kKept] = {};
    std::size_t count = 0;
};

// Made at first use, and never destroyed: a room may come back at any time before the process
// ends (the programs end with _Exit), and what is kept then is freed with the process.
Kept& kept()
{
    static Kept* const rooms = new Kept;
    return *rooms;
}

}  // namespace

void BlockRoomBack::operator()(char* room) const noexcept
{
    Kept& k = kept();
    {
        std::lock_guard<host::Mutex> hold(k.mutex);
        if (k.count < kKept) {
            k.rooms[k.count++] = room;
            return;
        }
    }
    delete[] room;
}

void free_kept_block_rooms()
{
    Kept& k = kept();
    std::lock_guard<host::Mutex> hold(k.mutex);
    while (k.count > 0) delete[] k.rooms[--k.count];
}

BlockRoom take_block_room()
{
    Kept& k = kept();
    {
        std::lock_guard<host::Mutex> hold(k.mutex);
        if (k.count > 0) return BlockRoom(k.rooms[--k.count]);
    }
    return BlockRoom(new char[TextReader::kBlock]);  // read into before it is read from
}

}  // namespace dos
