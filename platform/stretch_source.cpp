// SPDX-License-Identifier: MIT
// stretch_source.cpp - where a stretch's lines start and end.
#include "stretch_source.h"

#include <cstring>

#include "bytes.h"

namespace dos {

void StretchSource::start(ByteSource* file, std::uint64_t at, std::uint64_t next, char* room)
{
    file_ = file;
    next_ = next;
    offset_ = at;
    room_ = room;
    held_from_ = held_to_ = 0;
    state_ = room == nullptr ? State::Reading : State::Finding;
    inside_a_line_ = false;
    cut_kept_ = false;
}

void StretchSource::start_at_cut(ByteSource* file, std::uint64_t at, std::size_t n, char* room)
{
    start(file, at + n, at, nullptr);
    room_ = room;
    held_to_ = n;
    held_at_ = at;
    state_ = State::Cut;
    cut_kept_ = true;
}

bool StretchSource::go_on_past_cut(std::uint64_t next)
{
    const bool cut = was_cut();
    // The line start at the cut must be at or before the next end: else the stretch up to it
    // lies inside the line before, and that line start belongs to a later stretch.
    if ((cut && !cut_kept_) || cut_inside_a_line(next)) return false;
    next_ = next;
    if (cut) state_ = State::Reading;
    return state_ == State::Reading;
}

long StretchSource::read(char* dst, std::size_t n)
{
    if (state_ == State::Finding && !find_first_line()) return 0;
    if (state_ == State::AtCut) state_ = State::Cut;
    if (state_ != State::Reading) return 0;
    if (held_from_ < held_to_) {
        const std::size_t take = held_to_ - held_from_ < n ? held_to_ - held_from_ : n;
        std::memcpy(dst, room_ + held_from_, take);
        const std::uint64_t at = held_at_;
        held_from_ += take;
        held_at_ += take;
        const std::size_t kept = cut(dst, take, at);
        if (state_ == State::AtCut) keep_the_rest(dst + kept, take - kept, at + kept, true);
        return static_cast<long>(kept);
    }
    before_read(offset_);
    if (next_ != kNoEnd && offset_ >= next_ && (room_ != nullptr || spare_ != nullptr))
        return read_past_the_end(dst, n);
    const long got = file_->read(dst, n);
    if (got <= 0) return got;
    const std::uint64_t at = offset_;
    offset_ += static_cast<std::uint64_t>(got);
    const auto n_got = static_cast<std::size_t>(got);
    const std::size_t kept = cut(dst, n_got, at);
    if (state_ == State::AtCut) keep_the_rest(dst + kept, n_got - kept, at + kept, false);
    return static_cast<long>(kept);
}

// A read past the stretch's end, where the reader is cut: into the room, so that the rest of
// the block after the cut stays there for whoever reads on past the cut, and only the bytes up
// to the cut are copied out, the end of the line across the stretch's end as a rule.
long StretchSource::read_past_the_end(char* dst, std::size_t n)
{
    char* const room = room_ != nullptr ? room_ : spare_;
    const long got = file_->read(room, n < TextReader::kBlock ? n : TextReader::kBlock);
    if (got <= 0) return got;
    const std::uint64_t at = offset_;
    const auto n_got = static_cast<std::size_t>(got);
    offset_ += n_got;
    const std::size_t kept = cut(room, n_got, at);
    std::memcpy(dst, room, kept);
    if (state_ == State::AtCut) {
        room_ = room;
        held_from_ = kept;
        held_to_ = n_got;
        held_at_ = at + kept;
        cut_kept_ = true;
    }
    return static_cast<long>(kept);
}

// The bytes of the last read past the cut, held to be handed out first if the reader goes on:
// those of room_ left where they are, those of a read from the file copied to room.
void StretchSource::keep_the_rest(const char* data, std::size_t n, std::uint64_t at, bool from_room)
{
    if (from_room) {
        held_from_ -= n;
        held_at_ -= n;
        cut_kept_ = true;
        return;
    }
    char* const room = room_ != nullptr ? room_ : spare_;
    if (room == nullptr) return;
    std::memcpy(room, data, n);
    room_ = room;
    held_from_ = 0;
    held_to_ = n;
    held_at_ = at;
    cut_kept_ = true;
}

// Reads blocks from the stretch's start until its first line start; true once the reader may
// read from there.  A 0x1A before it ends the text inside a line of a stretch before.
bool StretchSource::find_first_line()
{
    for (;;) {
        if (offset_ >= next_) {  // no line feed in the stretch: it holds no line start
            state_ = State::Cut;
            inside_a_line_ = true;
            return false;
        }
        const long got = file_->read(room_, TextReader::kBlock);
        if (got < 0) state_ = State::Broken;
        if (got == 0) state_ = State::Ended;  // the line before runs to the file's end
        if (got <= 0) return false;
        const auto n = static_cast<std::size_t>(got);
        const std::uint64_t left = next_ - offset_;
        const std::size_t inside = left < n ? static_cast<std::size_t>(left) : n;
        const char* lf = bytes::find(room_, room_ + inside, '\n');
        const char* sub = bytes::find(room_, lf ? lf : room_ + inside, '\x1a');
        if (sub != nullptr) {
            state_ = State::Ended;
            return false;
        }
        if (lf != nullptr) {
            held_from_ = static_cast<std::size_t>(lf + 1 - room_);
            held_to_ = n;
            held_at_ = offset_ + held_from_;
            found_first_line(offset_);
            offset_ += n;
            state_ = State::Reading;
            return true;
        }
        offset_ += n;
    }
}

// Of n bytes at offset `at` handed to the reader, those up to the first line start at or
// after the stretch's end; the reader gets nothing more after it.
std::size_t StretchSource::cut(const char* data, std::size_t n, std::uint64_t at)
{
    if (next_ == kNoEnd || at + n <= next_) return n;
    const std::size_t from = at >= next_ ? 0 : static_cast<std::size_t>(next_ - at);
    const char* lf = bytes::find(data + from, data + n, '\n');
    if (lf == nullptr) return n;
    state_ = State::AtCut;
    return static_cast<std::size_t>(lf + 1 - data);
}

}  // namespace dos
