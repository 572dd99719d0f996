// SPDX-License-Identifier: MIT
// read_ahead.h - worker threads that read the files the walk reaches next through the tool's
// own reader and filter, like a disk cache of the host's own, and hand their pieces over as
// the tool asks for them (piece_source.h tells when a worker's pieces stand).
//
// The threads are a thin shell around the hand-over (hand_over.h), which makes every decision:
// which file or stretch a worker reads next, when a batch goes over or waits for room, what
// the tool gets, what is given up, who sleeps and who wakes.  Workers and the tool call it
// under one mutex and sleep or wake exactly as it says; reading, filtering and opening files
// happen outside the lock.  A thread sleeps on a condition of its own while the hand-over
// says it sleeps, and only the hand-over wakes it: nothing polls, and no wait decides
// anything the hand-over did not.  The only waits awake are the try for the lock (2 us) and
// the tool's wait for a file not yet opened or a small one (20 us, less than a wake-up), both
// on the processor's pause instruction.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hand_over.h"
#include "hand_over_stand.h"
#include "host.h"
#include "read_ahead_shared.h"
#include "stream_batch.h"
#include "text_file.h"

namespace dos {

/// The files of a directory walk, as the read-ahead needs them: by entry, in walk order.  It
/// must stay alive and unchanged while the read-ahead runs.
class WalkFiles {
public:
    virtual ~WalkFiles() = default;
    virtual std::size_t entries() const = 0;
    /// Whether the walk yields entry i (its name matches the pattern).
    virtual bool selected(std::size_t i) const = 0;
    virtual const std::string& host_name(std::size_t i) const = 0;
};

/// How far the read-ahead may go.  The program's are the defaults; tests make them small.
struct ReadAheadLimits {
    /// Files ahead of the tool that workers may work on, and how many must be free in it
    /// before workers that found it full are woken.  Waking a sleeping thread costs the
    /// waker several microseconds on a virtual machine, and the woken one starts some 50 us
    /// later, while the tool takes a small file in under one: so the window is wide and the
    /// workers are woken seldom, many files at a time (20,000 files of 4 KiB: a window of 64
    /// woken every 16 files took 1.5 times as long).
    std::size_t window = 1024;
    std::size_t refill = 256;
    /// Bytes of pieces and resume points that the tool has not taken yet: of one file, and of
    /// all together (peak memory stays far below 32 MiB whatever the folder).
    std::size_t held_bytes = 256 * 1024;
    std::size_t held_total_bytes = 8 * 1024 * 1024;
    /// Worker threads; 0 for as many as pay on this machine.
    unsigned workers = 0;
    /// Read-ahead starts behind the first file of the walk this big, or behind its first
    /// file when this many follow it: a few small files are read before threads would have
    /// started (300 files of 4 KiB took 6.5 ms with workers and 7.7 ms without; 10 took
    /// 6 ms either way).
    std::uint64_t big_file = 256 * 1024;
    std::size_t many_files = 256;
    /// A file this big is read in stretches, by several workers at once; their size, a
    /// multiple of TextReader::kBlock (0: a quarter of the file's share per worker, from one
    /// block to kMostStretch); and how many stretches beyond the tool's workers may read
    /// (0: two per worker).  One block costs a worker some 40 us to read and filter, and
    /// taking over a stretch a few: files of 1 MiB are worth splitting on a few CPUs.
    std::uint64_t split_from = 1024 * 1024;
    std::uint64_t stretch = 0;
    std::size_t stretches_ahead = 0;
    static constexpr std::uint64_t kMostStretch = 4 * 1024 * 1024;
    /// False: no thread starts, and whoever runs the tool steps the workers (step_worker), as
    /// a simulation does.
    bool threads = true;
};

class ReadAhead {
public:
    using Id = HandOver::Id;
    static constexpr Id kNone = HandOver::kNone;

    /// report_writes counts the writes of the report to standard output, each counted once
    /// it is done; it must outlive the read-ahead.
    explicit ReadAhead(const std::atomic<std::uint64_t>* report_writes,
                       ReadAheadLimits limits = {});
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    /// Worker threads that pay on this machine: one per CPU the process may use (its affinity
    /// and its CPU quota), at most twelve, none with a single CPU.  Learned once per run.
    static unsigned workers_that_pay();

    /// A new walk; what ran for the last one is stopped.  Nothing starts yet.
    void begin_walk(const WalkFiles* walk);
    /// The walk is over, or the tool needs what the workers hold: they end, and from then on
    /// the tool reads every file itself.  What the tool took stays its own, with the rest of
    /// the block that the worker of the tool's file read last.
    void stop();
    bool running() const { return !threads_.empty() || !stepped_.empty(); }

    /// Without threads (ReadAheadLimits::threads false), a simulation moves each worker itself:
    /// one step of worker `me`, between two looks at the hand-over.  Sleep: it steps again
    /// only once worker_asleep(me) is false; End: it is done.  Called from the tool's thread,
    /// between the tool's own calls; stop() steps every worker to its end.
    enum class WorkerStep { Again, Sleep, End };
    WorkerStep step_worker(unsigned me);
    bool worker_asleep(unsigned me) const;
    /// Without threads, what the tool does where it would sleep until a worker wakes it: it
    /// calls `steps` (which steps workers) until the hand-over lets it go on.
    void step_while_the_tool_waits(std::function<void()> steps) { steps_ = std::move(steps); }

    /// For tests: waits until every worker sleeps (for work, or for room), or `seconds` have
    /// passed as a guard; true if they all sleep.
    bool wait_until_workers_sleep(int seconds);

