// SPDX-License-Identifier: MIT
// con_out.cpp - CR LF line ends, one buffer, the first failed write kept.
#include "con_out.h"

#include <cerrno>

#include "bytes.h"

namespace dos {
namespace {

ConOut* guarded = nullptr;  // the output that the signal handler writes out

}  // namespace

Screen Screen::of(host::Handle out)
{
    Screen s;
    s.terminal = host::is_terminal(out);
    s.utf8 = s.terminal && host::terminal_shows_utf8();
    return s;
}

bool ConOut::flush()
{
    if (!failed_ && used_ > 0) {
        writing_.store(true, std::memory_order_release);
        failed_ = !host::write_all(out_, buf_, used_);
        writes_.fetch_add(1);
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
        if (const char* lf = bytes::find(data, data + take_now, '\n'))
            plain = static_cast<std::size_t>(lf - data);
        if (show_degree) {
            if (const char* f8 = bytes::find(data, data + plain, '\xf8'))
                plain = static_cast<std::size_t>(f8 - data);
        }
        bytes::move_down(buf_ + used_, data, plain);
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

void ConOut::on_signal(int)
{
    // Only what a handler may do: read two atomics, write.
    ConOut* const out = guarded;
    if (out != nullptr && !out->failed_ && !out->writing_.load(std::memory_order_acquire)) {
        const int saved = errno;
        (void)host::write_all(out->out_, out->buf_, out->formed_.load(std::memory_order_acquire));
        errno = saved;
    }
}

void ConOut::flush_on_signals()
{
    guarded = this;
    host::on_termination_signals(&ConOut::on_signal);
}

}  // namespace dos
