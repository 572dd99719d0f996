// SPDX-License-Identifier: MIT
// host_source.h - an open host file as the byte source of a text reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host.h"
#include "text_file.h"

namespace dos {

/// The bytes of an open host file.  With a stop flag, reads fail once it is set: the reader
/// hands out nothing of the unfinished line it holds, and stands where it would read next.
class HostSource : public ByteSource {
public:
    HostSource() = default;
    /// For a worker, which knows the size the file had when it was opened: a read that comes
    /// short exactly there is taken for the end without asking again.  Had the file grown
    /// meanwhile, it would not be the file the worker opened, and what it read goes unused.
    /// The file stands at offset `at`.
    HostSource(host::Files& files, host::Handle file, const std::atomic<bool>* stop,
               std::uint64_t size_when_opened, std::uint64_t at = 0)
        : files_(&files), file_(file), stop_(stop), size_(size_when_opened), sized_(true), done_(at)
    {
    }

    void attach(host::Handle file, host::Files& files = host::system_files())
    {
        files_ = &files;
        file_ = file;
    }
    host::Handle handle() const { return file_; }
    /// A read was refused for the stop flag.
    bool stopped() const { return stopped_; }
    long read(char* dst, std::size_t n) override
    {
        if (ended_) return 0;
        if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
            stopped_ = true;
            return -1;
        }
        const long got = files_->read(file_, dst, n);
        if (got < 0) return got;
        done_ += static_cast<std::uint64_t>(got);
        ended_ = sized_ && static_cast<std::size_t>(got) < n && done_ == size_;
        return got;
    }

private:
    host::Files* files_ = &host::system_files();
    host::Handle file_ = host::kNoHandle;
    const std::atomic<bool>* stop_ = nullptr;
    std::uint64_t size_ = 0;
    bool sized_ = false;
    std::uint64_t done_ = 0;
    bool ended_ = false;
    bool stopped_ = false;
};

}  // namespace dos
