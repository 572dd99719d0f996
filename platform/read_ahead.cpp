// SPDX-License-Identifier: MIT
// read_ahead.cpp - worker threads that read the files ahead through the tool's own reader, and
// the source that hands their pieces, or the tool's own, to the DOS services.
#include "read_ahead.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "bytes.h"

namespace dos {

struct ReadAhead::Job {
    std::size_t position = 0;  // in the walk's selected files (but for a later stretch)
    std::size_t entry = 0;
    // Of a file read in stretches (for its first stretch, set before opened_known): which.
    std::shared_ptr<Split> split;
    std::size_t stretch = 0;
    // Written by the worker before opened_known is set; read by the tool after.
    bool opened = false;
    host::FileIdentity identity{};
    std::uint64_t writes_before_open = 0;  // report writes done before the worker opened it

    // The stream handed over so far, oldest first.  Not a deque, which allocates even while
    // empty, as most files' streams stay.
    class Batches {
    public:
        bool empty() const { return head_ == items_.size(); }
        Batch& front() { return items_[head_]; }
        void push_back(Batch batch) { items_.push_back(std::move(batch)); }
        void pop_front()
        {
            items_[head_++] = Batch{};
            if (head_ * 2 >= items_.size()) {  // what was taken goes, at no more than its cost
                items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
                head_ = 0;
            }
        }

    private:
        std::vector<Batch> items_;
        std::size_t head_ = 0;
    };
    // Under the lock.
    Batches batches;
    std::size_t held = 0;       // bytes in batches
    bool broken = false;        // the stream stops short: the tool must read on itself
    bool goes_on = false;       // set with done: the text goes on in the next stretch
    bool worker_waits = false;  // for room, on room_cv_
    // The worker's own until the job is finished.
    Batch last;          // the last batch, handed over by finish_job
    bool wanted = true;  // not given up when the worker last handed a batch over
    bool read_broken = false;
    // Set under the lock, and read without it by a tool that waits awake.
    std::atomic<bool> opened_known{false};
    std::atomic<bool> done{false};          // nothing more will be handed over
    std::atomic<std::size_t> published{0};  // batches handed over so far
    std::atomic<bool> tool_waits{false};
    std::atomic<bool> abandoned{false};   // nobody will take the rest: stop reading
    std::atomic<bool> tools_turn{false};  // a stretch the tool takes from
    // The tool's own: the worker was done when the tool last looked, so that the batches
    // left are the tool's alone, taken without the lock.
    bool tools_alone = false;
    std::size_t batches_taken = 0;
};

// A file read in stretches.  All but the first fields are fixed when it is made.
struct ReadAhead::Split {
    std::string host_name;
    host::FileIdentity identity{};  // as the file was first opened
    std::uint64_t stretch = 0;      // bytes
    std::size_t count = 0;          // stretches
    // Under the lock.
    std::size_t next = 1;  // the next stretch to claim
    std::size_t tool_at = 0;
    bool over = false;                       // nothing more is claimed
    bool long_lines = false;                 // a stretch held no line start
    std::vector<std::shared_ptr<Job>> jobs;  // claimed and not yet taken, by stretch modulo size

    std::uint64_t begin(std::size_t k) const { return k * stretch; }
    std::uint64_t end(std::size_t k) const
    {
        return k + 1 == count ? StretchSource::kNoEnd : (k + 1) * stretch;
    }
};

namespace {

// On 15 CPUs (1 GB in 2,000 files, 50 keywords of the text's syllables) 12 workers took
// 122 ms, against 171 ms for 8 and 160 ms for 16: past 12 they contend with the tool's own
// thread and the kernel's copies.
constexpr unsigned kMostWorkers = 12;

// A worker hands its stream over in batches of this size, or at once while the tool waits.
constexpr std::size_t kBatchEntries = 64;
constexpr std::size_t kBatchBytes = 16 * 1024;
// Room for a batch and the one entry that may take it past kBatchBytes: a piece, or a resume
// point (an offset and a tail shorter than a piece).
constexpr std::size_t kBatchRoom = kBatchBytes + 8 + TextReader::kPieceLimit;

// How long a thread tries for the lock before it sleeps on it: a few times what it is held
// for, far less than a wake-up.  And how long the tool waits awake for a worker that is about
// to finish what the tool needs: on a virtual machine a wake-up takes some 20 to 70 us, and
// a small file a worker 5 to 10 us.
constexpr std::chrono::microseconds kTryLock{2};
constexpr std::chrono::microseconds kWaitAwake{20};
constexpr std::uint64_t kWaitAwakeFor = 64 * 1024;  // file size

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Whether ready() came true within `awake`.
template <typename Ready>
bool spin_until(Ready ready, std::chrono::microseconds awake)
{
    const auto until = std::chrono::steady_clock::now() + awake;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (ready()) return true;
            relax();
        }
        if (std::chrono::steady_clock::now() > until) return false;
    }
}

// Takes the lock, trying a little before sleeping on it: it is held only for a few loads and
// stores, and a thread that sleeps on it wakes long after it is free.
void lock_soon(std::unique_lock<host::Mutex>& lock)
{
    if (!spin_until([&] { return lock.try_lock(); }, kTryLock)) lock.lock();
}

// What a batch being filled holds, in storage of just its size: the one being filled keeps
// its room from file to file, and most small files hand over nothing at all.
ReadAhead::Batch handed_over(ReadAhead::Batch& filling)
{
    ReadAhead::Batch batch{filling.bytes, filling.ends, 0};
    filling.bytes.clear();
    filling.ends.clear();
    return batch;
}