    /// A batch of a job's stream (stream_batch.h); what a worker learned of the file of a job,
    /// once the tool has taken the job; a file read in stretches.
    using Batch = StreamBatch;
    using Opened = ahead::Opened;
    using SplitFile = ahead::SplitFile;

    // ---- the tool's side, as PieceSource calls it (read_ahead_tool.cpp)
    struct Taken {
        Id job = kNone;
        bool alone = false;  // done, and all its batches the tool's: taken without the lock
        bool told = false;   // the hand-over handed it over when the tool opened its file
    };
    // The tool reads entry `index` (host file host_name, as `identity` tells) through `filter`
    // in pieces of max_len, holding `in_use` open: starts the workers if the cheap checks say
    // that they pay and they have not been tried yet for this walk.  Returns the split of this
    // file where workers read its later stretches, the tool the first; or kNone.
    Id start_if_it_pays(std::size_t index, const host::FileIdentity& identity,
                        const std::string& host_name, const LineFilter* filter, std::size_t max_len,
                        host::Handle in_use);
    // The tool opens entry `index`: the job on it, if a worker read it, once it is opened.
    Taken take(std::size_t index);
    // The next batch of the job into *out, waiting for its worker; false at its end.
    bool next_batch(Id job, bool* alone, Batch* out);
    // The tool is done with the job (told as take() said; alone, its batches were all the
    // tool's); a split of its file ends with it.
    void give_up(Id job, bool told, bool alone);
    // Stretch k of the split: the worker's job, with *own the tool's own to read, or kNone and
    // not *own when the split is over and the tool reads on to the file's end.
    Id take_stretch(Id split, std::size_t k, bool* own);
    void end_split(Id split);
    const Opened& opened(Id job) const;
    bool broken(Id job) const;
    bool goes_on(Id job) const;
    Id split_of(Id job) const;
    std::size_t stretch_of(Id job) const;
    std::uint64_t split_begin(Id split, std::size_t k) const;
    std::uint64_t split_end(Id split, std::size_t k) const;
    const SplitFile& split_file(Id split) const;
    std::uint64_t report_writes() const { return report_writes_->load(); }
    const LineFilter* filter() const { return filter_; }
    /// The files this read-ahead and the piece sources that read with it read through: the
    /// host's own unless a simulation sets files of its own, before the first walk.
    host::Files& files() const { return *files_; }
    void use_files(host::Files& files) { files_ = &files; }
    /// Before each allocation of the read-ahead and the piece source that read with it, by the
    /// thread that makes it: where a simulation makes allocations fail (use_allocations).
    void use_allocations(host::Allocations& allocations) { allocations_ = &allocations; }
    void worker_allocates() const
    {
        if (allocations_ != nullptr) allocations_->on_a_workers_thread();
    }
    void tool_allocates() const
    {
        if (allocations_ != nullptr) allocations_->on_the_tools_thread();
    }
    std::size_t max_len() const { return max_len_; }

private:
    // ---- starting
    bool cheap_checks_pass(std::size_t index, std::uint64_t size);
    Id start_workers(std::size_t index, std::size_t handles, unsigned workers,
                     const host::FileIdentity& identity, const std::string& host_name);
    Id split_tools_file(std::size_t index, std::uint64_t size, const host::FileIdentity& identity,
                        const std::string& host_name);
    bool stopped() const { return shared_ == nullptr || !running(); }

    // ---- the workers (read_ahead.cpp)
    static void worker_main(void* self) noexcept;
    void work(unsigned me);
    void start_threads(unsigned workers);
    void start_stepped(unsigned workers);
    std::unique_ptr<ahead::Worker> new_worker() const;
    WorkerStep worker_step(unsigned me, ahead::Worker& worker, std::unique_lock<host::Mutex>& lock);
    WorkerStep ask(unsigned me, ahead::Worker& worker, std::unique_lock<host::Mutex>& lock);
    void take_claims(ahead::Worker& worker, const HandOver::Work& work);
    void open_claim(ahead::Worker& worker, ahead::Claimed& claimed);
    host::Handle open_claimed(ahead::Claimed& claimed);
    void tell_opened(unsigned me, ahead::Claimed& claimed);
    void read_claimed(unsigned me, ahead::Worker& worker, ahead::Claimed& claimed);
    void start_reading(ahead::Worker& worker, ahead::Claimed& claimed);
    StreamBatch take_filled(ahead::Worker& worker) const;
    void end_reading(ahead::Worker& worker);
    void done_with_claim(unsigned me, ahead::Worker& worker);
    bool finish_claims(unsigned me, ahead::Worker& worker, std::unique_lock<host::Mutex>& lock);
    bool hand_full(unsigned me, ahead::Worker& worker, std::unique_lock<host::Mutex>& lock);
    HandOver::Room hand(unsigned me, ahead::Claimed& claimed, Batch& batch);

    const std::atomic<std::uint64_t>* report_writes_;
    const ReadAheadLimits limits_;
    host::Files* files_ = &host::system_files();
    host::Allocations* allocations_ = nullptr;
    const WalkFiles* walk_ = nullptr;
    bool tried_ = false;
    std::vector<std::size_t> selected_;  // entries the walk yields, from the one it started at
    const LineFilter* filter_ = nullptr;
    std::size_t max_len_ = 0;
    std::unique_ptr<ahead::Shared> shared_;
    std::vector<host::Thread> threads_;
    std::vector<std::unique_ptr<ahead::Worker>> stepped_;  // without threads: see step_worker
    std::function<void()> steps_;
    ToolStand stand_;  // the tool's thread's own: where it stands, and which job it reads
};

}  // namespace dos
