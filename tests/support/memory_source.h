// SPDX-License-Identifier: MIT
// memory_source.h - a byte source over a string, for reader tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "text_file.h"

/// Hands out bytes in reads of at most `step` bytes; after `fail_after` bytes every read
/// reports an error.
class MemorySource : public dos::ByteSource {
public:
    explicit MemorySource(std::string bytes, std::size_t step = SIZE_MAX,
                          std::size_t fail_after = SIZE_MAX)
        : bytes_(std::move(bytes)), step_(step), fail_after_(fail_after)
    {
    }
    /// Reads go on from byte `at`, as after a seek.
    void seek(std::size_t at) { pos_ = std::min(at, bytes_.size()); }
    long read(char* dst, std::size_t n) override
    {
        if (pos_ >= fail_after_) return -1;
        const std::size_t limit = std::min({n, step_, bytes_.size() - pos_, fail_after_ - pos_});
        std::memcpy(dst, bytes_.data() + pos_, limit);
        pos_ += limit;
        return static_cast<long>(limit);
    }

private:
    std::string bytes_;
    std::size_t step_;
    std::size_t fail_after_;
    std::size_t pos_ = 0;
};