std::size_t entry_begin(const ReadAhead::Batch& batch, std::size_t entry)
{
    return entry == 0 ? 0 : batch.ends[entry - 1] & ~ReadAhead::kFlags;
}

// The worker's byte source: its stretch of the file (the whole file but for a split one) as
// HostSource reads it for a worker, and before each read the point where its reader then
// stands, put into the batch being filled.  Between two pieces only the first and the last
// such point are kept: the first is where the tool's own reader would read next after the
// piece before, the last where it read the block of the piece after.  A later stretch's
// stream begins with the point from which its first line start is found again.
class RecordingSource : public StretchSource {
public:
    RecordingSource(host::Handle file, const std::atomic<bool>* stop, std::uint64_t size,
                    std::uint64_t begin, std::uint64_t end, char* room, const TextReader& reader,
                    ReadAhead::Batch& batch)
        : file_(file, stop, size, begin), reader_(reader), batch_(batch)
    {
        start(&file_, begin, end, room);
    }

    void piece_added() { points_in_a_row_ = 0; }
    void batch_handed_over() { points_in_a_row_ = 0; }

private:
    void before_read(std::uint64_t offset) override
    {
        record_point(offset, reader_.unread(), ReadAhead::kPoint);
    }
    void found_first_line(std::uint64_t block) override
    {
        record_point(block, {}, ReadAhead::kFlags);
    }
    void record_point(std::uint64_t at, std::string_view tail, std::uint32_t flags)
    {
        if (points_in_a_row_ >= 2) {  // the last of two in a row gives way to this one
            batch_.bytes.resize(entry_begin(batch_, batch_.ends.size() - 1));
            batch_.ends.pop_back();
        } else {
            ++points_in_a_row_;
        }
        char offset[sizeof at];
        std::memcpy(offset, &at, sizeof at);
        batch_.bytes.append(offset, sizeof offset);
        batch_.bytes.append(tail.data(), tail.size());
        batch_.ends.push_back(static_cast<std::uint32_t>(batch_.bytes.size()) | flags);
    }

    HostSource file_;
    const TextReader& reader_;
    ReadAhead::Batch& batch_;
    int points_in_a_row_ = 0;
};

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
    walk_ = walk;
    tried_ = false;
    selected_.clear();
}

std::shared_ptr<ReadAhead::Split> ReadAhead::consider_start(
    std::size_t index, const host::FileIdentity& identity, const std::string& host_name,
    const LineFilter* filter, std::size_t max_len, host::Handle in_use)
{
    if (walk_ == nullptr) return nullptr;
    if (tried_) return running() ? split_tools_file(identity, host_name) : nullptr;
    // The cheap checks first, on what the walk knows: nothing is allocated or asked of the
    // system until they pass.
    std::size_t following = 0;
    for (std::size_t i = index + 1; i < walk_->entries() && following < limits_.many_files; ++i)
        if (walk_->selected(i)) ++following;
    const std::uint64_t size = identity.size;
    const bool split = size >= limits_.split_from;
    if (following == 0 && !split) tried_ = true;
    if (!split && (following == 0 || (size < limits_.big_file && following < limits_.many_files)))
        return nullptr;
    tried_ = true;
    const unsigned workers = limits_.workers > 0 ? limits_.workers : workers_that_pay();
    const std::size_t handles = workers == 0 ? 0 : host::spare_handles(in_use);
    if (workers == 0 || handles == 0) return nullptr;
    try {
        selected_.clear();
        for (std::size_t i = index + 1; i < walk_->entries(); ++i)
            if (walk_->selected(i)) selected_.push_back(i);
        slots_.assign(limits_.window, nullptr);
        ready_.assign(limits_.window, nullptr);
        threads_.reserve(workers);
    } catch (...) {
        return nullptr;  // no memory for it: the tool reads every file itself
    }
    workers_ = workers;
    stretches_ahead_ = limits_.stretches_ahead > 0 ? limits_.stretches_ahead : 2 * workers;
    std::shared_ptr<Split> own = split ? make_split(host_name, identity, workers) : nullptr;
    split_ = own;  // before any worker runs
    filter_ = filter;
    max_len_ = max_len;
    stopping_ = false;
    next_ = 0;
    consumer_ = 0;
    ready_from_ = ready_to_ = 0;
    handles_ = std::min<std::size_t>(handles, workers);
    for (unsigned i = 0; i < workers; ++i) {
        host::Thread thread{};
        if (!host::start_thread(&ReadAhead::worker_main, this, &thread)) break;
        threads_.push_back(thread);  // room reserved: cannot throw
    }
    if (threads_.empty()) split_ = own = nullptr;
    return own;
}

// A big file the tool opened itself while workers run, in stretches, unless another is.
std::shared_ptr<ReadAhead::Split> ReadAhead::split_tools_file(const host::FileIdentity& identity,
                                                              const std::string& host_name)
{
    if (identity.size < limits_.split_from) return nullptr;
    std::unique_lock<host::Mutex> lock(mutex_, std::defer_lock);
    lock_soon(lock);
    if (stopping_ || split_claiming()) return nullptr;
    std::shared_ptr<Split> own = make_split(host_name, identity, workers_);
    if (own == nullptr) return nullptr;
    split_ = own;
    if (claim_sleepers_ > 0) claim_cv_.notify_all();
    return own;
}

