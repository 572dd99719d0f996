// SPDX-License-Identifier: MIT
// host_source.h - an open host file as the byte source of a text reader.
#pragma once

#include <atomic>
#include <cstddef>

#include "host.h"
#include "text_file.h"

namespace dos {

/// The bytes of an open host file.  With a stop flag, the text ends early once it is set.
class HostSource : public ByteSource {
public:
    HostSource() = default;
    HostSource(host::Handle file, const std::atomic<bool>* stop) : file_(file), stop_(stop) {}

    void attach(host::Handle file) { file_ = file; }
    host::Handle handle() const { return file_; }
    long read(char* dst, std::size_t n) override
    {
        if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) return 0;
        return host::read(file_, dst, n);
    }

private:
    host::Handle file_ = host::kNoHandle;
    const std::atomic<bool>* stop_ = nullptr;
};

}  // namespace dos
