// SPDX-License-Identifier: MIT
// hand_over.cpp - the read-ahead's decisions; see hand_over.h for its invariants.
#include "hand_over.h"

#include <algorithm>

namespace dos {
namespace {

constexpr std::size_t kMostChunk = 8;

}  // namespace

HandOver::HandOver(const HandOverLimits& limits) : limits_(limits)
{
    limits_.window = std::max<std::size_t>(limits_.window, 1);
    limits_.refill = std::clamp<std::size_t>(limits_.refill, 1, limits_.window);
    limits_.chunk = std::clamp<std::size_t>(limits_.chunk, 1, kMostChunk);
    limits_.workers = std::clamp(limits_.workers, 1U, 32U);
    limits_.stretches_ahead = std::max<std::size_t>(limits_.stretches_ahead, 2);
    // Every job that can be alive at once: the window's, those passed that their workers
    // still hold, and each split's claimed stretches.
    const std::size_t capacity = limits_.window + limits_.workers * limits_.chunk +
                                 kSplits * (limits_.stretches_ahead + 1) + limits_.workers;
    jobs_.resize(capacity);
    free_jobs_.reserve(capacity);
    given_up_log_.reserve(capacity);
    for (std::size_t i = capacity; i > 0; --i) free_jobs_.push_back(static_cast<Id>(i - 1));
    slots_.assign(limits_.window, kNone);
    splits_.resize(kSplits);
    for (Split& s : splits_) s.claimed.assign(limits_.stretches_ahead + 1, kNone);
    workers_.resize(limits_.workers);
    handles_ = limits_.handles;
}

// ---- claims

HandOver::Id HandOver::claiming_split() const
{
    for (std::size_t i = 0; i < splits_.size(); ++i)
        if (split_claiming(static_cast<Id>(i))) return static_cast<Id>(i);
    return kNone;
}

bool HandOver::split_claiming(Id split) const
{
    const Split& s = splits_[split];
    return s.live && !s.over && s.next < s.count;
}

// Stretches inside one long line (a disk image, a file of NUL bytes) are read in bulk by the
// reader of the line's start: after one such, only the next stretch ahead is claimed.
std::size_t HandOver::stretches_claimable() const
{
    const Id split = claiming_split();
    if (split == kNone || handles_ == 0 || free_jobs_.empty()) return 0;
    const Split& s = splits_[split];
    const std::size_t ahead = s.inside_lines ? 2 : limits_.stretches_ahead;
    const std::size_t until = std::min(s.tool_at + ahead, s.count);
    return until > s.next ? until - s.next : 0;
}

std::size_t HandOver::files_claimable() const
{
    if (handles_ == 0 || free_jobs_.size() < limits_.chunk) return 0;
    const std::size_t until = std::min(tool_.position + limits_.window, limits_.files);
    return until > next_ ? until - next_ : 0;
}

// Claims to wake sleeping workers for: stretches at once, files only once `refill` of them
// are free in the window (or all that are left), since a wake-up costs more than a small
// file.  Each claim is one worker's, so no more are woken than can claim.
std::size_t HandOver::claims_worth_waking_for() const
{
    std::size_t claims = stretches_claimable();
    const std::size_t files = files_claimable();
    const bool worth = files >= limits_.refill || next_ + files == limits_.files;
    if (files > 0 && worth) claims += (files + limits_.chunk - 1) / limits_.chunk;
    return std::min(claims, handles_);
}

HandOver::Work HandOver::worker_asks(unsigned w, Wakes* wakes)
{
    Worker& worker = workers_[w];
    worker.woken_for_work = false;
    for (std::size_t i = 0; i < worker.count; ++i) {
        Job& job = jobs_[worker.jobs[i]];
        job.with_worker = false;
        if (job.given_up) release(worker.jobs[i]);
    }
    worker.count = 0;
    if (worker.has_handle) ++handles_;
    worker.has_handle = false;
    Work work;
    if (stopping_) {
        work.kind = Work::End;
    } else if (stretches_claimable() > 0) {
        work = claim_stretch(w);
    } else if (files_claimable() > 0) {
        work = claim_files(w);
    } else {
        worker.state = Sleeps::ForWork;
        work.kind = Work::Sleep;
    }
    wake_who_may_go(wakes);
    return work;
}

HandOver::Work HandOver::claim_stretch(unsigned w)
{
    const Id split = claiming_split();
    Split& s = splits_[split];
    const std::size_t k = s.next++;
    const Id id = new_job(w, s.position, k, split);
    s.claimed[k % s.claimed.size()] = id;
    Work work;
    work.kind = Work::Stretch;
    work.jobs[0] = id;
    work.count = 1;
    return work;
}

HandOver::Work HandOver::claim_files(unsigned w)
{
    const std::size_t want = std::min(files_claimable(), limits_.chunk);
    Work work;
    work.kind = Work::Files;
    for (; work.count < want; ++work.count) {
        const Id id = new_job(w, next_, 0, kNone);
        slots_[next_ % slots_.size()] = id;
        work.jobs[work.count] = id;
        ++next_;
    }
    return work;
}

HandOver::Id HandOver::new_job(unsigned w, std::size_t position, std::size_t stretch, Id split)
{
    const Id id = free_jobs_.back();
    free_jobs_.pop_back();
    Job& job = jobs_[id];
    job = Job{};
    job.live = true;
    job.position = position;
    job.stretch = stretch;
    job.split = split;
    job.worker = w;
    job.with_worker = true;
    if (split != kNone) ++splits_[split].live_jobs;
    Worker& worker = workers_[w];
    worker.jobs[worker.count++] = id;
    if (!worker.has_handle) --handles_;  // one descriptor at a time for what it claims
    worker.has_handle = true;
    return id;
}

// The job's record goes once neither its worker nor the tool will look at it again.
void HandOver::release(Id id)
{
    Job& job = jobs_[id];
    if (!job.live || job.with_worker || !job.given_up) return;
    job.live = false;
    if (job.split != kNone) {
        Split& s = splits_[job.split];
        --s.live_jobs;
        free_split_if_unused(job.split);
    }
    free_jobs_.push_back(id);
}

void HandOver::free_split_if_unused(Id split)
{
    Split& s = splits_[split];
    if (s.live && s.over && s.live_jobs == 0 && tool_.split != split) s.live = false;
}

HandOver::Id HandOver::worker_opened(unsigned w, Id id, bool opened, std::uint64_t size,
                                     Wakes* wakes)
{
    (void)w;
    Job& job = jobs_[id];
    job.known = true;
    job.opened = opened;
    Id split = kNone;
    if (opened && job.stretch == 0 && job.split == kNone && !job.given_up && !stopping_) {
        split = new_split(job.position, size, id);
        job.split = split;
        if (split != kNone) ++splits_[split].live_jobs;
        if (split != kNone && tool_.job == id) tool_.split = split;  // the tool waits for it
    }
    wake_who_may_go(wakes);
    return split;
}

HandOver::Id HandOver::new_split(std::size_t position, std::uint64_t size, Id holder)
{
    if (size < limits_.split_from || claiming_split() != kNone) return kNone;
    std::uint64_t stretch = limits_.stretch;
    if (stretch == 0) {
        const std::uint64_t share = size / (4 * std::uint64_t{limits_.workers});
        const std::uint64_t blocks = (share + limits_.block - 1) / limits_.block;
        stretch = std::clamp(blocks * limits_.block, limits_.block, limits_.most_stretch);
    }
    const std::uint64_t count = (size + stretch - 1) / stretch;
    if (count < 2) return kNone;
    for (std::size_t i = 0; i < splits_.size(); ++i) {
        Split& s = splits_[i];
        if (s.live) continue;
        std::vector<Id> claimed = std::move(s.claimed);
        std::fill(claimed.begin(), claimed.end(), kNone);
        s = Split{};
        s.claimed = std::move(claimed);
        s.live = true;
        s.position = position;
        s.stretch = stretch;
        s.count = static_cast<std::size_t>(count);
        s.holder = holder;
        return static_cast<Id>(i);
    }
    return kNone;
}

std::uint64_t HandOver::split_end(Id split, std::size_t k) const
{
    const Split& s = splits_[split];
    return k + 1 == s.count ? UINT64_MAX : (k + 1) * s.stretch;
}

// ---- room

bool HandOver::no_room(Id id, std::size_t bytes) const
{
    const Job& job = jobs_[id];
    // The tool's own file is never held up for the others' sake, or it would wait for them
    // while they wait for it.
    return job.held > limits_.held_bytes ||
           (!job.tools && held_total_ + bytes > limits_.held_total_bytes);
}

// Room again once half of what may be held has been taken: wakes are dear.  Implies room.
bool HandOver::room_again(Id id, std::size_t bytes) const
{
    const Job& job = jobs_[id];
    if (job.given_up || stopping_) return true;
    return job.held <= limits_.held_bytes / 2 &&
           (job.tools || held_total_ + bytes <= limits_.held_total_bytes / 2);
}

HandOver::Room HandOver::worker_hands(unsigned w, Id id, std::size_t bytes, Wakes* wakes)
{
    Job& job = jobs_[id];
    Worker& worker = workers_[w];
    Room room = Room::Take;
    if (stopping_ || job.given_up) {
        room = Room::Drop;
    } else if (no_room(id, bytes)) {
        worker.state = Sleeps::ForRoom;
        worker.room_job = id;
        worker.room_bytes = bytes;
        room = Room::Sleep;
    } else {
        job.known = job.opened = true;
        ++job.batches;
        job.held += bytes;
        held_total_ += bytes;
        most_batch_ = std::max(most_batch_, bytes);
    }
    wake_who_may_go(wakes);
    return room;
}

void HandOver::worker_finishes(unsigned w, Id id, bool broken, bool goes_on, bool inside_a_line,
                               Wakes* wakes)
{
    (void)w;
    Job& job = jobs_[id];
    job.known = true;
    job.done = true;
    job.broken = job.broken || broken;
    job.goes_on = goes_on && !job.broken;
    if (inside_a_line && job.split != kNone) splits_[job.split].inside_lines = true;
    wake_who_may_go(wakes);
}

// ---- the tool

HandOver::Open HandOver::tool_opens(std::size_t position, Wakes* wakes)
{
    Open open;
    if (position < tool_.position || stopping_) {
        open.ready_to = open.ask_at = position + 1;
        return open;
    }
    pass_files_before(position);
    tool_.position = position;
    const Id id = slots_[position % slots_.size()];
    const bool claimed = id != kNone && jobs_[id].live && jobs_[id].position == position &&
                         jobs_[id].stretch == 0 && !jobs_[id].given_up;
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
    job.tools = true;
    tool_.job = id;
    Open open;
    open.job = id;
    open.kind = Open::Job;
    if (!job.known) {
        tool_.waits = id;
        tool_.for_open = true;
        open.kind = Open::Wait;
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
        if (slot != kNone && jobs_[slot].live && jobs_[slot].position == p) give_up(slot);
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
        if (id == kNone || !jobs_[id].live || jobs_[id].position != p) break;
        Job& job = jobs_[id];
        if (!job.done || !job.opened || job.broken || job.given_up || job.split != kNone) break;
        job.tools = job.tools_alone = true;
    }
    open->ready_to = p;
    open->ask_at = std::min(p, position + limits_.refill);
}

HandOver::Take HandOver::tool_takes(Id id, std::size_t front_bytes, Wakes* wakes)
{
    Job& job = jobs_[id];
    Take take = Take::End;
    if (job.batches > 0 && job.done) {
        held_total_ -= job.held;
        job.held = 0;
        job.batches = 0;
        job.tools_alone = true;
        take = Take::AllLeft;
    } else if (job.batches > 0) {
        held_total_ -= front_bytes;
        job.held -= front_bytes;
        --job.batches;
        take = Take::Batch;
    } else if (!job.done && !job.given_up) {
        tool_.waits = id;
        tool_.for_open = false;
        take = Take::Wait;
    }
    wake_who_may_go(wakes);
    return take;
}

void HandOver::tool_gives_up(Id id, Wakes* wakes)
{
    give_up(id);
    wake_who_may_go(wakes);
}

// Nobody will take the rest of the job; its split, if any, is over too.
void HandOver::give_up(Id id)
{
    Job& job = jobs_[id];
    if (tool_.job == id) tool_.job = kNone;
    if (job.given_up) return;
    let_go(id);
    if (job.split != kNone) end_split(job.split);
}

// The job is the tool's no more, its split going on without it.
void HandOver::let_go(Id id)
{
    Job& job = jobs_[id];
    if (tool_.job == id) tool_.job = kNone;
    if (job.given_up) return;
    job.given_up = true;
    given_up_log_.push_back(id);
    held_total_ -= job.held;
    job.held = 0;
    job.batches = 0;
    release(id);
}

HandOver::Id HandOver::tool_splits(std::size_t position, std::uint64_t size, Wakes* wakes)
{
    if (stopping_ || position != tool_.position || tool_.job != kNone) return kNone;
    const Id split = new_split(position, size, kNone);
    if (split != kNone) tool_.split = split;
    wake_who_may_go(wakes);
    return split;
}

HandOver::Next HandOver::tool_takes_stretch(Id split, std::size_t k, Wakes* wakes)
{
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
    stopping_ = true;
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
        Job& job = jobs_[i];
        if (!job.live || job.given_up) continue;
        if (static_cast<Id>(i) == tool_.job) {
            // What was handed over stands; the rest the tool reads itself.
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

// ---- waking

bool HandOver::tool_may_go() const
{
    const Job& job = jobs_[tool_.waits];
    if (stopping_ || job.given_up) return true;
    return tool_.for_open ? job.known : job.batches > 0 || job.done;
}

// After every event: whoever may go on now is woken, and nobody else.
void HandOver::wake_who_may_go(Wakes* wakes)
{
    std::size_t awake_for_work = 0;
    for (const Worker& worker : workers_)
        if (worker.woken_for_work) ++awake_for_work;
    const std::size_t claims = stopping_ ? workers_.size() : claims_worth_waking_for();
    std::size_t to_wake = claims > awake_for_work ? claims - awake_for_work : 0;
    for (std::size_t w = 0; w < workers_.size(); ++w) {
        Worker& worker = workers_[w];
        bool wake = false;
        if (worker.state == Sleeps::ForWork && (to_wake > 0 || stopping_)) {
            wake = true;
            worker.woken_for_work = true;
            if (to_wake > 0) --to_wake;
        } else if (worker.state == Sleeps::ForRoom) {
            wake = room_again(worker.room_job, worker.room_bytes);
        }
        if (!wake) continue;
        worker.state = Sleeps::No;
        worker.room_job = kNone;
        wakes->workers |= std::uint32_t{1} << w;
    }
    if (tool_.waits != kNone && tool_may_go()) {
        tool_.waits = kNone;
        wakes->tool = true;
    }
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
        if (!job.live) continue;
        ++live;
        held += job.held;
        if (!job.tools) held_by_others += job.held;
        if (job.given_up && (job.held != 0 || job.batches != 0)) return "I1: a job given up holds";
        if (job.held > limits_.held_bytes + most_batch_) return "I2: a job holds too much";
        if (!job.given_up && job.stretch == 0 && job.position >= tool_.position)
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
        if (!job.live || job.given_up || job.done || job.worker != w || !job.with_worker)
            return "I3: asleep for the room of a job it does not read";
        if (room_again(worker.room_job, worker.room_bytes)) return "I4: not woken for room";
    }
    if (asleep_for_work > 0 && claims_worth_waking_for() > awake_for_work)
        return "I4: asleep for work that it could claim";
    if (tool_.waits == kNone) return nullptr;
    const Job& job = jobs_[tool_.waits];
    if (stopping_) return "I8: the tool waits after stop";
    if (!job.live || !job.with_worker || tool_.job != tool_.waits)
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
            if (!job.live || job.split != static_cast<Id>(i) ||
                job.stretch % s.claimed.size() != k || job.stretch >= s.next ||
                job.stretch <= s.tool_at)
                return "I7: a claimed stretch out of place";
        }
    }
    if (claiming > 1) return "I7: two splits claimed at once";
    return nullptr;
}

bool HandOver::all_workers_asleep() const
{
    for (const Worker& worker : workers_)
        if (worker.state == Sleeps::No) return false;
    return true;
}

}  // namespace dos
