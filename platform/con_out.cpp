// SPDX-License-Identifier: MIT
// con_out.cpp - CR LF line ends, one buffer, the first failed write kept.
#include "con_out.h"

#include "bytes.h"

namespace dos {
namespace {

ConOut* guarded = nullptr;  // the output that the signal handler writes out

// The signal held in a ConOut's state, 0 while none came.
int ending_signal(unsigned state) { return static_cast<int>(state >> 1); }
unsigned ending_by(int sig) { return static_cast<unsigned>(sig) << 1; }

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
    enter_write();
    if (!failed_ && used_ > 0) {
        failed_ = !host::write_all(out_, buf_, used_);
        writes_.fetch_add(1);
    }
    used_ = 0;
    publish();
    leave_write();
    return !failed_;
}

// A flush that finds a signal taken is too late: the handler writes out what is formed.  (Only
// on Windows, where the handler runs beside the tool's thread.)
void ConOut::enter_write()
{
    if (ending_signal(state_.fetch_or(kWriting)) != 0) host::wait_to_be_ended();
}

// A signal that came during the write left what is formed since to this thread.
void ConOut::leave_write()
{
    if (const int sig = ending_signal(state_.fetch_and(~kWriting)); sig != 0)
        write_out_and_end(sig);
}

void ConOut::write_out_and_end(int sig)
{
    if (!failed_) (void)host::write_all(out_, buf_, formed_.load(std::memory_order_acquire));
    host::end_as_signalled(sig);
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

void ConOut::on_signal(int sig)
{
    // Only what a handler may do: atomics that take no lock, and the final write.
    ConOut* const out = guarded;
    unsigned before = out->state_.load();
    do {
        if (ending_signal(before) != 0) return;  // an earlier signal ends the run
    } while (!out->state_.compare_exchange_weak(before, before | ending_by(sig)));
    if ((before & kWriting) == 0) out->write_out_and_end(sig);
    // Inside a write: the tool's thread finishes it and ends the run.
}

void ConOut::flush_on_signals()
{
    static_assert(std::atomic<unsigned>::is_always_lock_free &&
                      std::atomic<std::size_t>::is_always_lock_free &&
                      std::atomic<bool>::is_always_lock_free,
                  "a signal handler may take no lock");
    guarded = this;
    host::on_termination_signals(&ConOut::on_signal);
}

}  // namespace dos