// A split of the file, in stretches that suit its size and the workers; null where it would
// be one stretch, or there is no memory for it.
std::shared_ptr<ReadAhead::Split> ReadAhead::make_split(const std::string& host_name,
                                                        const host::FileIdentity& identity,
                                                        unsigned workers)
{
    constexpr std::uint64_t kBlock = TextReader::kBlock;
    std::uint64_t stretch = limits_.stretch;
    if (stretch == 0) {
        const std::uint64_t share = identity.size / (4 * std::uint64_t{workers > 0 ? workers : 1});
        stretch = std::clamp((share + kBlock - 1) / kBlock * kBlock, kBlock,
                             ReadAheadLimits::kMostStretch);
    }
    const std::uint64_t count = (identity.size + stretch - 1) / stretch;
    if (count < 2) return nullptr;
    try {
        auto split = std::make_shared<Split>();
        split->host_name = host_name;
        split->identity = identity;
        split->stretch = stretch;
        split->count = static_cast<std::size_t>(count);
        split->jobs.resize(stretches_ahead_);
        return split;
    } catch (...) {
        return nullptr;
    }
}

void ReadAhead::stop()
{
    {
        const std::lock_guard<host::Mutex> lock(mutex_);
        stopping_ = true;
        for (auto& job : slots_)
            if (job) job->abandoned = true;
        if (split_) end_split_locked(*split_);
        split_.reset();
    }
    claim_cv_.notify_all();
    room_cv_.notify_all();
    for (const host::Thread thread : threads_) host::join_thread(thread);
    threads_.clear();
    slots_.clear();
    ready_.clear();
}

// ---- the workers

void ReadAhead::worker_main(void* self) noexcept { static_cast<ReadAhead*>(self)->work(); }

void ReadAhead::work()
{
    std::unique_ptr<TextReader> reader;
    std::unique_ptr<char[]> piece;
    std::unique_ptr<char[]> room;  // to find a stretch's first line, once one is claimed
    Chunk chunk;
    try {
        reader = std::make_unique<TextReader>();
        piece = std::make_unique<char[]>(max_len_ + 1);
        chunk.filling.bytes.reserve(kBatchRoom);
        chunk.filling.ends.reserve(kBatchEntries + 1);
    } catch (...) {
        return;  // the tool reads what no worker reads
    }
    // A worker claims a few files at a time and finishes them together, so that on a folder
    // of small files it takes the lock once for several (20,000 files of 4 KiB: 13 threads
    // that took it for every file spent a fifth of their time sleeping on it).  It finishes
    // them at once when the tool waits for one.
    std::unique_lock<host::Mutex> lock(mutex_, std::defer_lock);
    lock_soon(lock);
    while (claim(lock, chunk)) {
        lock.unlock();
        for (std::size_t i = 0; i < chunk.count; ++i) {
            Job& job = *chunk.jobs[i];
            const host::Handle file = open_job(job);
            // Which file the worker opened matters to the tool at once when the file takes a
            // while to read, and so do the files before it; a small one tells it with its
            // pieces.
            if (job.opened && job.identity.size > kBatchBytes) {
                lock_soon(lock);
                finish_chunk(chunk, i, lock);
                if (!job.split && job.identity.size >= limits_.split_from && !split_claiming()) {
                    job.split = make_split(walk_->host_name(job.entry), job.identity, workers_);
                    split_ = job.split;
                    if (split_ && claim_sleepers_ > 0) claim_cv_.notify_all();
                }
                job.opened_known.store(true, std::memory_order_release);
                if (job.tool_waits) tool_cv_.notify_one();
                lock.unlock();
            }
            if (job.opened) read_job(chunk, i, file, *reader, piece.get(), room, lock);
            bool waited_for = false;
            for (std::size_t f = chunk.finished; f <= i; ++f)
                waited_for = waited_for || chunk.jobs[f]->tool_waits.load();
            if (!waited_for && i + 1 < chunk.count) continue;
            lock_soon(lock);
            finish_chunk(chunk, i + 1, lock);
            if (i + 1 < chunk.count) lock.unlock();
        }
        ++handles_;  // the chunk's descriptor
        if (handles_ == 1 && claim_sleepers_ > 0) claim_cv_.notify_one();
        for (std::size_t i = 0; i < chunk.count; ++i) chunk.jobs[i].reset();
    }
}

bool ReadAhead::may_claim() const
{
    const std::size_t next = next_;
    if (stopping_ || stretch_to_claim()) return true;
    if (next >= selected_.size()) return !split_claiming();  // else the worker ends
    return next < consumer_ + limits_.window && handles_ > 0;
}

// Whether the split has stretches left to claim, now or once the tool moves on.
bool ReadAhead::split_claiming() const
{
    return split_ && !split_->over && split_->next < split_->count;
}

bool ReadAhead::stretch_to_claim() const
{
    // Stretches inside a long line (a disk image, a file of NUL bytes) are read in bulk by the
    // reader of the line's start, and looking for a line start in them is work for nothing:
    // after one such, workers read only the next stretch ahead of the tool.
    const std::size_t ahead = split_ && split_->long_lines ? 2 : stretches_ahead_;
    return split_claiming() && split_->next < split_->tool_at + ahead && handles_ > 0;
}

