// SPDX-License-Identifier: MIT
// read_ahead.cpp - worker threads that read the files ahead through the tool's own reader.
#include "read_ahead.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "host_source.h"

namespace dos {

struct ReadAhead::Job {
    std::size_t index = 0;
    // Whether the worker opened the file, and which file it was: written by the worker
    // before it sets opened_known under the lock, and read by the tool only after.
    std::atomic<bool> opened_known{false};
    bool opened = false;
    host::FileIdentity identity{};
    // The pieces handed over so far, in batches; the tool takes them from the front.
    struct Batch {
        std::string bytes;
        std::vector<std::uint32_t> ends;
        std::size_t next = 0;
    };
    // Oldest first.  Not a deque, which allocates even while empty, as most files stay.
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
    Batches batches;
    std::size_t held_bytes = 0;
    bool done = false;    // no piece will follow
    bool broken = false;  // pieces went missing (no memory): the tool must read it itself
    std::atomic<bool> abandoned{false};  // nobody will take the pieces: stop reading
    std::atomic<bool> tool_waits{false};
    // The tool's own: its worker was done with it when the tool last looked, so that the
    // pieces left are the tool's alone, taken without the lock.
    bool tools_alone = false;
};

namespace {

// On 15 CPUs (1 GB in 2,000 files, 50 keywords of the text's syllables) 12 workers with 32
// files ahead took 122 ms, against 171 ms for 8 with 16 ahead and 160 ms for 16 with 32:
// past 12 they contend with the tool's own thread and the kernel's copies.
constexpr unsigned kMostWorkers = 12;

// A worker hands its pieces over in batches of this size, or at once while the tool waits.
constexpr std::size_t kBatchPieces = 64;
constexpr std::size_t kBatchBytes = 16 * 1024;

// How often a worker that waits for room in the window looks again (20,000 files of 4 KiB:
// 10 and 20 µs alike, 100 µs let the tool catch up with the workers).
constexpr std::chrono::microseconds kLookAgain{20};

// How long the tool waits awake for a worker that is about to tell it something (about what a
// wake-up takes here), and how long a thread tries for the lock before it sleeps on it (a
// few times what it is held).
constexpr std::chrono::microseconds kWaitAwake{50};
constexpr std::chrono::microseconds kTryLock{5};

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
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            relax();
        }
        if (std::chrono::steady_clock::now() > until) return false;
    }
}

// Takes the lock, trying a while before sleeping on it: it is held only for a few loads and
// stores, and a thread that sleeps on it wakes long after it is free.
void lock_soon(std::unique_lock<std::mutex>& lock)
{
    if (!spin_until([&] { return lock.try_lock(); }, kTryLock)) lock.lock();
}

std::shared_ptr<ReadAhead::Job> new_job()
{
    try {
        return std::make_shared<ReadAhead::Job>();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

unsigned ReadAhead::workers_that_pay()
{
    const unsigned cpus = host::usable_cpus();
    return cpus < 2 ? 0 : std::min(cpus, kMostWorkers);
}

ReadAhead::~ReadAhead() { stop(); }

void ReadAhead::start(std::vector<std::string> files, std::size_t from, const LineFilter* filter,
                      std::size_t max_len, unsigned workers)
{
    stop();
    stopping_ = false;
    next_ = from;
    consumer_.store(from);
    files_ = std::move(files);
    filter_ = filter;
    max_len_ = max_len;
    // The workers are born with the termination signals held, so that these always reach the
    // thread whose output the handler writes out.
    host::hold_termination_signals(true);
    for (unsigned i = 0; i < workers; ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (...) {
            break;  // the tool reads what no worker reads
        }
    }
    host::hold_termination_signals(false);
}

void ReadAhead::stop()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (auto& slot : slots_)
            if (slot.job) slot.job->abandoned = true;
    }
    room_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    for (auto& slot : slots_) {
        slot.job.reset();
        slot.finished.store(0);
    }
}

bool ReadAhead::may_claim(std::size_t free) const
{
    return stopping_ || next_ >= files_.size() ||
           next_ + free < consumer_.load(std::memory_order_acquire) + kWindow;
}

