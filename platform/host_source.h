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
/// A read that comes short before the end (a network drive, a FUSE file system) is asked on
/// for the rest, so that the reader's blocks stand where they stand on a local disk, whatever
/// the host gives at a time: a worker's stretch, read from the stretch's own start, then reads
/// the whole file's blocks, and its resume points are where one reader of the whole file reads.
class HostSource : public ByteSource {
public:
    HostSource() = default;
    /// For a worker, which knows the size the file had when it was opened: a read that comes
    /// short exactly there is taken for the end without asking again.  Had the file grown
    /// meanwhile, it would not be the file the worker opened, and what it read goes unused.
    /// The file stands at offset `at`.
    HostSource(host::Files& files, host::Handle file, const std::atomic<bool>* stop,
               std::uint64_t size_when_opened, std::uint64_t at = 0)
        : files_(&files),
          file_(file),
          stop_(stop),
          size_(size_when_opened),
          sized_(true),
          end_at_size_(true),
          done_(at)
    {
    }

    void attach(host::Handle file, host::Files& files = host::system_files())
    {
        files_ = &files;
        file_ = file;
    }
    /// For the tool, which knows the size the file had when it opened it, and where the file
    /// stands (`at`): a read that comes short exactly there is not asked on for the rest, as a
    /// local disk's last read; the next read asks again, for whatever was appended since.
    void knows_size(std::uint64_t size_when_opened, std::uint64_t at)
    {
        size_ = size_when_opened;
        sized_ = true;
        done_ = at;
    }
    host::Handle handle() const { return file_; }
    /// A read was refused for the stop flag.
    bool stopped() const { return stopped_; }
    /// Up to n bytes, asked on for the rest where a read comes short before the end; an
    /// error after some bytes comes at the next read.
    long read(char* dst, std::size_t n) override;

private:
    bool stop_asked() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

    host::Files* files_ = &host::system_files();
    host::Handle file_ = host::kNoHandle;
    const std::atomic<bool>* stop_ = nullptr;
    std::uint64_t size_ = 0;
    bool sized_ = false;
    bool end_at_size_ = false;  // a worker's: a read short at the size is the end
    std::uint64_t done_ = 0;
    bool ended_ = false;
    bool stopped_ = false;
};

}  // namespace dos
