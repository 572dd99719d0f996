// SPDX-License-Identifier: MIT
// read_ahead_shared.h - what the read-ahead's threads (read_ahead.h) share under its one mutex,
// and each worker's own storage.  Below read_ahead.h, which holds them; only the read-ahead's
// own files look inside.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "block_rooms.h"
#include "hand_over.h"
#include "host.h"
#include "host_source.h"
#include "stream_batch.h"
#include "stretch_source.h"
#include "text_file.h"

namespace dos {

// A short wait awake: the processor's own pause, never a call into the system.
inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Whether ready() came true within `awake`, reading the clock at every try, so that the wait
// is as short on every host.
template <typename Ready>
bool spin_until(Ready ready, std::chrono::microseconds awake)
{
    const auto until = std::chrono::steady_clock::now() + awake;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        relax();
    }
}

// Takes the lock, trying for up to 2 us before sleeping on it: it is held only for a few loads
// and stores, and a thread that sleeps on it wakes long after it is free.
inline void lock_soon(std::unique_lock<host::Mutex>& lock)
{
    if (!spin_until([&] { return lock.try_lock(); }, std::chrono::microseconds(2))) lock.lock();
}

namespace ahead {

/// What a worker learned of the file of a job, once the tool has taken the job.
struct Opened {
    bool opened = false;
    host::FileIdentity identity{};
    std::uint64_t writes_before_open = 0;  // report writes done before it opened the file
};

/// A file read in stretches: the name its workers open, and the file it must be.
struct SplitFile {
    std::string host_name;
    host::FileIdentity identity{};  // as the file was first opened
};

// The stream a worker handed over so far, oldest first.  Not a deque, which allocates even
// while empty, as most files' streams stay.
class Batches {
public:
    bool empty() const { return head_ == items_.size(); }
    StreamBatch& front() { return items_[head_]; }
    /// Whether one more fits without an allocation, once the room of those taken is used.
    bool room_for_one_more()
    {
        if (items_.size() == items_.capacity() && head_ > 0) drop_taken();
        return items_.size() < items_.capacity();
    }
    void reserve_one_more() { items_.reserve(items_.size() + 1); }
    void push_back(StreamBatch batch) { items_.push_back(std::move(batch)); }
    void pop_front()
    {
        items_[head_++] = StreamBatch{};
        if (head_ * 2 >= items_.size()) drop_taken();  // at no more than its cost
    }
    void clear()
    {
        items_.clear();
        head_ = 0;
    }

private:
    void drop_taken()
    {
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }

    std::vector<StreamBatch> items_;
    std::size_t head_ = 0;
};

// What the threads keep of a job beside the hand-over's record of it, under the same id.
// Written by its worker under the lock before the hand-over tells the tool; read by the tool
// after, and without the lock once the hand-over said the job is the tool's alone.
struct JobData {
    Opened opened;
    Batches batches;                     // handed over, not yet taken
    std::atomic<bool> abandoned{false};  // given up: its worker stops reading it

    void reset()
    {
        opened = Opened{};
        batches.clear();
        abandoned.store(false, std::memory_order_relaxed);
    }
};

struct Shared {
    explicit Shared(const HandOverLimits& limits)
        : hand(limits),
          jobs(new JobData[hand.job_capacity()]),
          worker_cv(new host::CondVar[limits.workers]),
          hurry(new std::atomic<bool>[limits.workers]),
          workers(limits.workers)
    {
        for (unsigned w = 0; w < workers; ++w) hurry[w].store(false);
    }

    // Under the lock, after every event: the workers of the jobs it gave up stop reading them,
    // and what they handed over goes, but for the job the tool reads (`tools`: only the tool's
    // events give up a job); and whom it woke is woken.
    void deliver(const HandOver::Wakes& wakes, HandOver::Id tools = HandOver::kNone)
    {
        for (std::size_t i = 0; i < wakes.given_up_count; ++i) {
            const HandOver::Id job = wakes.given_up[i];
            jobs[job].abandoned.store(true, std::memory_order_relaxed);
            if (job != tools) jobs[job].batches.clear();
        }
        for (unsigned w = 0; w < workers; ++w)
            if ((wakes.workers >> w & 1U) != 0) worker_cv[w].notify_one();
        if (wakes.tool) {
            tool_woken.store(true, std::memory_order_release);
            tool_cv.notify_one();
        }
    }
    // Under the lock, without threads: the workers are stepped until the tool may go on.
    void step_while_tool_waits(std::unique_lock<host::Mutex>& lock)
    {
        while (hand.tool_waits()) {
            lock.unlock();
            (*steps_while_tool_waits)();
            lock_soon(lock);
        }
    }
    // Under the lock: sleeps while the hand-over says the worker sleeps.
    void sleep_worker(unsigned w, std::unique_lock<host::Mutex>& lock)
    {
        if (sleep_watched) sleep_cv.notify_all();
        while (hand.worker_asleep(w)) worker_cv[w].wait(lock);
    }
    // Under the lock: the tool sleeps while it waits for `job`, whose worker hurries.  For a
    // file not yet opened or a small one it first waits awake for up to 20 us, less than a
    // wake-up takes on a virtual machine, which is about what a worker needs for a small file.
    void sleep_tool(HandOver::Id job, bool small, std::unique_lock<host::Mutex>& lock)
    {
        if (!hand.tool_waits()) return;
        if (steps_while_tool_waits != nullptr) return step_while_tool_waits(lock);
        hurry[hand.worker_of(job)].store(true, std::memory_order_relaxed);
        if (small) {
            tool_woken.store(false, std::memory_order_relaxed);
            lock.unlock();
            spin_until([&] { return tool_woken.load(std::memory_order_acquire); },
                       std::chrono::microseconds(20));
            lock_soon(lock);
        }
        while (hand.tool_waits()) tool_cv.wait(lock);
    }

