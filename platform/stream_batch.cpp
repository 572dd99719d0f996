// SPDX-License-Identifier: MIT
// stream_batch.cpp - a batch of a worker's stream: written by the worker, read by the tool.
#include "stream_batch.h"

#include <cstring>

namespace dos {

void StreamBatch::reserve(std::size_t bytes, std::size_t entries)
{
    bytes_.reserve(bytes);
    ends_.reserve(entries);
}

void StreamBatch::add_piece(std::string_view piece)
{
    bytes_.append(piece.data(), piece.size());
    ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
}

void StreamBatch::add_point(std::uint64_t offset, std::string_view tail, bool line_start)
{
    add_at(offset, tail, kPoint | (line_start ? kLineStart : 0));
}

void StreamBatch::add_cut(std::uint64_t offset, BlockRoom room, std::size_t room_bytes,
                          std::string_view rest)
{
    add_at(offset, {}, kLineStart);
    cut_room_ = std::move(room);
    cut_room_bytes_ = room_bytes;
    cut_rest_ = rest;
}

// An entry of an offset and bytes.
void StreamBatch::add_at(std::uint64_t offset, std::string_view bytes, std::uint32_t flags)
{
    char at[sizeof offset];
    std::memcpy(at, &offset, sizeof offset);
    bytes_.append(at, sizeof at);
    bytes_.append(bytes.data(), bytes.size());
    ends_.push_back(static_cast<std::uint32_t>(bytes_.size()) | flags);
}

void StreamBatch::drop_last()
{
    bytes_.resize(begin_of(ends_.size() - 1));
    ends_.pop_back();
}

StreamBatch StreamBatch::handed_over()
{
    StreamBatch batch;
    batch.bytes_ = bytes_;  // copied: storage of just its size
    batch.ends_ = ends_;
    batch.cut_room_ = std::move(cut_room_);
    batch.cut_room_bytes_ = cut_room_bytes_;
    batch.cut_rest_ = cut_rest_;
    clear();
    return batch;
}

void StreamBatch::clear()
{
    bytes_.clear();
    ends_.clear();
    next_ = 0;
    cut_room_.reset();
    cut_room_bytes_ = 0;
    cut_rest_ = {};
}

std::size_t StreamBatch::begin_of(std::size_t entry) const
{
    return entry == 0 ? 0 : ends_[entry - 1] & ~kFlags;
}

StreamBatch::Entry StreamBatch::take() { return entry(next_++); }

StreamBatch::Entry StreamBatch::entry(std::size_t entry) const
{
    const std::size_t begin = begin_of(entry);
    const std::uint32_t end = ends_[entry];
    Entry e;
    const std::string_view bytes(bytes_.data() + begin, (end & ~kFlags) - begin);
    if ((end & kFlags) == 0) {
        e.bytes = bytes;
        return e;
    }
    e.kind = (end & kPoint) != 0 ? Entry::Point : Entry::Cut;
    std::memcpy(&e.offset, bytes.data(), sizeof e.offset);
    e.bytes = e.kind == Entry::Cut ? cut_rest_ : bytes.substr(sizeof e.offset);
    e.line_start = (end & kFlags) == kFlags;
    return e;
}

}  // namespace dos
