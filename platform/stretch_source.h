// SPDX-License-Identifier: MIT
// stretch_source.h - one stretch of a file, as the lines that start in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text_file.h"

namespace dos {

/// The bytes of one stretch of a file, for a TextReader of its own.  A file cut at offsets
/// S0 = 0 < S1 < S2 ... is read by one reader per stretch: the reader of stretch k sees the
/// file from its first line start (the byte after the first line feed at or after Sk; S0
/// itself) up to the first line start at or after S(k+1).  So each line is read whole by
/// the one reader that holds its start, its pieces are counted from its start as ever, and
/// the pieces of all the readers, stretch after stretch, are those of one reader of the whole
/// file.  A stretch without a line feed holds no line start: its bytes belong to a line that
/// began before it, which its reader reads on in bulk.  The text stops at the first 0x1A, a
/// read error, or the file's end: where a reader meets one, no stretch after it counts.
class StretchSource : public ByteSource {
public:
    static constexpr std::uint64_t kNoEnd = UINT64_MAX;

    /// Reads `file`, which stands at offset `at`, up to the first line start at or after
    /// `next` (kNoEnd: to its end).  With `room` (TextReader::kBlock bytes), `at` is a
    /// stretch's start after the first, and its first line start is looked for in reads of
    /// as many bytes into it; without, the reader goes on from `at` as it stands.  The file
    /// must outlive the source.
    void start(ByteSource* file, std::uint64_t at, std::uint64_t next, char* room);
    /// Stands at a cut another reader of the file made, as if cut there itself: `room`
    /// (TextReader::kBlock bytes) holds the rest of the block read then, n bytes from offset
    /// `at`, and `file` stands where they end.  go_on_past_cut goes on from there.
    void start_at_cut(ByteSource* file, std::uint64_t at, std::size_t n, char* room);

    long read(char* dst, std::size_t n) override;

    /// The text goes on in the next stretch: the reader read all the bytes up to its first
    /// line start and asked for more (it does not after a 0x1A), or this stretch holds none.
    bool goes_on() const { return state_ == State::Cut; }
    /// A read before the stretch's first line start failed: where its lines begin is unknown.
    bool broken() const { return state_ == State::Broken; }
    /// No line starts in the stretch: it lies inside a line that began before it.
    bool inside_a_line() const { return inside_a_line_; }
    /// Room of TextReader::kBlock bytes for the rest of the block read at the cut, so that the
    /// reader may go on past the cut with the bytes read then (go_on_past_cut).
    void keep_cut_bytes_in(char* room) { spare_ = room; }
    /// The reader was cut, and the rest of the block read then is kept: rest_at_cut(), from
    /// the line start there at rest_offset().  Handed to whoever reads on past the cut, it is
    /// what one reader of the whole file holds there.
    bool holds_rest_at_cut() const { return was_cut() && cut_kept_; }
    std::string_view rest_at_cut() const { return {room_ + held_from_, held_to_ - held_from_}; }
    std::uint64_t rest_offset() const { return held_at_; }
    /// No end from here (or the next one at `next`), even where the reader was cut already: it
    /// reads on with the rest of the block it was cut in, as one reader of the whole file
    /// would.  False where that rest was not kept, or where the cut lies past `next`.
    bool go_on_past_cut(std::uint64_t next = kNoEnd);
    /// The reader was cut, with the rest of that block kept, at a line start past `next`: the
    /// stretch that ends at `next` lies inside the line the reader read last.
    bool cut_inside_a_line(std::uint64_t next) const
    {
        return was_cut() && cut_kept_ && held_at_ > next;
    }
    /// No end: the reader reads on to the file's end (unless it was cut already).
    void read_to_end()
    {
        next_ = kNoEnd;
        if (state_ == State::AtCut) state_ = State::Reading;
    }

protected:
    /// Runs before each read from the file for the reader, at the file offset read from; not
    /// for the first one of a later stretch, which hands out the rest of the block in which
    /// its first line start was found.
    virtual void before_read(std::uint64_t offset) { (void)offset; }
    /// Runs when the first line start is found, with the offset of the block read that found
    /// it: reading on from that block as a stretch's start finds the same line start.
    virtual void found_first_line(std::uint64_t block) { (void)block; }

private:
    enum class State { Finding, Reading, AtCut, Cut, Ended, Broken };

    bool was_cut() const { return state_ == State::AtCut || state_ == State::Cut; }

    bool find_first_line();
    std::size_t cut(const char* data, std::size_t n, std::uint64_t at);
    long read_past_the_end(char* dst, std::size_t n);
    void keep_the_rest(const char* data, std::size_t n, std::uint64_t at, bool from_room);

    ByteSource* file_ = nullptr;
    std::uint64_t next_ = kNoEnd;
    std::uint64_t offset_ = 0;  // of the file's next byte
    char* room_ = nullptr;
    std::size_t held_from_ = 0;  // the rest of the block read last while finding, in room_
    std::size_t held_to_ = 0;
    std::uint64_t held_at_ = 0;  // its offset
    State state_ = State::Reading;
    bool inside_a_line_ = false;
    char* spare_ = nullptr;
    bool cut_kept_ = false;  // the rest of the block read at the cut is held
};

}  // namespace dos
