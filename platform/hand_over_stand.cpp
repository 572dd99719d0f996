// SPDX-License-Identifier: MIT
// hand_over_stand.cpp - where the tool stands between its events of the hand-over.
#include "hand_over_stand.h"

namespace dos {

ToolStand::Taken ToolStand::opens(std::size_t position, const HandOver& hand)
{
    Taken taken;
    if (hand.stopped() || (any_taken_ && position <= taken_)) return taken;
    any_taken_ = true;
    taken_ = position;
    if (position < ask_at_) {  // never past ready_to
        job_ = hand.job_at(position);
        taken.kind = Taken::Alone;
        taken.job = job_;
        return taken;
    }
    taken.kind = Taken::Ask;
    return taken;
}

void ToolStand::told(std::size_t position, const HandOver::Open& open)
{
    any_taken_ = true;
    taken_ = told_ = position;
    ask_at_ = open.ask_at;
    job_ = open.job;
}

// A stretch the tool reads itself, or the split over, leaves it no job: the last one's id is
// free again for any other job.
void ToolStand::took_stretch(const HandOver::Next& next)
{
    const bool job = next.kind == HandOver::Next::Job || next.kind == HandOver::Next::Wait;
    job_ = job ? next.job : HandOver::kNone;
}

void ToolStand::gives_up(Id job)
{
    if (job_ == job) job_ = HandOver::kNone;
}

}  // namespace dos
