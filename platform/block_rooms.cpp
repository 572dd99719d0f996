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

Kept& kept()
{
    static Kept rooms;  // never destroyed before the threads that use it end
    return rooms;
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