    host::Mutex mutex;
    HandOver hand;
    std::unique_ptr<JobData[]> jobs;
    SplitFile splits[HandOver::kSplits];
    std::unique_ptr<host::CondVar[]> worker_cv;
    host::CondVar tool_cv;
    std::atomic<bool> tool_woken{false};         // set with every wake of the tool
    std::unique_ptr<std::atomic<bool>[]> hurry;  // the tool waits for a job of this worker
    unsigned workers;
    unsigned started = 0;  // threads that took their number
    // For tests that wait until every worker sleeps.
    std::condition_variable_any sleep_cv;
    bool sleep_watched = false;
    const std::function<void()>* steps_while_tool_waits = nullptr;  // without threads
};

// The worker's byte source: its stretch of the file (the whole file but for a split one) as
// HostSource reads it for a worker, and before each read the point where its reader then
// stands, put into the batch being filled.  Between two pieces only the first and the last
// such point are kept: the first is where the tool's own reader would read next after the
// piece before, the last where it read the block of the piece after.  A later stretch's
// stream begins with the point from which its first line start is found again.
class RecordingSource : public StretchSource {
public:
    RecordingSource(host::Files& files, host::Handle file, const std::atomic<bool>* stop,
                    std::uint64_t size, std::uint64_t begin, std::uint64_t end, char* room,
                    const TextReader& reader, StreamBatch& batch)
        : file_(files, file, stop, size, begin), reader_(reader), batch_(batch)
    {
        start(&file_, begin, end, room);
    }

    void piece_added() { points_in_a_row_ = 0; }
    void batch_handed_over() { points_in_a_row_ = 0; }
    /// Its stream ends at the point of a read the stop refused.
    bool stopped() const { return file_.stopped(); }

private:
    void before_read(std::uint64_t offset) override
    {
        record_point(offset, reader_.unread(), false);
    }
    void found_first_line(std::uint64_t block) override { record_point(block, {}, true); }
    void record_point(std::uint64_t at, std::string_view tail, bool line_start)
    {
        if (points_in_a_row_ >= 2) {  // the last of two in a row gives way to this one
            batch_.drop_last();
        } else {
            ++points_in_a_row_;
        }
        batch_.add_point(at, tail, line_start);
    }

    HostSource file_;
    const TextReader& reader_;
    StreamBatch& batch_;
    int points_in_a_row_ = 0;
};

// A job a worker claimed: which file or stretch, and what came of reading it.
struct Claimed {
    HandOver::Id job = HandOver::kNone;
    std::size_t position = 0;
    std::size_t stretch = 0;
    HandOver::Id split = HandOver::kNone;
    std::uint64_t begin = 0;
    std::uint64_t end = StretchSource::kNoEnd;
    StreamBatch last;  // handed over when the job is finished
    bool dropped = false, broken = false, goes_on = false, inside_a_line = false;
    bool stopped = false;  // stopped short at a read: what it handed over before stands
};

// A worker's own storage, the files it claimed at once, and where it is in them between two
// of its steps.  It finishes a chunk's small files together under one lock (20,000 files of
// 4 KiB: 13 threads that took it for every file spent a fifth of their time sleeping on it),
// at once where the tool waits for one of them.
struct Worker {
    enum class Stage { Open, Tell, Read, Done };  // of the claim it is at

    TextReader reader;
    std::unique_ptr<char[]> piece;
    BlockRoom room;  // to find a stretch's first line, and keep the rest at its cut
    StreamBatch filling;
    StreamBatch full;         // filled, to be handed over before it reads on
    bool full_waits = false;  // for room
    Claimed claimed[8];
    std::size_t count = 0;
    std::size_t at = 0;  // the claim it reads
    Stage stage = Stage::Open;
    std::size_t finished = 0;   // the jobs before it are finished
    std::size_t finish_to = 0;  // and those before this are to be, before it goes on
    bool calm_after = false;    // the tool no longer waits once they are
    host::Handle file = host::kNoHandle;
    std::optional<RecordingSource> source;  // of the claim it reads
    bool any_piece = false;                 // of that claim
};

}  // namespace ahead
}  // namespace dos
