// SPDX-License-Identifier: MIT
// hand_over_tool.cpp - the read-ahead's decisions on the tool's events, and the check of the
// invariants (hand_over.h).
#include <algorithm>

#include "hand_over.h"

namespace dos {

// ---- the tool

HandOver::Open HandOver::tool_opens(std::size_t position, Wakes* wakes)
{
    begin_event(wakes);
    Open open;
    if (position < tool_.position || stopping_) {
        open.ready_to = open.ask_at = position + 1;
        return open;
    }
    pass_files_before(position);
    tool_.position = position;
    const Id id = slots_[position % slots_.size()];
    const bool claimed = id != kNone && jobs_[id].live() && jobs_[id].position == position &&
                         jobs_[id].stretch == 0 && !jobs_[id].given_up();
    if (next_ <= position) next_ = position + 1;  // the tool reads this one itself
    if (claimed) {
        slots_[position % slots_.size()] = kNone;
        open = open_job(id);
        if (jobs_[id].split != kNone) tool_.split = jobs_[id].split;  // at its first stretch
    }
    hand_over_done_behind(&open);
    wake_who_may_go(wakes);
    return open;
}

HandOver::Open HandOver::open_job(Id id)
{
    Job& job = jobs_[id];
    job.with_tool = true;
    tool_.job = id;
    Open open;
    open.job = id;
    open.kind = Open::Job;
    if (!job.known) {
        tool_.waits = id;
        tool_.for_open = true;
        open.kind = Open::Wait;
    } else if (job.done && job.opened && !job.broken && job.split == kNone) {
        // Read whole already: the tool takes it all without asking again.
        held_total_ -= job.held;
        job.held = 0;
        job.batches = 0;
        job.handed_whole = open.whole = true;
    }
    return open;
}

// Every file the tool passed without opening it, and the one it was at, is given up.
void HandOver::pass_files_before(std::size_t position)
{
    if (tool_.job != kNone) give_up(tool_.job);
    const std::size_t until = std::min({position, next_, tool_.position + slots_.size()});
    for (std::size_t p = tool_.position; p < until; ++p) {
        Id& slot = slots_[p % slots_.size()];
        if (slot != kNone && jobs_[slot].live() && jobs_[slot].position == p) give_up(slot);
        slot = kNone;
    }
}

// The files right behind the tool's that are done, whole, go to the tool in one go, theirs;
// it asks again at the first that is not, or once it has moved `refill` files on, so that
// the workers learn of the room it left in the window.
void HandOver::hand_over_done_behind(Open* open)
{
    const std::size_t position = tool_.position;
    std::size_t p = position + 1;
    for (; p < next_ && p < position + slots_.size(); ++p) {
        const Id id = slots_[p % slots_.size()];
        if (id == kNone || !jobs_[id].live() || jobs_[id].position != p) break;
        Job& job = jobs_[id];
        if (!job.done || !job.opened || job.broken || job.given_up() || job.split != kNone) break;
        job.with_tool = job.handed_whole = true;
    }
    open->ready_to = p;
    open->ask_at = std::min(p, position + limits_.refill);
}

HandOver::Take HandOver::tool_takes(Id id, std::size_t front_bytes, Wakes* wakes)
{
    begin_event(wakes);
    Job& job = jobs_[id];
    // Done, its batches are all the tool takes: what its worker may still hand over is dropped.
    if (job.done) job.hands_rest = false;
    Take take = Take::End;
    if (job.batches > 0 && job.done) {
        held_total_ -= job.held;
        job.held = 0;
        job.batches = 0;
        job.handed_whole = true;
        take = Take::AllLeft;
    } else if (job.batches > 0) {
        held_total_ -= front_bytes;
        job.held -= front_bytes;
        --job.batches;
        take = Take::Batch;
    } else if (!job.done && !job.given_up()) {
        tool_.waits = id;
        tool_.for_open = false;
        take = Take::Wait;
    }
    wake_who_may_go(wakes);
    return take;
}

void HandOver::tool_gives_up(Id id, Wakes* wakes)
{
    begin_event(wakes);
    give_up(id);
    wake_who_may_go(wakes);
}

// Nobody will take the rest of the job; its split, if any, is over too.
void HandOver::give_up(Id id)
{
    Job& job = jobs_[id];
    if (tool_.job == id) tool_.job = kNone;
    if (job.given_up()) return;
    let_go(id);
    if (job.split != kNone) end_split(job.split);
}

// The job is the tool's no more, its split going on without it.
void HandOver::let_go(Id id)
{
    Job& job = jobs_[id];
    if (tool_.job == id) tool_.job = kNone;
    if (job.given_up()) return;
    given_up_log_.push_back(id);
    held_total_ -= job.held;
    job.held = 0;
    job.batches = 0;
    turn(id, GiveUp);
}

HandOver::Id HandOver::tool_splits(std::size_t position, std::uint64_t size, Wakes* wakes)
{
    begin_event(wakes);
    if (stopping_ || position != tool_.position || tool_.job != kNone) return kNone;
    const Id split = new_split(position, size, kNone);
    if (split != kNone) tool_.split = split;
    wake_who_may_go(wakes);
    return split;
}

HandOver::Next HandOver::tool_takes_stretch(Id split, std::size_t k, Wakes* wakes)
{
    begin_event(wakes);
    Split& s = splits_[split];
    Next next;
    if (tool_.job != kNone) let_go(tool_.job);  // done, and all taken
    if (!s.live || s.over || tool_.split != split) {
        next.kind = Next::Over;
    } else if (k < s.next) {
        s.tool_at = k;
        Id& slot = s.claimed[k % s.claimed.size()];
        const Id id = slot;
        slot = kNone;
        if (id == kNone || jobs_[id].stretch != k) {
            end_split(split);
            next.kind = Next::Over;
        } else {
            const Open open = open_job(id);
            next.job = id;
            next.kind = open.kind == Open::Wait ? Next::Wait : Next::Job;
        }
    } else if (k == s.next && k < s.count) {
        s.tool_at = k;
        s.next = k + 1;  // the tool's own, never waited for
        next.kind = Next::Own;
    } else {
        end_split(split);
        next.kind = Next::Over;
    }
    if (next.kind == Next::Over && tool_.split == split) {
        tool_.split = kNone;
        free_split_if_unused(split);
    }
    wake_who_may_go(wakes);
    return next;
}

void HandOver::tool_ends_split(Id split, Wakes* wakes)
{
    begin_event(wakes);
    end_split(split);
    wake_who_may_go(wakes);
}

void HandOver::end_split(Id split)
{
    Split& s = splits_[split];
    if (tool_.split == split) tool_.split = kNone;
    if (!s.live || s.over) {
        free_split_if_unused(split);
        return;
    }
    s.over = true;
    for (Id& id : s.claimed) {
        if (id != kNone) give_up(id);
        id = kNone;
    }
    free_split_if_unused(split);
}

void HandOver::stop(Wakes* wakes)
{
    begin_event(wakes);
    stopping_ = true;
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
        Job& job = jobs_[i];
        if (!job.live() || job.given_up()) continue;
        if (static_cast<Id>(i) == tool_.job) {
            // What was handed over stands, and what its worker still hands over of the bytes
            // it read (its reader's buffer, which no read later gives back as it was then);
            // the rest the tool reads itself.
            job.hands_rest = !job.done && job.opened;
            job.broken = job.broken || !job.done;
            job.done = job.known = true;
        } else {
            let_go(static_cast<Id>(i));
        }
    }
    for (std::size_t i = 0; i < splits_.size(); ++i)
        if (splits_[i].live) end_split(static_cast<Id>(i));
    wake_who_may_go(wakes);
}

