// SPDX-License-Identifier: MIT
// piece_core.h - the decisions of one file's piece source (piece_source.h), without a file, a
// thread, a lock or a clock: whose pieces stand at the file's turn, when the file must be
// looked at again, where the tool's own reader reads on after a change, and whether a
// worker's stretch is taken.  PieceSource tells it what it learned and carries out what it
// answers: the opens, the looks at the file, the reads.  The rules are those of the header
// of piece_source.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "text_file.h"

namespace dos {

class PieceCore {
public:
    /// Where a worker's reader stood before one of its reads: the offset read from, and the
    /// text it still held, shorter than a piece.  Copied by what it holds, not by its room.
    /// Or, with line_start, the block from which a stretch's reader found its first line.
    struct Point {
        std::uint64_t offset = 0;
        bool line_start = false;
        std::size_t tail_len = 0;
        char tail[TextReader::kPieceLimit];
        void set(std::uint64_t at, std::string_view held, bool first_line = false)
        {
            offset = at;
            line_start = first_line;
            tail_len = held.size();
            if (tail_len > 0) std::memcpy(tail, held.data(), tail_len);
        }
        std::string_view held() const { return {tail, tail_len}; }
    };

    // ---- at the file's turn

    /// What the worker learned of the file, and what the tool knows at its turn.
    struct Turn {
        bool opened = false;        // the worker opened the file
        bool read_only = false;     // as the worker found it
        bool for_writing = false;   // the tool opens it so
        bool nothing_left = false;  // the worker read it to its end and found no piece
        std::uint64_t writes_before_open = 0;
        std::uint64_t writes_now = 0;
    };
    enum class AtTurn {
        Own,         // the tool opens the file and reads it itself
        Stand,       // the worker's pieces stand without a look
        LookByName,  // they stand if the file by that name is as the worker found it
        Hold,        // the tool opens the file: they stand if it is as the worker found it
    };
    /// The worker's pieces from the file's start, and what comes of them.
    AtTurn at_turn(const Turn& turn);
    /// The tool reads the file itself; report writes before `writes` are seen.
    void seen_writes(std::uint64_t writes) { writes_checked_ = writes; }

    // ---- report writes while a worker's pieces are handed out

    /// Whether the file the tool holds must be looked at again now: report bytes went out
    /// since the last look, and no change was found yet.
    bool look_again(std::uint64_t writes_now, bool holds);
    /// What the look found: where it changed, the tool reads on itself from the next point
    /// of the whole file's reader.
    void looked(bool changed) { switch_at_next_point_ = changed; }
    /// A look found the file changed, and no point came since to read on from.
    bool change_found() const { return switch_at_next_point_; }

    // ---- the pieces and points of the stream, as they are handed out

    /// Nothing handed out yet: the tool stands at the start of the file.
    void from_the_start();
    /// The file is closed: nothing of it is kept for the next.
    void forget()
    {
        switch_at_next_point_ = false;
        from_the_start();
    }
    void piece();
    /// A point of a worker's stream passed: true where the tool must read on itself from it
    /// (a stretch's start is no point of the whole file's reader).
    bool point(std::uint64_t offset, std::string_view tail, bool line_start);
    /// A read of the tool's own reader, from `offset`, holding `held`.
    void own_read(std::uint64_t offset, std::string_view held);
    /// Where the tool's own reader would stand: read on from read_on_point(), read_on_skip()
    /// flagged pieces on (after the point passed since the last piece, or read again from the
    /// one before it).
    const Point& read_on_point() const { return after_piece_ ? latest_ : before_piece_; }
    std::size_t read_on_skip() const { return after_piece_ ? 0 : pieces_since_before_; }
    /// The tool's own reader reads on from `from` (a copy: it may be one of the core's).
    void reading_on_from(const Point& from);

    // ---- stretches

    enum class Stretch { Served, Own, Over };
    /// The next stretch of a split file, from what the read-ahead answered: own, nobody
    /// claimed it; worker, a worker's, which opened the file first opened or not; changed,
    /// after a stretch the tool read itself the file is not as it was split.
    static Stretch next_stretch(bool own, bool worker, bool opened, bool changed);

private:
    std::uint64_t writes_checked_ = 0;  // report writes when the file was last looked at
    bool switch_at_next_point_ = false;
    Point latest_;              // the last point passed
    bool after_piece_ = false;  // latest_ was passed after the last piece
    Point before_piece_;        // the last one passed before the latest piece
    std::size_t pieces_since_before_ = 0;
};

}  // namespace dos
