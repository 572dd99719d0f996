// con_out.h - standard output as the DOS console writes it.
#pragma once

#include <cstddef>

namespace dos {

/// Buffered output on a file descriptor.  Every line feed goes out as CR LF, every other byte
/// unchanged.  The first failed write is remembered: from then on nothing more is written and
/// every call reports the failure, so a caller cannot lose it.
class ConOut {
public:
    static constexpr std::size_t kBuffer = 64 * 1024;

    explicit ConOut(int fd) : fd_(fd) {}

    /// Takes n bytes; false once a write has failed.
    bool put(const char* data, std::size_t n);
    /// Writes out what is buffered; false once a write has failed.
    bool flush();
    /// Writes out what is buffered and forgets a failure of this write.
    void flush_unchecked();

private:
    bool write_all(const char* data, std::size_t n);

    int fd_;
    bool failed_ = false;
    std::size_t used_ = 0;
    char buf_[kBuffer];
};

}  // namespace dos
