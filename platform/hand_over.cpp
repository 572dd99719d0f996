// SPDX-License-Identifier: MIT
// hand_over.cpp - the read-ahead's decisions; see hand_over.h for its invariants.
#include "hand_over.h"

#include <algorithm>

namespace dos {
namespace {

constexpr std::size_t kMostChunk = 8;
constexpr std::uint64_t kLeastBlocks = 4;  // in a stretch the hand-over sizes itself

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
    begin_event(wakes);
    Worker& worker = workers_[w];
    worker.woken_for_work = false;
    for (std::size_t i = 0; i < worker.count; ++i) turn(worker.jobs[i], WorkerDone);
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
    turn(id, Claim);
    job.position = position;
    job.stretch = stretch;
    job.split = split;
    job.worker = w;
    if (split != kNone) ++splits_[split].live_jobs;
    Worker& worker = workers_[w];
    worker.jobs[worker.count++] = id;
    if (!worker.has_handle) --handles_;  // one descriptor at a time for what it claims
    worker.has_handle = true;
    return id;
}

// The one way a job's life changes.
void HandOver::turn(Id id, Turn turn)
{
    static constexpr Life kNext[4][3] = {
        // Claim   WorkerDone  GiveUp
        {Read, Free, Free},        // Free
        {Read, Left, Dropped},     // Read
        {Left, Left, Free},        // Left
        {Dropped, Free, Dropped},  // Dropped
    };
    Job& job = jobs_[id];
    const Life was = job.life;
    job.life = kNext[was][turn];
    if (was != Free && job.life == Free) free_job(id);
}

// The job's record goes once neither its worker nor the tool will look at it again.
void HandOver::free_job(Id id)
{
    Job& job = jobs_[id];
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
    begin_event(wakes);
    (void)w;
    Job& job = jobs_[id];
    job.known = true;
    job.opened = opened;
    Id split = kNone;
    if (opened && job.stretch == 0 && job.split == kNone && !job.given_up() && !stopping_) {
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
        // Four blocks at least: the block at each cut is read twice, by the stretch before it and
        // by its own, and its rest is handed over (300 files of 2 MiB with every CPU: 13.7 ms in
        // stretches of one block, 11.6 ms in stretches of four).
        const std::uint64_t share = size / (4 * std::uint64_t{limits_.workers});
        const std::uint64_t blocks = (share + limits_.block - 1) / limits_.block;
        stretch = std::clamp(blocks * limits_.block, kLeastBlocks * limits_.block,
                             std::max(limits_.most_stretch, kLeastBlocks * limits_.block));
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
           (!job.with_tool && held_total_ + bytes > limits_.held_total_bytes);
}

// Room again once half of what may be held has been taken: wakes are dear.  Implies room.  For
// want of memory, once the tool took one of the job's batches, whose room the batch then uses.
bool HandOver::room_again(const Worker& worker) const
{
    const Job& job = jobs_[worker.room_job];
    if (job.given_up() || stopping_) return true;
    if (worker.room_batches > 0) return job.batches < worker.room_batches;
    return job.held <= limits_.held_bytes / 2 &&
           (job.with_tool || held_total_ + worker.room_bytes <= limits_.held_total_bytes / 2);
}

HandOver::Room HandOver::worker_hands(unsigned w, Id id, std::size_t bytes, Wakes* wakes)
{
    begin_event(wakes);
    Job& job = jobs_[id];
    Worker& worker = workers_[w];
    Room room = Room::Take;
    if (job.given_up() || (stopping_ && !job.hands_rest)) {
        room = Room::Drop;
    } else if (!stopping_ && no_room(id, bytes)) {
        worker.state = Sleeps::ForRoom;
        worker.room_job = id;
        worker.room_bytes = bytes;
        worker.room_batches = 0;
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

HandOver::Room HandOver::worker_lacks_memory(unsigned w, Id id, Wakes* wakes)
{
    begin_event(wakes);
    const Job& job = jobs_[id];
    Worker& worker = workers_[w];
    Room room = Room::Drop;
    if (!stopping_ && !job.given_up() && job.batches > 0) {
        worker.state = Sleeps::ForRoom;
        worker.room_job = id;
        worker.room_bytes = 0;
        worker.room_batches = job.batches;
        room = Room::Sleep;
    }
    wake_who_may_go(wakes);
    return room;
}

void HandOver::worker_finishes(unsigned w, Id id, Finished finished, Wakes* wakes)
{
    begin_event(wakes);
    (void)w;
    Job& job = jobs_[id];
    job.known = true;
    job.opened = job.opened || finished.opened;
    job.done = true;
    // Stopped while it read the tool's job: it tells whether it handed over the stream's end.
    job.broken = (job.broken && !job.hands_rest) || finished.broken;
    job.hands_rest = false;
    job.goes_on = finished.goes_on && !job.broken;
    if (finished.inside_a_line && job.split != kNone) splits_[job.split].inside_lines = true;
    wake_who_may_go(wakes);
}

// ---- waking

bool HandOver::tool_may_go() const
{
    const Job& job = jobs_[tool_.waits];
    if (stopping_ || job.given_up()) return true;
    return tool_.for_open ? job.known : job.batches > 0 || job.done;
}

// Before every event: what the last one gave up was told with its wake-ups.
void HandOver::begin_event(Wakes* wakes)
{
    given_up_log_.clear();
    wakes->given_up = nullptr;
    wakes->given_up_count = 0;
}

// After every event: whoever may go on now is woken, and nobody else; what it gave up is told.
void HandOver::wake_who_may_go(Wakes* wakes)
{
    wakes->given_up = given_up_log_.data();
    wakes->given_up_count = given_up_log_.size();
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
            wake = room_again(worker);
        }
        if (!wake) continue;
        worker.state = Sleeps::No;
        worker.room_job = kNone;
        worker.room_batches = 0;
        wakes->workers |= std::uint32_t{1} << w;
    }
    if (tool_.waits != kNone && tool_may_go()) {
        tool_.waits = kNone;
        wakes->tool = true;
    }
}

bool HandOver::all_workers_asleep() const
{
    for (const Worker& worker : workers_)
        if (worker.state == Sleeps::No) return false;
    return true;
}

}  // namespace dos
