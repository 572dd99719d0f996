// SPDX-License-Identifier: MIT
// host_files.cpp - the host's own file calls as the Files that the read-ahead and the piece
// source read through (host.h), and an open file as a reader's bytes (host_source.h).
#include "host.h"
#include "host_source.h"

namespace dos::host {
namespace {

class SystemFiles final : public Files {
public:
    Handle open_listed(const std::string& host_name, bool for_writing,
                       FileIdentity* identity) override
    {
        return host::open_listed(host_name, for_writing, identity);
    }
    bool open_lacked_resources() override { return host::open_lacked_resources(); }
    bool identify_listed(const std::string& host_name, bool for_writing,
                         FileIdentity* identity) override
    {
        return host::identify_listed(host_name, for_writing, identity);
    }
    bool identify_open(Handle file, FileIdentity* identity) override
    {
        return host::identify_open(file, identity);
    }
    long read(Handle file, char* dst, std::size_t n) override { return host::read(file, dst, n); }
    bool seek(Handle file, std::uint64_t offset) override { return host::seek(file, offset); }
    void close(Handle file) override { host::close(file); }
    std::size_t spare_handles(Handle in_use) override { return host::spare_handles(in_use); }
};

}  // namespace

Files& system_files()
{
    static SystemFiles files;
    return files;
}

}  // namespace dos::host

namespace dos {

// A read short exactly at the size the file had when opened is the end as it was then: not
// asked on now (a local disk's last read costs no second call); a worker takes it for the end.
long HostSource::read(char* dst, std::size_t n)
{
    std::size_t got = 0;
    while (got < n && !ended_) {
        // Stopped part way, the whole read fails: the block is read again whole from its start.
        if (stop_asked()) {
            stopped_ = true;
            return -1;
        }
        const long part = files_->read(file_, dst + got, n - got);
        if (part <= 0) return got > 0 ? static_cast<long>(got) : part;
        got += static_cast<std::size_t>(part);
        done_ += static_cast<std::uint64_t>(part);
        if (sized_ && got < n && done_ == size_) {
            ended_ = end_at_size_;
            break;
        }
    }
    return static_cast<long>(got);
}

}  // namespace dos