// The next stretch of the split for a worker, as a chunk of one job.
bool ReadAhead::claim_stretch(Chunk& chunk)
{
    std::shared_ptr<Job> job;
    try {
        job = std::make_shared<Job>();
    } catch (...) {
        return false;
    }
    Split& split = *split_;
    job->split = split_;
    job->stretch = split.next++;
    split.jobs[job->stretch % split.jobs.size()] = job;
    chunk.jobs[0] = std::move(job);
    chunk.count = 1;
    --handles_;
    return true;
}

// The next few files for a worker into *chunk; false once there are none, the read-ahead
// stops, or there is no memory (then this worker ends, and the tool reads what nobody reads).
// A worker that finds none counts itself among the sleepers before it looks a last time, and
// the tool moves consumer_ before it looks at the sleepers: so one of the two sees the other.
bool ReadAhead::claim(std::unique_lock<host::Mutex>& lock, Chunk& chunk)
{
    chunk.count = chunk.finished = 0;
    while (!may_claim()) {
        ++claim_sleepers_;
        if (!may_claim()) claim_cv_.wait(lock);
        --claim_sleepers_;
    }
    if (stopping_) return false;
    if (stretch_to_claim()) return claim_stretch(chunk);
    if (next_ >= selected_.size()) return false;
    const std::size_t room = consumer_ + limits_.window - next_;
    const std::size_t left = selected_.size() - next_;
    const std::size_t want = std::min({kChunk, room, left});
    for (; chunk.count < want; ++chunk.count) {
        std::shared_ptr<Job> job;
        try {
            job = std::make_shared<Job>();
        } catch (...) {
            break;
        }
        job->position = next_;
        next_ = job->position + 1;
        job->entry = selected_[job->position];
        std::shared_ptr<Job>& slot = slots_[job->position % limits_.window];
        if (slot) slot->abandoned = true;  // passed by the tool long ago
        slot = job;
        chunk.jobs[chunk.count] = std::move(job);
    }
    if (chunk.count == 0) return false;
    --handles_;  // one descriptor at a time for the whole chunk
    return true;
}

// Hands a batch over, first waiting while the tool has too much of this file still to take;
// false once nobody will take it.
bool ReadAhead::publish(Job& job, Batch batch, std::unique_lock<host::Mutex>& lock)
{
    // The file the tool is at is never held up for the others' sake, or it would wait for
    // them while they wait for it.
    const auto no_room = [&] {
        const bool tools = job.tools_turn || (job.stretch == 0 && job.position == consumer_);
        return job.held > limits_.held_bytes ||
               (!tools && held_total_ + batch.bytes.size() > limits_.held_total_bytes);
    };
    while (!stopping_ && !job.abandoned && no_room()) {
        job.worker_waits = true;
        ++room_sleepers_;
        if (no_room()) room_cv_.wait(lock);
        --room_sleepers_;
        job.worker_waits = false;
    }
    if (stopping_ || job.abandoned) return false;
    if (!batch.ends.empty()) {
        job.held += batch.bytes.size();
        held_total_ += batch.bytes.size();
        job.batches.push_back(std::move(batch));
        job.published.store(job.published.load() + 1, std::memory_order_release);
    }
    job.opened_known.store(true, std::memory_order_release);
    return true;
}

// Opens the file of the job as the tool would; kNoHandle if it cannot.
// A later stretch must be the file first opened, read from the stretch's start.
host::Handle ReadAhead::open_job(Job& job)
{
    job.writes_before_open = report_writes_->load();  // before the open: see the header
    const bool stretch = job.stretch > 0;
    host::Handle file = host::kNoHandle;
    try {
        file = host::open_listed(stretch ? job.split->host_name : walk_->host_name(job.entry),
                                 false, &job.identity);
    } catch (...) {
        file = host::kNoHandle;  // the tool opens it itself
    }
    if (file != host::kNoHandle && stretch &&
        (!(job.identity == job.split->identity) ||
         !host::seek(file, job.split->begin(job.stretch)))) {
        host::close(file);
        file = host::kNoHandle;
    }
    job.opened = file != host::kNoHandle;
    if (!job.opened && stretch) job.read_broken = true;  // the tool reads on itself
    return file;
}

// Reads the file as the tool's reader would, through the same reader and filter, and hands its
// pieces over as they come, all but the last batch, which finish_job hands over.  Called and
// returns without the lock.  A read error ends its text, as it would for the tool.
void ReadAhead::read_job(Chunk& chunk, std::size_t i, host::Handle file, TextReader& reader,
                         char* piece, std::unique_ptr<char[]>& room,
                         std::unique_lock<host::Mutex>& lock)
{
    Job& job = *chunk.jobs[i];
    Batch& batch = chunk.filling;
    batch.bytes.clear();
    batch.ends.clear();
    bool any_piece = false;
    try {
        const std::uint64_t begin = job.split ? job.split->begin(job.stretch) : 0;
        const std::uint64_t end = job.split ? job.split->end(job.stretch) : StretchSource::kNoEnd;
        if (begin > 0 && !room) room = std::make_unique<char[]>(TextReader::kBlock);
        RecordingSource source(file, &job.abandoned, job.identity.size, begin, end,
                               begin > 0 ? room.get() : nullptr, reader, batch);
        reader.start(&source);
        std::size_t len = 0;
        while (job.wanted && reader.next_candidate(piece, max_len_, &len, *filter_)) {
            batch.bytes.append(piece, len);
            batch.ends.push_back(static_cast<std::uint32_t>(batch.bytes.size()));
            any_piece = true;
            source.piece_added();
            if (batch.ends.size() >= kBatchEntries || batch.bytes.size() >= kBatchBytes ||
                job.tool_waits.load(std::memory_order_relaxed)) {
                lock_soon(lock);
                finish_chunk(chunk, i, lock);  // the tool may wait for them first
                job.wanted = publish(job, handed_over(batch), lock);
                if (job.tool_waits) tool_cv_.notify_one();
                lock.unlock();
                source.batch_handed_over();
            }
        }
        // The resume points of a file without a piece are of no use to anybody.
        if (any_piece) job.last = handed_over(batch);
        job.goes_on = job.wanted && source.goes_on() && !reader.failed();
        if (source.broken()) job.read_broken = true;
        if (source.inside_a_line()) {
            lock_soon(lock);
            job.split->long_lines = true;
            lock.unlock();
        }
    } catch (...) {
        job.read_broken = true;  // no memory: the stream stops short
    }
    host::close(file);
}

