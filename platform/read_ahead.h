// SPDX-License-Identifier: MIT
// read_ahead.h - reads and filters ahead, on worker threads, the files that a directory walk
// will reach next, like a disk cache of the host's own.  The tool never sees it: it still
// opens each file itself, and what a worker read is used only when the file opened is the one
// the worker read, unchanged.  The pieces come from the same reader with the same filter, in
// the same order, so nothing the tool reads differs but the time it waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "text_file.h"

namespace dos {

class ReadAhead {
public:
    /// How many files the workers may work on ahead of the tool, and how many bytes of pieces
    /// a file may hold that the tool has not taken yet; a worker that has that many waits.
    /// 64 rather than 32: a worker that waits for room wakes some 70 µs later on a virtual
    /// machine, while the tool takes a small file every 2 to 3 µs.
    static constexpr std::size_t kWindow = 64;
    static constexpr std::size_t kHeldBytesMax = 256 * 1024;
    /// Workers that found the window full wait until this many files are free in it.
    static constexpr std::size_t kRefill = 8;

    /// The work on one file, shared by its worker and, once taken, by the tool.
    struct Job;

    /// Worker threads that pay on this machine: one per CPU the process may use (its affinity
    /// and its CPU quota), none with a single one.
    static unsigned workers_that_pay();

    ReadAhead() = default;
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    /// Starts `workers` threads over files (host names, in walk order) from index `from` on,
    /// cut into pieces of max_len by the filter, which must stay alive and unchanged.  A
    /// thread that cannot start means fewer workers, or none.  What ran before is stopped.
    void start(std::vector<std::string> files, std::size_t from, const LineFilter* filter,
               std::size_t max_len, unsigned workers);
    bool running() const { return !threads_.empty(); }
    bool serves(const LineFilter* filter, std::size_t max_len) const
    {
        return running() && filter == filter_ && max_len == max_len_;
    }

    /// The work on file `index`, which the tool has just opened and found to be `opened`, or
    /// null: when no worker got to it, or the file is not the one a worker opened.  Every
    /// file before `index` is given up.
    std::shared_ptr<Job> take(std::size_t index, const host::FileIdentity& opened);

    /// The work on file `index` if a worker has read all of it, with the identity the file had
    /// then in *read, so that the tool may find the file unchanged without opening it; every
    /// file before `index` is then given up.  Null, and nothing given up, otherwise.
    std::shared_ptr<Job> take_finished(std::size_t index, host::FileIdentity* read);

    /// The next piece of the job into out (max_len + 1 bytes of room) as the reader would hand
    /// it out, waiting for the worker; End at the end of the text; Broken when the worker
    /// could not go on (no memory) and the tool must read on from where it is itself.
    enum class Next { Piece, End, Broken };
    Next next_piece(Job& job, char* out, std::size_t* len);

    /// The tool is done with the job: its worker stops reading.
    void release(Job& job);

    /// Ends the workers.
    void stop();

private:
    std::shared_ptr<Job> claim(std::unique_lock<std::mutex>& lock, std::shared_ptr<Job> job);
    bool may_claim(std::size_t free) const;
    std::shared_ptr<Job> move_to(std::size_t index);
    void work();
    std::shared_ptr<Job> prepare(Job& job, TextReader& reader, char* piece);
    bool publish(Job& job, std::string& bytes, std::vector<std::uint32_t>& ends,
                 std::unique_lock<std::mutex>& lock);

    std::vector<std::string> files_;
    const LineFilter* filter_ = nullptr;
    std::size_t max_len_ = 0;

    // One lock over all but the tool's way to a file read in full.  The tool, and workers
    // waiting for room for their pieces, each wait on their own condition; workers waiting for
    // a file to claim look again now and then.
    std::mutex mutex_;
    std::condition_variable tool_cv_;
    std::condition_variable room_cv_;
    // Written under the lock; read without it by workers waiting for room, and by the tool.
    std::atomic<std::size_t> next_{0};      // the next file a worker may claim
    std::atomic<std::size_t> consumer_{0};  // the file the tool is at, written by the tool
    std::atomic<bool> stopping_{false};
    // The jobs ahead, by index modulo the window.  A slot is claimed again only once the tool
    // is past its job, so the tool may read the job of a slot that tells it is finished.
    struct Slot {
        std::shared_ptr<Job> job;
        std::atomic<std::size_t> finished{0};  // its job's index + 1 once the worker is done
    };
    Slot slots_[kWindow];
    std::vector<std::thread> threads_;
};

}  // namespace dos