// ---- the invariants

const char* HandOver::check() const
{
    if (const char* failed = check_jobs()) return failed;
    if (const char* failed = check_sleepers()) return failed;
    return check_splits();
}

const char* HandOver::check_jobs() const
{
    std::size_t live = 0, held = 0, held_by_others = 0;
    std::vector<std::size_t> positions;
    for (const Job& job : jobs_) {
        if (!job.live()) continue;
        ++live;
        held += job.held;
        if (!job.with_tool) held_by_others += job.held;
        if (job.given_up() && (job.held != 0 || job.batches != 0))
            return "I1: a job given up holds";
        if (!stopping_ && job.held > limits_.held_bytes + most_batch_)
            return "I2: a job holds too much";
        if (!job.given_up() && job.stretch == 0 && job.position >= tool_.position)
            positions.push_back(job.position);
    }
    if (live + free_jobs_.size() != jobs_.size()) return "I1: a job was lost";
    if (held != held_total_) return "I1: held_total is not what the jobs hold";
    if (held_by_others > limits_.held_total_bytes) return "I2: the jobs hold too much";
    std::sort(positions.begin(), positions.end());
    if (std::adjacent_find(positions.begin(), positions.end()) != positions.end())
        return "I6: a file is claimed twice";
    return nullptr;
}

const char* HandOver::check_sleepers() const
{
    std::size_t asleep_for_work = 0, awake_for_work = 0;
    for (std::size_t w = 0; w < workers_.size(); ++w) {
        const Worker& worker = workers_[w];
        if (worker.woken_for_work) ++awake_for_work;
        if (stopping_ && worker.state != Sleeps::No) return "I8: asleep after stop";
        if (worker.state == Sleeps::ForWork) {
            ++asleep_for_work;
            if (worker.count != 0 || worker.has_handle) return "I3: asleep for work with work";
        }
        if (worker.state != Sleeps::ForRoom) continue;
        const Job& job = jobs_[worker.room_job];
        if (!job.live() || job.given_up() || job.done || job.worker != w || !job.with_worker())
            return "I3: asleep for the room of a job it does not read";
        if (room_again(worker)) return "I4: not woken for room";
    }
    if (asleep_for_work > 0 && claims_worth_waking_for() > awake_for_work)
        return "I4: asleep for work that it could claim";
    if (tool_.waits == kNone) return nullptr;
    const Job& job = jobs_[tool_.waits];
    if (stopping_) return "I8: the tool waits after stop";
    if (!job.live() || !job.with_worker() || tool_.job != tool_.waits)
        return "I5: the tool waits for a job nobody reads";
    if (workers_[job.worker].state != Sleeps::No) return "I5: the tool waits for a sleeper";
    if (tool_may_go()) return "I4: the tool is not woken";
    return nullptr;
}

const char* HandOver::check_splits() const
{
    std::size_t claiming = 0;
    for (std::size_t i = 0; i < splits_.size(); ++i) {
        const Split& s = splits_[i];
        if (!s.live) continue;
        if (split_claiming(static_cast<Id>(i))) ++claiming;
        if (s.next > s.count) return "I7: a stretch past the end";
        if (!s.over && s.next > s.tool_at + limits_.stretches_ahead)
            return "I7: stretches claimed too far ahead";
        for (std::size_t k = 0; k < s.claimed.size(); ++k) {
            const Id id = s.claimed[k];
            if (id == kNone) continue;
            const Job& job = jobs_[id];
            if (!job.live() || job.split != static_cast<Id>(i) ||
                job.stretch % s.claimed.size() != k || job.stretch >= s.next ||
                job.stretch <= s.tool_at)
                return "I7: a claimed stretch out of place";
        }
    }
    if (claiming > 1) return "I7: two splits claimed at once";
    return nullptr;
}

}  // namespace dos
