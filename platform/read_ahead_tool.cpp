// SPDX-License-Identifier: MIT
// read_ahead_tool.cpp - the read-ahead as the tool's thread calls it: it opens a file, takes
// its batches and stretches, and gives them up, each call one event of the hand-over.
#include <algorithm>

#include "read_ahead.h"
#include "read_ahead_shared.h"

namespace dos {
namespace {

// A file this small its worker is about to finish when the tool waits for it: waiting awake
// for it pays; for a bigger one the wait would mostly be CPU time spent for nothing.
constexpr std::uint64_t kSmallFile = 64 * 1024;

}  // namespace

// A big file the tool opened itself while workers run, in stretches, unless another is.
ReadAhead::Id ReadAhead::split_tools_file(std::size_t index, std::uint64_t size,
                                          const host::FileIdentity& identity,
                                          const std::string& host_name)
{
    const auto at = std::lower_bound(selected_.begin(), selected_.end(), index);
    if (size < limits_.split_from || at == selected_.end() || *at != index ||
        static_cast<std::size_t>(at - selected_.begin()) != stand_.told_position())
        return kNone;  // only the file the hand-over knows the tool is at
    SplitFile file;
    try {
        tool_allocates();
        file = SplitFile{host_name, identity};  // allocated before the lock: see dos.cpp
    } catch (...) {
        return kNone;  // no memory for its name: the tool reads it whole, as one CPU does
    }
    std::unique_lock<host::Mutex> lock(shared_->mutex, std::defer_lock);
    lock_soon(lock);
    HandOver::Wakes wakes;
    const Id split = shared_->hand.tool_splits(stand_.told_position(), size, &wakes);
    if (split != kNone) shared_->splits[split] = std::move(file);  // moved: cannot throw
    shared_->deliver(wakes, stand_.job());
    return shared_->hand.stopped() ? kNone : split;
}

// The tool opens the file at `position`.  Files that workers have finished the tool takes
// without the lock, as the hand-over said it may: on a folder of small files the workers are
// ahead, and a lock taken for every file was a lock contended for every file.
ReadAhead::Taken ReadAhead::take(std::size_t index)
{
    if (!running()) return {};
    const auto at = std::lower_bound(selected_.begin(), selected_.end(), index);
    if (at == selected_.end() || *at != index) return {};  // not ahead of the tool
    const auto position = static_cast<std::size_t>(at - selected_.begin());
    const ToolStand::Taken taken = stand_.opens(position, shared_->hand);
    if (taken.kind == ToolStand::Taken::Own) return {};
    if (taken.kind == ToolStand::Taken::Alone) return {taken.job, true, false};
    std::unique_lock<host::Mutex> lock(shared_->mutex, std::defer_lock);
    lock_soon(lock);
    HandOver::Wakes wakes;
    const HandOver::Open open = shared_->hand.tool_opens(position, &wakes);
    stand_.told(position, open);
    shared_->deliver(wakes, stand_.job());
    if (open.kind == HandOver::Open::Own) return {};
    shared_->sleep_tool(open.job, true, lock);
    return {open.job, open.whole, true};
}

bool ReadAhead::next_batch(Id job, bool* alone, Batch* out)
{
    ahead::Batches& batches = shared_->jobs[job].batches;
    const auto pop = [&] {
        *out = std::move(batches.front());
        batches.pop_front();
        return true;
    };
    if (*alone) return !batches.empty() && pop();
    std::unique_lock<host::Mutex> lock(shared_->mutex, std::defer_lock);
    lock_soon(lock);
    for (;;) {
        const std::size_t front = batches.empty() ? 0 : batches.front().bytes();
        HandOver::Wakes wakes;
        const HandOver::Take take = shared_->hand.tool_takes(job, front, &wakes);
        shared_->deliver(wakes, stand_.job());
        switch (take) {
            case HandOver::Take::Batch:
                return pop();
            case HandOver::Take::AllLeft:
                *alone = true;
                return pop();
            case HandOver::Take::Wait:
                shared_->sleep_tool(job, opened(job).identity.size <= kSmallFile, lock);
                break;
            case HandOver::Take::End:
                return false;
        }
    }
}

void ReadAhead::give_up(Id job, bool told, bool alone)
{
    stand_.gives_up(job);
    // Read whole and all taken: the hand-over lets it go once the tool opens the next file.
    if (!told || (alone && shared_->hand.split_of(job) == kNone)) {
        shared_->jobs[job].batches.clear();
        return;
    }
    std::unique_lock<host::Mutex> lock(shared_->mutex, std::defer_lock);
    lock_soon(lock);
    HandOver::Wakes wakes;
    shared_->hand.tool_gives_up(job, &wakes);
    shared_->jobs[job].batches.clear();
    shared_->deliver(wakes, stand_.job());
}

ReadAhead::Id ReadAhead::take_stretch(Id split, std::size_t k, bool* own)
{
    std::unique_lock<host::Mutex> lock(shared_->mutex, std::defer_lock);
    lock_soon(lock);
    HandOver::Wakes wakes;
    const HandOver::Next next = shared_->hand.tool_takes_stretch(split, k, &wakes);
    stand_.took_stretch(next);
    shared_->deliver(wakes, stand_.job());
    *own = next.kind == HandOver::Next::Own;
    if (stand_.job() == kNone) return kNone;
    shared_->sleep_tool(next.job, false, lock);
    return next.job;
}

void ReadAhead::end_split(Id split)
{
    std::unique_lock<host::Mutex> lock(shared_->mutex, std::defer_lock);
    lock_soon(lock);
    HandOver::Wakes wakes;
    shared_->hand.tool_ends_split(split, &wakes);
    shared_->deliver(wakes, stand_.job());
}

// What the tool asks of a job it took: fixed before the hand-over handed it over.
const ReadAhead::Opened& ReadAhead::opened(Id job) const { return shared_->jobs[job].opened; }
bool ReadAhead::broken(Id job) const { return shared_->hand.broken(job); }
bool ReadAhead::goes_on(Id job) const { return shared_->hand.goes_on(job); }
ReadAhead::Id ReadAhead::split_of(Id job) const { return shared_->hand.split_of(job); }
std::size_t ReadAhead::stretch_of(Id job) const { return shared_->hand.stretch_of(job); }
std::uint64_t ReadAhead::split_begin(Id split, std::size_t k) const
{
    return shared_->hand.split_begin(split, k);
}
std::uint64_t ReadAhead::split_end(Id split, std::size_t k) const
{
    const std::uint64_t end = shared_->hand.split_end(split, k);
    return end == UINT64_MAX ? StretchSource::kNoEnd : end;
}
const ReadAhead::SplitFile& ReadAhead::split_file(Id split) const { return shared_->splits[split]; }

}  // namespace dos
