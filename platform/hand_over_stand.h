// SPDX-License-Identifier: MIT
// hand_over_stand.h - where the tool stands, as its own thread keeps it between its events of
// the hand-over (hand_over.h): the last file it took, the last the hand-over was told of, the
// files handed over done that it takes without asking, and so without the lock, and the job
// whose batches it reads.  No thread, no lock, no file: the tool's thread (read_ahead_tool.cpp)
// and the simulation (tests/unit/hand_over_test.cpp) drive the same code.
#pragma once

#include <cstddef>

#include "hand_over.h"

namespace dos {

class ToolStand {
public:
    using Id = HandOver::Id;

    struct Taken {
        enum Kind { Own, Alone, Ask } kind = Own;
        Id job = HandOver::kNone;  // Alone: done, and its batches the tool's alone
    };
    /// The tool opens the file at `position` of the walk.  Own: it reads the file itself (taken
    /// once already, or the workers are stopped); Alone: handed over done, its job is the
    /// tool's without asking; Ask: the hand-over must be told (tool_opens, then told()).
    /// Reads of `hand` only what the hand-over left to the tool alone.
    Taken opens(std::size_t position, const HandOver& hand);
    /// What tool_opens answered for the file at `position`.
    void told(std::size_t position, const HandOver::Open& open);
    /// What tool_takes_stretch answered: the tool reads that job's batches, or none.
    void took_stretch(const HandOver::Next& next);
    /// The tool is done with the job.
    void gives_up(Id job);

    /// The last file the hand-over was told the tool is at.
    std::size_t told_position() const { return told_; }
    /// The job whose batches the tool reads: they stay where the hand-over gives it up.
    Id job() const { return job_; }

private:
    bool any_taken_ = false;
    std::size_t taken_ = 0;  // the last file the tool took, told or not
    std::size_t told_ = 0;
    std::size_t ask_at_ = 0;  // files before it, after told_, are handed over done
    Id job_ = HandOver::kNone;
};

}  // namespace dos
