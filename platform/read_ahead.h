// SPDX-License-Identifier: MIT
// read_ahead.h - reads and filters ahead, on worker threads, the files that a directory walk
// will reach next, like a disk cache of the host's own.  The tool never sees it: it still
// opens each file itself, and what a worker read is used only when the file opened is the one
// the worker read, unchanged.  The pieces come from the same reader with the same filter, in
// the same order, so nothing the tool reads differs but the time it waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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
    /// How many files a worker may work on ahead of the tool, and how many bytes of pieces a
    /// file may hold that the tool has not taken yet; a worker that has that many waits.
    static constexpr std::size_t kWindow = 32;
    static constexpr std::size_t kHeldBytesMax = 256 * 1024;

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
    /// thread that cannot start means fewer workers, or none.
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
    std::shared_ptr<Job> claim();
    void work();
    void prepare(Job& job, TextReader& reader, char* piece);
    bool publish(Job& job, std::string& bytes, std::vector<std::uint32_t>& ends);

    std::vector<std::string> files_;
    const LineFilter* filter_ = nullptr;
    std::size_t max_len_ = 0;

    // One lock over all; the tool, the workers waiting for a file to claim, and the workers
    // waiting for room for their pieces each wait on their own condition.
    std::mutex mutex_;
    std::condition_variable tool_cv_;
    std::condition_variable claim_cv_;
    std::condition_variable room_cv_;
    std::size_t next_ = 0;      // the next file a worker may claim
    std::size_t consumer_ = 0;  // the file the tool is at
    bool stopping_ = false;
    std::shared_ptr<Job> slots_[kWindow];  // the jobs ahead, by index modulo the window
    std::vector<std::thread> threads_;
};

}  // namespace dos
