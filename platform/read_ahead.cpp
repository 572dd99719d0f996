// SPDX-License-Identifier: MIT
// read_ahead.cpp - worker threads that read the files ahead through the tool's own reader.
#include "read_ahead.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "host_source.h"

namespace dos {

struct ReadAhead::Job {
    std::size_t index = 0;
    // Set by the worker once it has tried to open the file.
    bool opened_known = false;
    bool opened = false;
    host::FileIdentity identity{};
    // The pieces handed over so far, in batches; the tool takes them from the front.
    struct Batch {
        std::string bytes;
        std::vector<std::uint32_t> ends;
        std::size_t next = 0;
    };
    std::deque<Batch> batches;
    std::size_t held_bytes = 0;
    bool done = false;    // no piece will follow
    bool broken = false;  // pieces went missing (no memory): the tool must read it itself
    std::atomic<bool> abandoned{false};  // nobody will take the pieces: stop reading
    std::atomic<bool> tool_waits{false};
};

namespace {

// On 15 CPUs (1 GB in 2,000 files, 50 keywords of the text's syllables) 12 workers with 32
// files ahead took 122 ms, against 171 ms for 8 with 16 ahead and 160 ms for 16 with 32:
// past 12 they contend with the tool's own thread and the kernel's copies.
constexpr unsigned kMostWorkers = 12;

// A worker hands its pieces over in batches of this size, or at once while the tool waits.
constexpr std::size_t kBatchPieces = 64;
constexpr std::size_t kBatchBytes = 16 * 1024;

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
    files_ = std::move(files);
    filter_ = filter;
    max_len_ = max_len;
    next_ = consumer_ = from;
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
        for (auto& job : slots_)
            if (job) job->abandoned = true;
    }
    claim_cv_.notify_all();
    room_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
}

std::shared_ptr<ReadAhead::Job> ReadAhead::claim()
{
    std::unique_lock<std::mutex> lock(mutex_);
    claim_cv_.wait(lock, [this] {
        return stopping_ || next_ >= files_.size() || next_ < consumer_ + kWindow;
    });
    // Entries the walk passes over have no name: nothing to read.
    while (next_ < files_.size() && files_[next_].empty()) ++next_;
    if (stopping_ || next_ >= files_.size()) return nullptr;
    auto job = std::make_shared<Job>();
    job->index = next_++;
    auto& slot = slots_[job->index % kWindow];
    if (slot) slot->abandoned = true;  // a file the tool has passed
    slot = job;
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
    while (const std::shared_ptr<Job> job = claim()) prepare(*job, *reader, piece.data());
}

// Hands a batch over, first waiting while the tool has too much of this file still to take;
// false once nobody will take it.
bool ReadAhead::publish(Job& job, std::string& bytes, std::vector<std::uint32_t>& ends)
{
    std::unique_lock<std::mutex> lock(mutex_);
    room_cv_.wait(lock,
                  [&] { return stopping_ || job.abandoned || job.held_bytes <= kHeldBytesMax; });
    if (job.abandoned || stopping_) return false;
    if (!ends.empty()) {
        job.held_bytes += bytes.size();
        job.batches.push_back({std::move(bytes), std::move(ends), 0});
        bytes.clear();
        ends.clear();
    }
    lock.unlock();
    if (job.tool_waits.load(std::memory_order_relaxed)) tool_cv_.notify_all();
    return true;
}

// Reads the file as the tool would, through the same reader and filter, and hands its pieces
// over as they come.  A read error ends its text, as it would for the tool.
void ReadAhead::prepare(Job& job, TextReader& reader, char* piece)
{
    host::FileIdentity identity{};
    const host::Handle file = host::open_listed(files_[job.index], false, &identity);
    const bool opened = file != host::kNoHandle;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        job.opened_known = true;
        job.opened = opened;
        job.identity = identity;
        job.done = !opened;
    }
    tool_cv_.notify_all();
    if (!opened) return;
    // Its text ends early once nobody wants the pieces any more.
    HostSource source(file, &job.abandoned);
    reader.start(&source);
    std::string bytes;
    std::vector<std::uint32_t> ends;
    bool wanted = true;
    try {
        std::size_t len = 0;
        while (wanted && reader.next_candidate(piece, max_len_, &len, *filter_)) {
            bytes.append(piece, len);
            ends.push_back(static_cast<std::uint32_t>(bytes.size()));
            if (ends.size() >= kBatchPieces || bytes.size() >= kBatchBytes ||
                job.tool_waits.load(std::memory_order_relaxed))
                wanted = publish(job, bytes, ends);
        }
        if (wanted) wanted = publish(job, bytes, ends);
    } catch (...) {
        const std::lock_guard<std::mutex> lock(mutex_);
        job.broken = true;  // no memory: the pieces after those handed over are missing
    }
    host::close(file);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        job.done = true;
    }
    if (job.tool_waits.load(std::memory_order_relaxed)) tool_cv_.notify_all();
}

std::shared_ptr<ReadAhead::Job> ReadAhead::take(std::size_t index, const host::FileIdentity& opened)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (index < consumer_) return nullptr;
    consumer_ = index;
    std::shared_ptr<Job> job;
    for (auto& slot : slots_) {
        if (slot && slot->index == index) job = slot;
        if (slot && slot->index <= index) {  // passed, or now the tool's
            if (slot->index < index) slot->abandoned = true;
            slot.reset();
        }
    }
    if (!job) {
        if (next_ <= index) next_ = index + 1;  // the tool reads this one itself
        lock.unlock();
        claim_cv_.notify_one();  // the window moved on
        return nullptr;
    }
    claim_cv_.notify_one();
    job->tool_waits.store(true, std::memory_order_relaxed);
    tool_cv_.wait(lock, [&] { return job->opened_known; });
    job->tool_waits.store(false, std::memory_order_relaxed);
    if (!job->opened || !(job->identity == opened)) {
        job->abandoned = true;
        lock.unlock();
        room_cv_.notify_all();
        return nullptr;
    }
    return job;
}

ReadAhead::Next ReadAhead::next_piece(Job& job, char* out, std::size_t* len)
{
    std::unique_lock<std::mutex> lock(mutex_);
    job.tool_waits.store(true, std::memory_order_relaxed);
    tool_cv_.wait(lock, [&] { return !job.batches.empty() || job.done; });
    job.tool_waits.store(false, std::memory_order_relaxed);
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
        lock.unlock();
        room_cv_.notify_all();
    }
    return Next::Piece;
}

void ReadAhead::release(Job& job)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        job.abandoned = true;
    }
    room_cv_.notify_all();
}

}  // namespace dos