// Under the lock: finishes the jobs of the chunk before `end`.
void ReadAhead::finish_chunk(Chunk& chunk, std::size_t end, std::unique_lock<host::Mutex>& lock)
{
    for (; chunk.finished < end; ++chunk.finished) finish_job(*chunk.jobs[chunk.finished], lock);
}

// Under the lock: hands the last batch over, and tells that nothing follows.
void ReadAhead::finish_job(Job& job, std::unique_lock<host::Mutex>& lock)
{
    try {
        if (job.wanted && !job.read_broken) job.wanted = publish(job, std::move(job.last), lock);
    } catch (...) {
        job.read_broken = true;  // no memory to hand the last batch over
    }
    // Stopped before its end while the tool may still take it: the tool reads on itself.
    job.broken = job.read_broken || (!job.wanted && stopping_);
    job.last = Batch{};
    job.opened_known.store(true, std::memory_order_release);
    job.done.store(true, std::memory_order_release);
    if (job.tool_waits) tool_cv_.notify_one();
}

// ---- the tool's side

// The tool opens the file at `position`.  Files that workers have finished are taken from
// ready_, which the tool fills whenever it takes the lock, without the lock: on a folder of
// small files the workers are ahead, and a lock taken for every file was a lock contended for
// every file.
std::shared_ptr<ReadAhead::Job> ReadAhead::take(std::size_t index)
{
    if (!running()) return nullptr;
    const auto at = std::lower_bound(selected_.begin() + static_cast<std::ptrdiff_t>(ready_from_),
                                     selected_.end(), index);
    if (at == selected_.end() || *at != index) return nullptr;  // not ahead of the tool
    const auto position = static_cast<std::size_t>(at - selected_.begin());
    for (; ready_from_ < position && ready_from_ < ready_to_; ++ready_from_) {
        std::shared_ptr<Job>& passed = ready_[ready_from_ % limits_.window];
        if (passed && passed->split) give_up(*passed);  // its later stretches are read on
        passed.reset();                                 // passed, and done: nobody else to tell
    }
    consumer_ = position;
    if (position < ready_to_) {
        ready_from_ = position + 1;
        std::shared_ptr<Job> job = std::move(ready_[position % limits_.window]);
        if (worth_waking(position)) {
            std::unique_lock<host::Mutex> lock(mutex_, std::defer_lock);
            lock_soon(lock);
            if (handles_ > 0) claim_cv_.notify_all();
        }
        return job;
    }
    std::unique_lock<host::Mutex> lock(mutex_, std::defer_lock);
    lock_soon(lock);
    // The files passed are given up; the job on this one, if any, is the tool's now; and the
    // finished jobs right behind it go to ready_.
    std::shared_ptr<Job> job;
    const std::size_t reach = std::min<std::size_t>(next_, position + limits_.window);
    for (std::size_t p =
             std::max(ready_to_, position + 1 > limits_.window ? position + 1 - limits_.window
                                                               : std::size_t{0});
         p < reach; ++p) {
        std::shared_ptr<Job>& slot = slots_[p % limits_.window];
        if (!slot || slot->position != p) continue;
        if (p < position) {
            abandon(*slot);
            slot.reset();
        } else if (p == position) {
            job = std::move(slot);
        }
    }
    ready_from_ = ready_to_ = position + 1;
    for (std::size_t p = position + 1; p < reach; ++p) {
        std::shared_ptr<Job>& slot = slots_[p % limits_.window];
        if (!slot || slot->position != p || !slot->done) break;
        slot->tools_alone = true;
        ready_[p % limits_.window] = std::move(slot);
        ready_to_ = p + 1;
    }
    if (!job && next_ <= position) next_ = position + 1;  // the tool reads this one itself
    if (worth_waking(position) && handles_ > 0) claim_cv_.notify_all();
    if (!job) return nullptr;
    if (!job->opened_known) {
        lock.unlock();
        spin_until([&] { return job->opened_known.load(std::memory_order_acquire); }, kWaitAwake);
        lock_soon(lock);
        while (!job->opened_known) {
            job->tool_waits = true;
            tool_cv_.wait(lock);
        }
        job->tool_waits = false;
    }
    if (job->done) job->tools_alone = true;
    if (job->worker_waits) room_cv_.notify_all();  // it may wait for the others' room
    return job;
}

// Whether workers sleep for files to claim and the tool, at `position`, has left room for
// `refill` of them (or for all that are left): they are woken many files at a time, since a
// wake-up costs the tool more than a small file does.  Needs no lock.
bool ReadAhead::worth_waking(std::size_t position) const
{
    if (claim_sleepers_ == 0) return false;
    const std::size_t next = next_;
    return next + limits_.refill <= position + limits_.window ||
           position + limits_.window >= selected_.size();
}

