// SPDX-License-Identifier: MIT
// con_out.cpp - CR LF line ends, one buffer, the first failed write kept.
#include "con_out.h"

#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>

namespace dos {
namespace {

ConOut* guarded = nullptr;  // the output that the signal handler writes out

bool locale_is_utf8()
{
    // Only asked, then put back: the rest of the run stays in the C locale.
    if (std::setlocale(LC_CTYPE, "") == nullptr) return false;
    const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    std::setlocale(LC_CTYPE, "C");
    return utf8;
}

// Waits until fd takes more bytes; false if it never will.
bool wait_for_room(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, -1);
        if (ready > 0) return true;  // writable, or an error that the next write reports
        if (ready < 0 && errno != EINTR) return false;
    }
}

}  // namespace

Screen Screen::of(int fd)
{
    Screen s;
    s.terminal = ::isatty(fd) == 1;
    s.utf8 = s.terminal && locale_is_utf8();
    return s;
}

bool ConOut::write_all(const char* data, std::size_t n)
{
    // A reader that went away must show as a failed write, not kill the process.
    static const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)sigpipe_ignored;
    while (n > 0) {
        const ssize_t done = ::write(fd_, data, n);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for_room(fd_)) return false;
            continue;
        }
        if (done <= 0) return false;
        data += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

bool ConOut::flush()
{
    if (!failed_ && used_ > 0) {
        writing_.store(true, std::memory_order_release);
        failed_ = !write_all(buf_, used_);
    }
    used_ = 0;
    publish();
    writing_.store(false, std::memory_order_release);
    return !failed_;
}

void ConOut::flush_unchecked()
{
    const bool failed_before = failed_;
    flush();
    failed_ = failed_before;
}

bool ConOut::take(const char* data, std::size_t n, bool show_degree)
{
    const char* const end = data + n;
    bool line_ended = false;
    while (data < end && !failed_) {
        if (used_ + 2 > kBuffer && !flush()) break;
        const std::size_t room = kBuffer - used_ - 1;  // room for a CR LF pair
        const auto left = static_cast<std::size_t>(end - data);
        const std::size_t take_now = left < room ? left : room;
        std::size_t plain = take_now;
        if (const void* lf = std::memchr(data, '\n', take_now))
            plain = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
        if (show_degree) {
            if (const void* f8 = std::memchr(data, '\xf8', plain))
                plain = static_cast<std::size_t>(static_cast<const char*>(f8) - data);
        }
        std::memcpy(buf_ + used_, data, plain);
        used_ += plain;
        data += plain;
        if (data < end && plain < take_now) {
            if (*data == '\n') {
                buf_[used_++] = '\r';
                buf_[used_++] = '\n';
                line_ended = true;
            } else {  // 0xF8 on a UTF-8 terminal: U+00B0
                buf_[used_++] = '\xc2';
                buf_[used_++] = '\xb0';
            }
            ++data;
        }
        publish();
    }
    if (line_ended && screen_.terminal) flush();
    return !failed_;
}

bool ConOut::put(const char* data, std::size_t n) { return take(data, n, false); }

void ConOut::put_screen(const char* data, std::size_t n)
{
    flush();
    const bool failed_before = failed_;
    take(data, n, screen_.utf8);
    flush();
    failed_ = failed_before;
}

void ConOut::on_signal(int sig)
{
    // Only what a handler may do: read two atomics, write(2), re-raise.
    ConOut* const out = guarded;
    if (out != nullptr && !out->failed_ && !out->writing_.load(std::memory_order_acquire)) {
        const int saved = errno;
        const std::size_t n = out->formed_.load(std::memory_order_acquire);
        for (std::size_t at = 0; at < n;) {
            const ssize_t done = ::write(out->fd_, out->buf_ + at, n - at);
            if (done < 0 && errno == EINTR) continue;
            if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for_room(out->fd_))
                continue;
            if (done <= 0) break;
            at += static_cast<std::size_t>(done);
        }
        errno = saved;
    }
    // The handler was reset to the default on entry and the signal is not blocked in it.
    ::raise(sig);
}

void ConOut::flush_on_signals()
{
    guarded = this;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction act {};
        act.sa_handler = &ConOut::on_signal;
        sigemptyset(&act.sa_mask);
        act.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
        sigaction(sig, &act, nullptr);
    }
}

}  // namespace dos
