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
    char at[sizeof offset];
    std::memcpy(at, &offset, sizeof offset);
    bytes_.append(at, sizeof at);
    bytes_.append(tail.data(), tail.size());
    ends_.push_back(static_cast<std::uint32_t>(bytes_.size()) | kPoint |
                    (line_start ? kLineStart : 0));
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
    clear();
    return batch;
}

void StreamBatch::clear()
{
    bytes_.clear();
    ends_.clear();
    next_ = 0;
}

std::size_t StreamBatch::begin_of(std::size_t entry) const
{
    return entry == 0 ? 0 : ends_[entry - 1] & ~kFlags;
}

StreamBatch::Entry StreamBatch::take()
{
    const std::size_t entry = next_++;
    const std::size_t begin = begin_of(entry);
    const std::uint32_t end = ends_[entry];
    Entry e;
    const std::string_view bytes(bytes_.data() + begin, (end & ~kFlags) - begin);
    if ((end & kPoint) == 0) {
        e.bytes = bytes;
        return e;
    }
    e.kind = Entry::Point;
    std::memcpy(&e.offset, bytes.data(), sizeof e.offset);
    e.bytes = bytes.substr(sizeof e.offset);
    e.line_start = (end & kLineStart) != 0;
    return e;
}

}  // namespace dos
