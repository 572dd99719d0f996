// SPDX-License-Identifier: MIT
// piece_core.cpp - a piece source's decisions (piece_core.h).
#include "piece_core.h"

namespace dos {

// A worker's pieces stand only for a file it opened, and one DOS would open as the tool asks.
// A file in which it found no piece is looked at again by name only where the report went out
// since its worker opened it; any other the tool holds from its turn (piece_source.h).
PieceCore::AtTurn PieceCore::at_turn(const Turn& turn)
{
    writes_checked_ = turn.writes_now;
    switch_at_next_point_ = false;
    from_the_start();
    if (!turn.opened || (turn.for_writing && turn.read_only)) return AtTurn::Own;
    if (!turn.nothing_left) return AtTurn::Hold;
    return turn.writes_now == turn.writes_before_open ? AtTurn::Stand : AtTurn::LookByName;
}

bool PieceCore::look_again(std::uint64_t writes_now, bool holds)
{
    if (switch_at_next_point_ || !holds || writes_now == writes_checked_) return false;
    writes_checked_ = writes_now;
    return true;
}

void PieceCore::from_the_start()
{
    latest_.set(0, {});
    after_piece_ = true;
    pieces_since_before_ = 0;
}

// One more piece handed out since the last point before it.
void PieceCore::piece()
{
    if (after_piece_) {
        before_piece_.set(latest_.offset, latest_.held(), latest_.line_start);
        pieces_since_before_ = 0;
        after_piece_ = false;
    }
    ++pieces_since_before_;
}

bool PieceCore::point(std::uint64_t offset, std::string_view tail, bool line_start)
{
    latest_.set(offset, tail, line_start);
    after_piece_ = true;
    return switch_at_next_point_ && !line_start;
}

void PieceCore::own_read(std::uint64_t offset, std::string_view held)
{
    latest_.set(offset, held);
    after_piece_ = true;
}

void PieceCore::reading_on_from(const Point& from)
{
    latest_.set(from.offset, from.held(), from.line_start);
    after_piece_ = true;
}

PieceCore::Stretch PieceCore::next_stretch(bool own, bool worker, bool opened, bool changed)
{
    if (own) return Stretch::Own;
    return worker && opened && !changed ? Stretch::Served : Stretch::Over;
}

}  // namespace dos