void ReadAhead::abandon(Job& job)
{
    job.abandoned = true;
    if (job.worker_waits) room_cv_.notify_all();
    if (job.split) end_split_locked(*job.split);
}

bool ReadAhead::next_batch(Job& job, Batch* out)
{
    std::unique_lock<host::Mutex> lock(mutex_, std::defer_lock);
    if (!job.tools_alone) {
        // Awake only for a small file, which its worker is about to finish: for a bigger one
        // the wait would mostly be CPU time spent for nothing.
        if (job.identity.size <= kWaitAwakeFor)
            spin_until(
                [&] {
                    return job.done.load(std::memory_order_acquire) ||
                           job.published.load(std::memory_order_acquire) > job.batches_taken;
                },
                kWaitAwake);
        lock_soon(lock);
        while (job.batches.empty() && !job.done) {
            job.tool_waits = true;
            tool_cv_.wait(lock);
        }
        job.tool_waits = false;
        job.tools_alone = job.done;
    }
    if (job.batches.empty()) return false;
    *out = std::move(job.batches.front());
    job.batches.pop_front();
    job.held -= out->bytes.size();
    ++job.batches_taken;
    // Workers are woken once half of what they may hold has been taken: of this file, or of
    // all.  They count themselves among the sleepers before they look a last time.
    const std::size_t total = held_total_ -= out->bytes.size();
    const bool wake =
        (lock.owns_lock() && job.worker_waits && job.held <= limits_.held_bytes / 2) ||
        (room_sleepers_ > 0 && total <= limits_.held_total_bytes / 2);
    if (wake) {
        if (!lock.owns_lock()) lock_soon(lock);
        lock.unlock();
        room_cv_.notify_all();
    }
    return true;
}

void ReadAhead::give_up(Job& job)
{
    if (job.tools_alone && !job.split) return;  // its worker has long gone on
    std::unique_lock<host::Mutex> lock(mutex_, std::defer_lock);
    lock_soon(lock);
    abandon(job);
}

std::shared_ptr<ReadAhead::Job> ReadAhead::take_stretch(Split& split, std::size_t k, bool* tools)
{
    std::unique_lock<host::Mutex> lock(mutex_, std::defer_lock);
    lock_soon(lock);
    *tools = false;
    std::shared_ptr<Job> job;
    if (!split.over && k < split.next) job = std::move(split.jobs[k % split.jobs.size()]);
    if (!split.over && k == split.next && !stopping_) {
        split.next = k + 1;  // the tool's own
        *tools = true;
    } else if (!job || job->stretch != k) {
        end_split_locked(split);
        return nullptr;
    }
    split.tool_at = k;
    if (claim_sleepers_ > 0 && stretch_to_claim()) claim_cv_.notify_all();
    if (*tools) return nullptr;
    job->tools_turn = true;
    if (job->worker_waits) room_cv_.notify_all();  // it may wait for the others' room
    while (!job->opened_known) {
        job->tool_waits = true;
        tool_cv_.wait(lock);
    }
    job->tool_waits = false;
    if (job->done) job->tools_alone = true;
    return job;
}

void ReadAhead::end_split(Split& split)
{
    std::unique_lock<host::Mutex> lock(mutex_, std::defer_lock);
    lock_soon(lock);
    end_split_locked(split);
}

void ReadAhead::end_split_locked(Split& split)
{
    if (split.over) return;
    split.over = true;
    for (auto& job : split.jobs) {
        if (job) abandon(*job);
        job.reset();
    }
    if (claim_sleepers_ > 0) claim_cv_.notify_all();  // those waiting for its stretches
}

// ---- one file's pieces

bool PieceSource::open_entry(ReadAhead& ahead, std::size_t index, const std::string& host_name,
                             bool for_writing)
{
    close();
    ahead_ = &ahead;
    index_ = index;
    host_name_ = host_name;
    for_writing_ = for_writing;
    if (ahead.running()) job_ = ahead.take(index);
    if (job_ && job_stands()) {
        open_ = true;
        considered_ = true;
        identity_ = job_->identity;
        latest_.set(0, {});  // the start of the file
        latest_after_piece_ = true;
        pieces_since_before_ = 0;
        switch_at_next_point_ = false;
        return true;
    }
    drop_job();
    return open_own(for_writing);
}

// Whether what the worker read is the file as the tool would open it now (see the header).
bool PieceSource::job_stands()
{
    if (!job_->opened || (for_writing_ && job_->identity.read_only)) return false;
    const std::uint64_t now = ahead_->report_writes();
    if (now != job_->writes_before_open) {
        host::FileIdentity current{};
        if (!host::identify_listed(host_name_, for_writing_, &current) ||
            !(current == job_->identity))
            return false;
    }
    writes_checked_ = now;
    return true;
}

void PieceSource::open_handle(host::Handle handle)
{
    close();
    ahead_ = nullptr;
    own(handle, {});
}

bool PieceSource::open_own(bool for_writing)
{
    host::Handle handle = host::open_listed(host_name_, for_writing, &identity_);
    if (handle == host::kNoHandle && host::open_lacked_resources() && ahead_ != nullptr &&
        ahead_->running()) {
        // The workers may hold what the open lacked: they give it back, and the tool tries
        // again as the only reader, as it would have been without them.
        ahead_->stop();
        handle = host::open_listed(host_name_, for_writing, &identity_);
    }
    if (handle == host::kNoHandle) return false;
    own(handle, {});
    // Workers may read its later stretches: what they read stands as long as the file does.
    writes_checked_ = ahead_ != nullptr ? ahead_->report_writes() : 0;
    return true;
}