// The next file for a worker, or null once there is none or the read-ahead stops.  A worker
// that finds the window full looks again now and then, without the lock: the tool never wakes
// it, since on a virtual machine a wake-up costs the waker more than a small file costs the
// tool, and the tool never waits for the lock behind workers that only look.
// `job` is made before the lock is taken, or is null when there was no memory for it: then
// this worker ends, and the tool reads what nobody reads.
std::shared_ptr<ReadAhead::Job> ReadAhead::claim(std::unique_lock<std::mutex>& lock,
                                                 std::shared_ptr<Job> job)
{
    if (!job) return nullptr;
    while (!may_claim(0)) {
        lock.unlock();
        do std::this_thread::sleep_for(kLookAgain);
        while (!may_claim(kRefill - 1));
        lock_soon(lock);
    }
    // Entries the walk passes over have no name: nothing to read.
    while (next_ < files_.size() && files_[next_].empty()) ++next_;
    if (stopping_ || next_ >= files_.size()) return nullptr;
    job->index = next_++;
    Slot& slot = slots_[job->index % kWindow];
    if (slot.job) slot.job->abandoned = true;  // a file the tool has passed
    slot.job = job;
    return job;
}

void ReadAhead::work()
{
    std::unique_ptr<TextReader> reader;
    std::vector<char> piece;
    try {
        reader = std::make_unique<TextReader>();
        piece.resize(max_len_ + 1);
    } catch (...) {
        return;
    }
    std::shared_ptr<Job> job = new_job();
    {
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        lock_soon(lock);
        job = claim(lock, std::move(job));
    }
    while (job) job = prepare(*job, *reader, piece.data());
}

// Hands a batch over, first waiting while the tool has too much of this file still to take;
// false once nobody will take it.  Tells the tool, too, which file the worker opened.
bool ReadAhead::publish(Job& job, std::string& bytes, std::vector<std::uint32_t>& ends,
                        std::unique_lock<std::mutex>& lock)
{
    job.opened_known.store(true, std::memory_order_release);
    room_cv_.wait(lock,
                  [&] { return stopping_ || job.abandoned || job.held_bytes <= kHeldBytesMax; });
    if (job.abandoned || stopping_) return false;
    if (!ends.empty()) {
        job.held_bytes += bytes.size();
        job.batches.push_back({std::move(bytes), std::move(ends), 0});
        bytes.clear();
        ends.clear();
    }
    return true;
}

// Reads the file as the tool would, through the same reader and filter, and hands its pieces
// over as they come; then claims the next file under the same lock.  A read error ends its
// text, as it would for the tool.
std::shared_ptr<ReadAhead::Job> ReadAhead::prepare(Job& job, TextReader& reader, char* piece)
{
    std::shared_ptr<Job> next = new_job();  // for the claim at the end, made outside the lock
    const host::Handle file = host::open_listed(files_[job.index], false, &job.identity);
    job.opened = file != host::kNoHandle;  // both read by the tool only once opened_known
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    const auto tell_the_tool = [&] {
        const bool waits = job.tool_waits.load(std::memory_order_relaxed);
        lock.unlock();
        if (waits) tool_cv_.notify_all();
    };
    // Whether the tool opens the same file matters at once when the file takes a while to
    // read; a small one tells it with its pieces.
    if (job.opened && job.identity.size > kBatchBytes) {
        lock_soon(lock);
        job.opened_known.store(true, std::memory_order_release);
        tell_the_tool();
    }
    bool wanted = job.opened;
    bool broken = false;
    std::string bytes;
    std::vector<std::uint32_t> ends;
    if (job.opened) {
        // Its text ends early once nobody wants the pieces any more.
        HostSource source(file, &job.abandoned, job.identity.size);
        reader.start(&source);
        try {
            std::size_t len = 0;
            while (wanted && reader.next_candidate(piece, max_len_, &len, *filter_)) {
                bytes.append(piece, len);
                ends.push_back(static_cast<std::uint32_t>(bytes.size()));
                if (ends.size() >= kBatchPieces || bytes.size() >= kBatchBytes ||
                    job.tool_waits.load(std::memory_order_relaxed)) {
                    lock_soon(lock);
                    wanted = publish(job, bytes, ends, lock);
                    tell_the_tool();
                }
            }
            lock_soon(lock);
            if (wanted) publish(job, bytes, ends, lock);
        } catch (...) {
            broken = true;  // no memory: the pieces after those handed over are missing
        }
        host::close(file);
    }
    if (!lock.owns_lock()) lock_soon(lock);
    job.opened_known.store(true, std::memory_order_release);
    job.broken = broken;
    job.done = true;
    if (Slot& slot = slots_[job.index % kWindow]; slot.job.get() == &job)
        slot.finished.store(job.index + 1, std::memory_order_release);
    if (job.tool_waits.load(std::memory_order_relaxed)) {
        lock.unlock();
        tool_cv_.notify_all();
        lock_soon(lock);
    }
    return claim(lock, std::move(next));
}

