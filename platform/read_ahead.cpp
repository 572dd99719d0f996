// SPDX-License-Identifier: MIT
// read_ahead.cpp - the thread shell around the hand-over: the workers, which read files ahead
// through the tool's own reader, and the calls by which the tool takes what they read.
#include "read_ahead.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <new>
#include <utility>

#include "host_source.h"
#include "read_ahead_shared.h"
#include "stretch_source.h"

namespace dos {
namespace {

// On 15 CPUs (1 GB in 2,000 files, 50 keywords of the text's syllables) 12 workers took
// 122 ms, against 171 ms for 8 and 160 ms for 16: past 12 they contend with the tool's own
// thread and the kernel's copies.
constexpr unsigned kMostWorkers = 12;
// As many as a test may ask for: one bit each in HandOver::Wakes.
constexpr unsigned kMostWorkersAtAll = 32;

// A worker hands its stream over in batches of this size, or at once while the tool waits.
constexpr std::size_t kBatchEntries = 64;
constexpr std::size_t kBatchBytes = 16 * 1024;
// Room for a batch and the one entry that may take it past kBatchBytes: a piece, or a resume
// point (an offset and a tail shorter than a piece).
constexpr std::size_t kBatchRoom = kBatchBytes + 8 + TextReader::kPieceLimit;

}  // namespace

unsigned ReadAhead::workers_that_pay()
{
    static const unsigned workers = [] {
        const unsigned cpus = host::usable_cpus();
        return cpus < 2 ? 0 : std::min(cpus, kMostWorkers);
    }();
    return workers;
}

ReadAhead::ReadAhead(const std::atomic<std::uint64_t>* report_writes, ReadAheadLimits limits)
    : report_writes_(report_writes), limits_(limits)
{
}

ReadAhead::~ReadAhead() { stop(); }

void ReadAhead::begin_walk(const WalkFiles* walk)
{
    stop();
    shared_.reset();
    stand_ = ToolStand{};
    walk_ = walk;
    tried_ = false;
    selected_.clear();
}

void ReadAhead::stop()
{
    if (!shared_) return;
    {
        std::unique_lock<host::Mutex> lock(shared_->mutex);
        HandOver::Wakes wakes;
        shared_->hand.stop(&wakes);
        shared_->deliver(wakes, stand_.job());
        // The worker of the file the tool reads hands over what it still holds of its last
        // read and stops at its next: nothing read after is used, the tool reads on itself
        // from there.
        if (stand_.job() != kNone) shared_->jobs[stand_.job()].abandoned.store(true);
    }
    for (const host::Thread thread : threads_) host::join_thread(thread);
    threads_.clear();
    // A worker stepped from outside ends as a thread does: after stop() none sleeps.
    for (unsigned me = 0; me < stepped_.size(); ++me)
        while (step_worker(me) != WorkerStep::End) {
        }
    stepped_.clear();
    // What the workers held goes with them, but for what the tool is reading.
    for (std::size_t id = 0; id < shared_->hand.job_capacity(); ++id)
        if (static_cast<Id>(id) != stand_.job()) shared_->jobs[id].batches.clear();
    free_kept_block_rooms();  // given back too, where memory ran short
}

bool ReadAhead::wait_until_workers_sleep(int seconds)
{
    if (!shared_ || !running()) return true;
    std::unique_lock<host::Mutex> lock(shared_->mutex);
    shared_->sleep_watched = true;
    return shared_->sleep_cv.wait_for(lock, std::chrono::seconds(seconds),
                                      [&] { return shared_->hand.all_workers_asleep(); });
}

// ---- starting

// The cheap checks first, on what the walk knows: nothing is allocated or asked of the
// system until they pass.
bool ReadAhead::cheap_checks_pass(std::size_t index, std::uint64_t size)
{
    std::size_t following = 0;
    for (std::size_t i = index + 1; i < walk_->entries() && following < limits_.many_files; ++i)
        if (walk_->selected(i)) ++following;
    const bool split = size >= limits_.split_from;
    if (following == 0 && !split) tried_ = true;
    if (!split && (following == 0 || (size < limits_.big_file && following < limits_.many_files)))
        return false;
    tried_ = true;
    return true;
}

ReadAhead::Id ReadAhead::start_if_it_pays(std::size_t index, const host::FileIdentity& identity,
                                          const std::string& host_name, const LineFilter* filter,
                                          std::size_t max_len, host::Handle in_use)
{
    if (walk_ == nullptr) return kNone;
    if (tried_)
        return running() ? split_tools_file(index, identity.size, identity, host_name) : kNone;
    if (!cheap_checks_pass(index, identity.size)) return kNone;
    const unsigned workers = limits_.workers > 0 ? limits_.workers : workers_that_pay();
    const std::size_t handles = workers == 0 ? 0 : files_->spare_handles(in_use);
    if (workers == 0 || handles == 0) return kNone;
    filter_ = filter;
    max_len_ = max_len;
    return start_workers(index, std::min<std::size_t>(handles, workers), workers, identity,
                         host_name);
}

// The hand-over for the files of the walk from the tool's on, the tool at the first, which
// is split before any worker could split another, and the threads.  Returns that split, or
// kNone; with no memory or no thread, the tool reads every file itself.
ReadAhead::Id ReadAhead::start_workers(std::size_t index, std::size_t handles, unsigned workers,
                                       const host::FileIdentity& identity,
                                       const std::string& host_name)
{
    workers = std::min(workers, kMostWorkersAtAll);
    HandOverLimits l;
    l.window = limits_.window;
    l.refill = limits_.refill;
    l.held_bytes = limits_.held_bytes;
    l.held_total_bytes = limits_.held_total_bytes;
    l.workers = workers;
    l.handles = handles;
    l.stretches_ahead = limits_.stretches_ahead > 0 ? limits_.stretches_ahead : 2 * workers;
    l.split_from = limits_.split_from;
    l.stretch = limits_.stretch;
    l.block = TextReader::kBlock;
    l.most_stretch = ReadAheadLimits::kMostStretch;
    try {
        tool_allocates();
        selected_.clear();
        for (std::size_t i = index; i < walk_->entries(); ++i)
            if (walk_->selected(i) || i == index) selected_.push_back(i);
        l.files = selected_.size();
        tool_allocates();
        threads_.reserve(workers);
        tool_allocates();  // the last: a give-back before it finds nothing to stop
        shared_ = std::make_unique<ahead::Shared>(l);
        if (!limits_.threads) start_stepped(workers);
    } catch (...) {
        stepped_.clear();
        shared_.reset();
        return kNone;
    }
    HandOver::Wakes wakes;
    stand_ = ToolStand{};
    stand_.told(0, shared_->hand.tool_opens(0, &wakes));  // the tool's own file
    Id split = shared_->hand.tool_splits(0, identity.size, &wakes);
    if (split != kNone) {
        try {
            tool_allocates();
            shared_->splits[split] = SplitFile{host_name, identity};
        } catch (...) {
            shared_->hand.tool_ends_split(split, &wakes);
            split = kNone;
        }
    }
    // The memory for the split's name may have been given back by stopping what just began.
    if (limits_.threads && !shared_->hand.stopped()) start_threads(workers);
    if (!running()) shared_.reset();
    return running() ? split : kNone;
}

void ReadAhead::start_threads(unsigned workers)
{
    for (unsigned i = 0; i < workers; ++i) {
        host::Thread thread{};
        if (!host::start_thread(&ReadAhead::worker_main, this, &thread)) break;
        threads_.push_back(thread);  // room reserved: cannot throw
    }
}

// For the simulation that steps the workers: they take their numbers at once, and each makes
// its storage at its first step, as a thread does.
void ReadAhead::start_stepped(unsigned workers)
{
    stepped_.resize(workers);
    shared_->started = workers;
    shared_->steps_while_tool_waits = &steps_;
}

ReadAhead::WorkerStep ReadAhead::step_worker(unsigned me)
{
    if (!stepped_[me]) {
        try {
            stepped_[me] = new_worker();
        } catch (...) {
            return WorkerStep::End;  // as work() ends
        }
    }
    std::unique_lock<host::Mutex> lock(shared_->mutex, std::defer_lock);
    return worker_step(me, *stepped_[me], lock);
}

bool ReadAhead::worker_asleep(unsigned me) const { return shared_->hand.worker_asleep(me); }

// ---- the workers

void ReadAhead::worker_main(void* self) noexcept
{
    auto* ahead = static_cast<ReadAhead*>(self);
    unsigned me = 0;
    {
        std::unique_lock<host::Mutex> lock(ahead->shared_->mutex);
        me = ahead->shared_->started++;
    }
    ahead->work(me);
}

void ReadAhead::work(unsigned me)
{
    ahead::Shared& s = *shared_;
    std::unique_ptr<ahead::Worker> worker;
    try {
        worker = new_worker();
    } catch (...) {
        return;  // the tool reads what no worker reads
    }
    std::unique_lock<host::Mutex> lock(s.mutex, std::defer_lock);
    for (;;) {
        const WorkerStep step = worker_step(me, *worker, lock);
        if (step == WorkerStep::End) break;
        if (step == WorkerStep::Sleep) s.sleep_worker(me, lock);
    }
}

std::unique_ptr<ahead::Worker> ReadAhead::new_worker() const
{
    worker_allocates();
    auto worker = std::make_unique<ahead::Worker>();
    worker_allocates();
    worker->piece = std::make_unique<char[]>(max_len_ + 1);
    worker_allocates();
    worker->filling.reserve(kBatchRoom, kBatchEntries + 1);
    return worker;
}

// One step of the worker: what it does between two looks at the hand-over, or up to where the
// hand-over says it sleeps (then it returns with the lock, and steps again once woken).  It
// takes the lock only where it asks or tells the hand-over, and holds it no longer.
ReadAhead::WorkerStep ReadAhead::worker_step(unsigned me, ahead::Worker& worker,
                                             std::unique_lock<host::Mutex>& lock)
{
    if (!finish_claims(me, worker, lock) || !hand_full(me, worker, lock)) return WorkerStep::Sleep;
    if (worker.at == worker.count) return ask(me, worker, lock);
    ahead::Claimed& c = worker.claimed[worker.at];
    switch (worker.stage) {
        case ahead::Worker::Stage::Open:
            if (lock.owns_lock()) lock.unlock();
            open_claim(worker, c);
            break;
        case ahead::Worker::Stage::Tell:
            if (!lock.owns_lock()) lock_soon(lock);
            tell_opened(me, c);
            worker.stage = shared_->jobs[c.job].opened.opened ? ahead::Worker::Stage::Read
                                                              : ahead::Worker::Stage::Done;
            break;
        case ahead::Worker::Stage::Read:
            if (lock.owns_lock()) lock.unlock();
            read_claimed(me, worker, c);
            break;
        case ahead::Worker::Stage::Done:
            done_with_claim(me, worker);
            break;
    }
    return WorkerStep::Again;
}

// Under the lock: the hand-over's next work for the worker.
ReadAhead::WorkerStep ReadAhead::ask(unsigned me, ahead::Worker& worker,
                                     std::unique_lock<host::Mutex>& lock)
{
    ahead::Shared& s = *shared_;
    if (!lock.owns_lock()) lock_soon(lock);
    HandOver::Wakes wakes;
    const HandOver::Work work = s.hand.worker_asks(me, &wakes);
    s.deliver(wakes);
    if (work.kind == HandOver::Work::End) return WorkerStep::End;
    if (work.kind == HandOver::Work::Sleep) return WorkerStep::Sleep;
    take_claims(worker, work);
    return WorkerStep::Again;
}

// Under the lock: what the worker claimed, and the storage of each job made new.
void ReadAhead::take_claims(ahead::Worker& worker, const HandOver::Work& work)
{
    ahead::Shared& s = *shared_;
    worker.count = work.count;
    worker.at = worker.finished = worker.finish_to = 0;
    worker.stage = ahead::Worker::Stage::Open;
    for (std::size_t i = 0; i < work.count; ++i) {
        ahead::Claimed& c = worker.claimed[i];
        c = ahead::Claimed{};
        c.job = work.jobs[i];
        c.position = s.hand.position_of(c.job);
        c.stretch = s.hand.stretch_of(c.job);
        c.split = s.hand.split_of(c.job);
        if (c.stretch > 0) {
            c.begin = s.hand.split_begin(c.split, c.stretch);
            c.end = s.hand.split_end(c.split, c.stretch);
        }
        s.jobs[c.job].reset();
    }
}

// Without the lock: opens the claim's file.  Which file the worker opened matters to the tool
// at once when the file takes a while to read, and so do the files before it (finished
// first); a small one tells it with its pieces.
void ReadAhead::open_claim(ahead::Worker& worker, ahead::Claimed& c)
{
    worker.file = open_claimed(c);
    const Opened& opened = shared_->jobs[c.job].opened;
    if (!opened.opened || c.stretch > 0 || opened.identity.size > kBatchBytes) {
        worker.finish_to = std::max(worker.finish_to, worker.at);
        worker.stage = ahead::Worker::Stage::Tell;
    } else {
        worker.stage = ahead::Worker::Stage::Read;
    }
}

// The claim is read: the next one, the claims so far finished at once where the tool waits
// for one of them or none is left.
void ReadAhead::done_with_claim(unsigned me, ahead::Worker& worker)
{
    ++worker.at;
    worker.stage = ahead::Worker::Stage::Open;
    if (shared_->hurry[me].load(std::memory_order_relaxed) || worker.at == worker.count) {
        worker.finish_to = worker.at;
        worker.calm_after = true;
    }
}

// Opens the file of the job as the tool would; kNoHandle if it cannot.  A later stretch must
// be the file first opened, read from the stretch's start.
host::Handle ReadAhead::open_claimed(ahead::Claimed& c)
{
    ahead::JobData& data = shared_->jobs[c.job];
    data.opened.writes_before_open = report_writes_->load();  // before the open: see above
    host::Handle file = host::kNoHandle;
    try {
        const SplitFile* split = c.stretch > 0 ? &shared_->splits[c.split] : nullptr;
        file =
            files_->open_listed(split ? split->host_name : walk_->host_name(selected_[c.position]),
                                false, &data.opened.identity);
        if (file != host::kNoHandle && split &&
            (!(data.opened.identity == split->identity) || !files_->seek(file, c.begin))) {
            files_->close(file);
            file = host::kNoHandle;
        }
    } catch (...) {
        file = host::kNoHandle;  // the tool opens it itself
    }
    data.opened.opened = file != host::kNoHandle;
    if (!data.opened.opened && c.stretch > 0) c.broken = true;  // the tool reads on itself
    return file;
}

// Under the lock: the hand-over learns that the worker opened the job's file, and maybe
// splits it into stretches.
void ReadAhead::tell_opened(unsigned me, ahead::Claimed& c)
{
    ahead::Shared& s = *shared_;
    const Opened& opened = s.jobs[c.job].opened;
    HandOver::Wakes wakes;
    const Id split = s.hand.worker_opened(me, c.job, opened.opened, opened.identity.size, &wakes);
    if (split != kNone) {
        try {
            worker_allocates();
            s.splits[split] = SplitFile{walk_->host_name(selected_[c.position]), opened.identity};
            c.split = split;
            c.end = s.hand.split_end(split, 0);
        } catch (...) {
            s.hand.tool_ends_split(split, &wakes);  // no memory for its name: read whole
        }
    }
    s.deliver(wakes);
}

// Without the lock: reads the file as the tool's reader would, through the same reader and
// filter, up to a full batch (left in worker.full for the next step to hand over, while the
// tool may wait for the claims before first) or the claim's end, where what is left becomes
// its last batch, which finish_claims hands over.  A read error ends its text, as it would
// for the tool.
void ReadAhead::read_claimed(unsigned me, ahead::Worker& worker, ahead::Claimed& c)
{
    ahead::Shared& s = *shared_;
    try {
        if (!worker.source) start_reading(worker, c);
        std::size_t len = 0;
        while (!c.dropped &&
               worker.reader.next_candidate(worker.piece.get(), max_len_, &len, *filter_)) {
            worker.filling.add_piece({worker.piece.get(), len});
            worker.any_piece = true;
            worker.source->piece_added();
            if (worker.filling.entries() >= kBatchEntries ||
                worker.filling.bytes() >= kBatchBytes ||
                s.hurry[me].load(std::memory_order_relaxed)) {
                worker.full = take_filled(worker);  // allocated before the lock
                worker.full_waits = true;
                worker.finish_to = std::max(worker.finish_to, worker.at);
                return;
            }
        }
        c.goes_on = !c.dropped && worker.source->goes_on() && !worker.reader.failed();
        // The resume points of a file without a piece are of no use to anybody; those of a
        // stretch whose text goes on in the next are, with the rest of the block at its cut.
        const bool cut_kept = c.goes_on && worker.source->holds_rest_at_cut() && !c.dropped;
        if (cut_kept)  // in the worker's room, which goes with it
            worker.filling.add_cut(worker.source->rest_offset(), std::move(worker.room),
                                   TextReader::kBlock, worker.source->rest_at_cut());
        if ((worker.any_piece || cut_kept) && !c.dropped) c.last = take_filled(worker);
        c.broken = c.broken || worker.source->broken();
        c.stopped = worker.source->stopped();
        c.inside_a_line = worker.source->inside_a_line();
    } catch (...) {
        // No memory: the stream stops short.  (At a stop, on the file the tool reads, the tool
        // then reads again the block it was cut in, which may have changed since.)
        c.broken = true;
    }
    end_reading(worker);
}

// What the worker filled, to be handed over: in storage of just its size, or without memory for
// that the filling itself, which grows again as it is filled.  The stream must not stop short
// for it: the tool would read again the block of its last pieces, which may have changed since.
StreamBatch ReadAhead::take_filled(ahead::Worker& worker) const
{
    try {
        worker_allocates();
        return worker.filling.handed_over();
    } catch (const std::bad_alloc&) {
        StreamBatch filled = std::move(worker.filling);
        worker.filling.clear();
        return filled;
    }
}

void ReadAhead::start_reading(ahead::Worker& worker, ahead::Claimed& c)
{
    ahead::JobData& data = shared_->jobs[c.job];
    worker.filling.clear();
    worker.any_piece = false;
    // A stretch needs room: a later one to find its first line in, and any one to keep the rest
    // of the block at its cut, handed over with its stream, so that whoever reads on past the
    // cut reads on with it.  Without, its stream is broken before it began: the tool reads it.
    const bool stretch = c.begin > 0 || c.end != StretchSource::kNoEnd;
    if (stretch && !worker.room) {
        worker_allocates();
        worker.room = take_block_room();
    }
    worker.source.emplace(*files_, worker.file, &data.abandoned, data.opened.identity.size, c.begin,
                          c.end, c.begin > 0 ? worker.room.get() : nullptr, worker.reader,
                          worker.filling);
    if (stretch) worker.source->keep_cut_bytes_in(worker.room.get());
    worker.reader.start(&*worker.source);
}

void ReadAhead::end_reading(ahead::Worker& worker)
{
    worker.source.reset();
    files_->close(worker.file);
    worker.file = host::kNoHandle;
    worker.stage = ahead::Worker::Stage::Done;
}

// Under the lock: finishes the claimed jobs before worker.finish_to, their last batches
// handed over; false where one waits for room.
bool ReadAhead::finish_claims(unsigned me, ahead::Worker& worker,
                              std::unique_lock<host::Mutex>& lock)
{
    ahead::Shared& s = *shared_;
    if (worker.finished < worker.finish_to && !lock.owns_lock()) lock_soon(lock);
    for (; worker.finished < worker.finish_to; ++worker.finished) {
        ahead::Claimed& c = worker.claimed[worker.finished];
        if (!c.last.empty() && !c.dropped && !c.broken) {
            const HandOver::Room room = hand(me, c, c.last);
            if (room == HandOver::Room::Sleep) return false;
            c.dropped = room == HandOver::Room::Drop;
        }
        c.last = Batch{};
        HandOver::Wakes wakes;
        s.hand.worker_finishes(me, c.job,
                               {s.jobs[c.job].opened.opened, c.broken || c.stopped,
                                c.goes_on && !c.dropped, c.inside_a_line},
                               &wakes);
        s.deliver(wakes);
    }
    if (worker.calm_after) s.hurry[me].store(false, std::memory_order_relaxed);
    worker.calm_after = false;
    return true;
}

// Under the lock: hands the full batch of the claim it reads over; false where it waits for
// room.  Then it reads on without the lock.
bool ReadAhead::hand_full(unsigned me, ahead::Worker& worker, std::unique_lock<host::Mutex>& lock)
{
    if (!worker.full_waits) return true;
    if (!lock.owns_lock()) lock_soon(lock);
    ahead::Claimed& c = worker.claimed[worker.at];
    const HandOver::Room room = hand(me, c, worker.full);
    if (room == HandOver::Room::Sleep) return false;
    c.dropped = room == HandOver::Room::Drop;
    worker.full_waits = false;
    worker.full.clear();
    worker.source->batch_handed_over();
    return true;
}

// Under the lock: hands a batch over, taken from `batch` if the hand-over takes it: Sleep, it
// waits for room, or for the tool to take a batch of the job where there is no memory to keep
// one more (and is offered again once woken); Drop, nobody will take it, or there is no memory
// to keep it and nothing of the job to take (then the stream stops short).
HandOver::Room ReadAhead::hand(unsigned me, ahead::Claimed& c, Batch& batch)
{
    ahead::Shared& s = *shared_;
    ahead::Batches& batches = s.jobs[c.job].batches;
    bool room_kept = true;
    try {
        if (!batches.room_for_one_more()) {
            worker_allocates();
            batches.reserve_one_more();  // before the hand-over counts it
        }
    } catch (...) {
        room_kept = false;
    }
    HandOver::Wakes wakes;
    const HandOver::Room room = room_kept ? s.hand.worker_hands(me, c.job, batch.bytes(), &wakes)
                                          : s.hand.worker_lacks_memory(me, c.job, &wakes);
    s.deliver(wakes);
    if (!room_kept && room == HandOver::Room::Drop) c.broken = true;
    if (room == HandOver::Room::Take) {
        batches.push_back(std::move(batch));  // room reserved: cannot throw
        batch = Batch{};
        if (!s.hand.tool_waits_for(me)) s.hurry[me].store(false, std::memory_order_relaxed);
    } else if (room == HandOver::Room::Drop && s.hand.given_up(c.job)) {
        batches.clear();  // given up, nobody takes the rest; stopped, the tool's stays its own
    }
    return room;
}

}  // namespace dos