// The tool's own reader on `handle` from where it stands, holding `unread`: to the file's
// end, or from a stretch's start (from_line_start) to its first line start found again.
void PieceSource::own(host::Handle handle, std::string_view unread, std::uint64_t at,
                      bool from_line_start, std::uint64_t end)
{
    source_ = HostSource{};
    source_.attach(handle);
    stretch_.start(&source_, at, end, from_line_start ? room_.get() : nullptr);
    reader_.start(&stretch_, unread);
    open_ = true;
    ended_ = false;
}

void PieceSource::OwnStretch::before_read(std::uint64_t offset)
{
    self_.latest_.set(offset, self_.reader_.unread());
    self_.latest_after_piece_ = true;
}

bool PieceSource::next_flagged(char* out, std::size_t max_len, std::size_t* len,
                               const LineFilter& filter)
{
    if (job_ != nullptr) {
        if (&filter == ahead_->filter() && max_len == ahead_->max_len())
            return next_from_job(out, max_len, len);
        // Another filter or piece length than the workers': on from where the tool stands.
        if (!read_on_where_the_job_stands()) return false;
    }
    if (ended_) return false;
    if (!considered_ && ahead_ != nullptr) {
        considered_ = true;
        own_split_ = ahead_->consider_start(index_, identity_, host_name_, &filter, max_len,
                                            source_.handle());
        if (own_split_) {
            // Workers read the later stretches; the tool's own reader stops at the second.
            own_stretch_ = 0;
            stretch_.start(&source_, 0, own_split_->end(0), nullptr);
            latest_.set(0, {});
            latest_after_piece_ = true;
            pieces_since_before_ = 0;
        }
    }
    if (own_split_) return next_own(out, max_len, len, filter);
    return reader_.next_candidate(out, max_len, len, filter);
}

// A stretch of a split file read by the tool's own reader (the first, or one that nobody
// claimed); then the next, the workers' or its own.
bool PieceSource::next_own(char* out, std::size_t max_len, std::size_t* len,
                           const LineFilter& filter)
{
    if (reader_.next_candidate(out, max_len, len, filter)) {
        count_piece();
        return true;
    }
    std::shared_ptr<ReadAhead::Split> split = std::move(own_split_);
    if (!stretch_.goes_on() || reader_.failed()) {  // its text ends in this stretch
        ahead_->end_split(*split);
        return false;
    }
    const Stretch next = &filter == ahead_->filter() && max_len == ahead_->max_len()
                             ? take_next_stretch(split, own_stretch_ + 1)
                             : Stretch::Over;
    if (next == Stretch::Served) return next_from_job(out, max_len, len);
    if (next == Stretch::Own)
        return read_stretch_itself(split, own_stretch_ + 1) && next_own(out, max_len, len, filter);
    return read_on_where_the_job_stands() && reader_.next_candidate(out, max_len, len, filter);
}

// Into job_, stretch k of the split, if a worker read it from the file first opened; or the
// tool's own to read, where no worker claimed it.
PieceSource::Stretch PieceSource::take_next_stretch(const std::shared_ptr<ReadAhead::Split>& split,
                                                    std::size_t k)
{
    bool tools = false;
    std::shared_ptr<ReadAhead::Job> next = ahead_->take_stretch(*split, k, &tools);
    if (tools) return Stretch::Own;
    if (next == nullptr) return Stretch::Over;
    job_ = std::move(next);  // what was left of the last is done and taken
    batch_ = ReadAhead::Batch{};
    if (!job_->opened) return Stretch::Over;
    if (source_.handle() != host::kNoHandle) host::close(source_.handle());  // its own stretch's
    source_ = HostSource{};
    ++stretches_served_;
    return Stretch::Served;
}

// The tool's own reader reads stretch k, from where the tool stands at the end of the last.
bool PieceSource::read_stretch_itself(const std::shared_ptr<ReadAhead::Split>& split, std::size_t k)
{
    job_.reset();  // done, and all taken
    batch_ = ReadAhead::Batch{};
    own_split_ = split;
    own_stretch_ = k;
    return read_on_where_it_stands(split->end(k));
}

void PieceSource::end_own_split()
{
    if (own_split_ == nullptr) return;
    ahead_->end_split(*own_split_);
    own_split_.reset();
    stretch_.read_to_end();
}

bool PieceSource::next_piece(char* out, std::size_t max_len, std::size_t* len)
{
    if (job_ != nullptr && !read_on_where_the_job_stands()) return false;
    end_own_split();
    if (ended_) return false;
    if (stretch_.goes_on() && !read_on_where_the_job_stands()) return false;
    return reader_.next_piece(out, max_len, len);
}