// The tool moves on to file `index`: the files before it are given up, and the job on it, if
// any, leaves the window to the tool.
std::shared_ptr<ReadAhead::Job> ReadAhead::move_to(std::size_t index)
{
    consumer_.store(index, std::memory_order_release);
    std::shared_ptr<Job> job;
    for (Slot& slot : slots_) {
        if (slot.job && slot.job->index == index) job = slot.job;
        if (slot.job && slot.job->index <= index) {  // passed, or now the tool's
            if (slot.job->index < index) slot.job->abandoned = true;
            slot.job.reset();
            slot.finished.store(0, std::memory_order_relaxed);
        }
    }
    if (!job && next_ <= index) next_ = index + 1;  // the tool reads this one itself
    return job;
}

std::shared_ptr<ReadAhead::Job> ReadAhead::take(std::size_t index, const host::FileIdentity& opened)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (index < consumer_.load(std::memory_order_relaxed)) return nullptr;
    const std::shared_ptr<Job> job = move_to(index);
    if (!job) return nullptr;
    lock.unlock();
    // A worker that is about to tell is waited for awake: a wake-up takes longer, on a
    // virtual machine, than reading a small file.
    spin_until([&] { return job->opened_known.load(std::memory_order_acquire); }, kWaitAwake);
    lock_soon(lock);
    job->tool_waits.store(true, std::memory_order_relaxed);
    tool_cv_.wait(lock, [&] { return job->opened_known.load(std::memory_order_relaxed); });
    job->tool_waits.store(false, std::memory_order_relaxed);
    if (!job->opened || !(job->identity == opened)) {
        job->abandoned = true;
        lock.unlock();
        room_cv_.notify_all();
        return nullptr;
    }
    return job;
}

// Without the lock: a folder of small files is read by the workers faster than the tool can
// take the files, and every time the tool took the lock it found a worker to wake.  Files the
// tool passes on this way are given up when their slots are claimed again.
std::shared_ptr<ReadAhead::Job> ReadAhead::take_finished(std::size_t index,
                                                         host::FileIdentity* read)
{
    if (!running() || index < consumer_.load(std::memory_order_relaxed)) return nullptr;
    Slot& slot = slots_[index % kWindow];
    if (slot.finished.load(std::memory_order_acquire) != index + 1) return nullptr;
    if (!slot.job || !slot.job->opened || slot.job->broken) return nullptr;
    std::shared_ptr<Job> job = std::move(slot.job);
    slot.finished.store(0, std::memory_order_relaxed);  // taken once only
    *read = job->identity;
    job->tools_alone = true;
    consumer_.store(index, std::memory_order_release);
    return job;
}

ReadAhead::Next ReadAhead::next_piece(Job& job, char* out, std::size_t* len)
{
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (!job.tools_alone) {
        lock_soon(lock);
        job.tool_waits.store(true, std::memory_order_relaxed);
        tool_cv_.wait(lock, [&] { return !job.batches.empty() || job.done; });
        job.tool_waits.store(false, std::memory_order_relaxed);
        job.tools_alone = job.done;
    }
    if (job.batches.empty()) return job.broken ? Next::Broken : Next::End;
    Job::Batch& batch = job.batches.front();
    const std::size_t begin = batch.next == 0 ? 0 : batch.ends[batch.next - 1];
    const std::size_t n = batch.ends[batch.next] - begin;
    std::memcpy(out, batch.bytes.data() + begin, n);
    out[n] = '\0';
    *len = n;
    if (++batch.next == batch.ends.size()) {
        job.held_bytes -= batch.bytes.size();
        job.batches.pop_front();
        if (lock.owns_lock()) {
            lock.unlock();
            room_cv_.notify_all();
        }
    }
    return Next::Piece;
}

void ReadAhead::release(Job& job)
{
    if (job.tools_alone) return;  // its worker has long gone on
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        job.abandoned = true;
    }
    room_cv_.notify_all();
}

}  // namespace dos
