// con_out.cpp - CR LF line ends, one buffer, the first failed write kept.
#include "con_out.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace dos {

bool ConOut::write_all(const char* data, std::size_t n)
{
    // A reader that went away must show as a failed write, not kill the process.
    static const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)sigpipe_ignored;
    while (n > 0) {
        const ssize_t done = ::write(fd_, data, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

bool ConOut::flush()
{
    if (!failed_ && used_ > 0) failed_ = !write_all(buf_, used_);
    used_ = 0;
    return !failed_;
}

void ConOut::flush_unchecked()
{
    if (!failed_ && used_ > 0) (void)write_all(buf_, used_);
    used_ = 0;
}

bool ConOut::put(const char* data, std::size_t n)
{
    const char* const end = data + n;
    while (data < end && !failed_) {
        if (used_ + 2 > kBuffer && !flush()) break;
        const std::size_t room = kBuffer - used_ - 1;  // room for a CR LF pair
        const auto left = static_cast<std::size_t>(end - data);
        const std::size_t take = left < room ? left : room;
        const void* lf = std::memchr(data, '\n', take);
        const std::size_t plain =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - data) : take;
        std::memcpy(buf_ + used_, data, plain);
        used_ += plain;
        data += plain;
        if (lf) {
            buf_[used_++] = '\r';
            buf_[used_++] = '\n';
            ++data;
        }
    }
    return !failed_;
}

}  // namespace dos