bool PieceSource::next_from_job(char* out, std::size_t max_len, std::size_t* len)
{
    look_again_if_written();
    for (;;) {
        if (batch_.next == batch_.ends.size()) {
            if (ahead_->next_batch(*job_, &batch_)) continue;
            const bool next_stretch = job_->split && job_->goes_on;
            if (!job_->broken && !next_stretch) {
                drop_job();
                ended_ = true;
                return false;
            }
            if (!job_->broken) {
                const std::shared_ptr<ReadAhead::Split> split = job_->split;
                const std::size_t k = job_->stretch + 1;
                const Stretch next = take_next_stretch(split, k);
                if (next == Stretch::Served) continue;
                if (next == Stretch::Own)
                    return read_stretch_itself(split, k) &&
                           next_own(out, max_len, len, *ahead_->filter());
            }
            // The worker could not go on: read on alone from where the tool stands.
            return read_on_where_the_job_stands() &&
                   reader_.next_candidate(out, max_len, len, *ahead_->filter());
        }
        const std::size_t entry = batch_.next++;
        const std::size_t begin = entry_begin(batch_, entry);
        const std::uint32_t end = batch_.ends[entry];
        if ((end & ReadAhead::kPoint) != 0) {
            pass_point(batch_.bytes.data() + begin, (end & ~ReadAhead::kFlags) - begin,
                       (end & ReadAhead::kLineStart) != 0);
            // A stretch's start is no point of the whole file's reader: it switches at one.
            if (!switch_at_next_point_ || latest_.line_start) continue;
            // The file changed since the worker read it: the tool's own reader reads next
            // from here, in the file as it is now.
            return read_on_where_the_job_stands() &&
                   reader_.next_candidate(out, max_len, len, *ahead_->filter());
        }
        const std::size_t n = end - begin;
        bytes::move_down(out, batch_.bytes.data() + begin, n);
        out[n] = '\0';
        *len = n;
        count_piece();
        return true;
    }
}

// One more piece handed out since the last resume point before it.
void PieceSource::count_piece()
{
    if (latest_after_piece_) {
        before_piece_.set(latest_.offset, {latest_.tail, latest_.tail_len}, latest_.line_start);
        pieces_since_before_ = 0;
        latest_after_piece_ = false;
    }
    ++pieces_since_before_;
}

void PieceSource::pass_point(const char* data, std::size_t n, bool line_start)
{
    std::uint64_t offset = 0;
    std::memcpy(&offset, data, sizeof offset);
    latest_.set(offset, {data + sizeof offset, n - sizeof offset}, line_start);
    latest_after_piece_ = true;
}

// When report bytes have gone out since the file was last looked at, the rest of the worker's
// pieces stand only while it is unchanged.  A file removed or renamed over is still the one the
// tool's own descriptor would hold, whose bytes the worker read.
void PieceSource::look_again_if_written()
{
    if (switch_at_next_point_) return;
    const std::uint64_t now = ahead_->report_writes();
    if (now == writes_checked_) return;
    writes_checked_ = now;
    host::FileIdentity current{};
    if (!host::identify_listed(host_name_, false, &current)) return;
    if (current.same_file(job_->identity) && !(current == job_->identity))
        switch_at_next_point_ = true;
}

// Goes on with the tool's own reader as it would stand at `point`, `skip` flagged pieces on.
bool PieceSource::read_on_from(const Point& point, std::size_t skip, std::uint64_t end)
{
    if (source_.handle() != host::kNoHandle) host::close(source_.handle());
    source_ = HostSource{};
    host::Handle handle = host::open_listed(host_name_, false);
    if (handle == host::kNoHandle && host::open_lacked_resources() && ahead_->running()) {
        ahead_->stop();
        handle = host::open_listed(host_name_, false);
    }
    if (handle != host::kNoHandle && !host::seek(handle, point.offset)) {
        host::close(handle);
        handle = host::kNoHandle;
    }
    if (handle != host::kNoHandle && point.line_start && !room_) {
        try {
            room_ = std::make_unique<char[]>(TextReader::kBlock);
        } catch (...) {
            host::close(handle);
            handle = host::kNoHandle;
        }
    }
    if (handle == host::kNoHandle) {  // gone: its text ends here
        ended_ = true;
        return false;
    }
    // The pieces read again are counted as the tool's own: it may leave this reader too.
    const Point from = point;  // point may be latest_ or before_piece_
    own(handle, {from.tail, from.tail_len}, from.offset, from.line_start, end);
    latest_.set(from.offset, {from.tail, from.tail_len}, from.line_start);
    latest_after_piece_ = true;
    std::size_t len = 0;
    for (; skip > 0; --skip) {
        if (!reader_.next_candidate(skipped_, ahead_->max_len(), &len, *ahead_->filter())) {
            ended_ = true;
            return false;
        }
        count_piece();
    }
    return true;
}

// Leaves the job where the tool stands in it; a split file is then read on by the tool alone.
bool PieceSource::read_on_where_the_job_stands()
{
    drop_job();
    end_own_split();
    return read_on_where_it_stands(StretchSource::kNoEnd);
}

// The tool's own reader up to `end`, where the tool stands: after the resume point passed
// since the last piece if there is one, else after the last piece, read again from the point
// before it.
bool PieceSource::read_on_where_it_stands(std::uint64_t end)
{
    return latest_after_piece_ ? read_on_from(latest_, 0, end)
                               : read_on_from(before_piece_, pieces_since_before_, end);
}

void PieceSource::drop_job()
{
    if (job_ != nullptr) ahead_->give_up(*job_);
    job_.reset();
    batch_ = ReadAhead::Batch{};
}

void PieceSource::close()
{
    if (open_ && source_.handle() != host::kNoHandle) host::close(source_.handle());
    source_ = HostSource{};
    drop_job();
    end_own_split();
    open_ = false;
    ended_ = false;
    considered_ = false;
    stretches_served_ = 0;
}

}  // namespace dos
