// SPDX-License-Identifier: MIT
// con_out.h - standard output as the DOS console writes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "host.h"

namespace dos {

/// What the output descriptor is: a terminal, and whether that terminal shows UTF-8.
struct Screen {
    bool terminal = false;
    bool utf8 = false;

    /// Looks at out, and at the locale's character set when out is a terminal.
    static Screen of(host::Handle out);
};

/// Buffered output on a file descriptor or handle.  Every line feed goes out as CR LF, every other
/// byte unchanged.  To a terminal each line is written as soon as its line feed is taken; to a pipe
/// or a file the buffer is written when it is full.  A descriptor in non-blocking mode is
/// waited on, not given up on.  The first failed write is remembered: from then on nothing
/// more is written and every call reports the failure, so a caller cannot lose it.
class ConOut {
public:
    static constexpr std::size_t kBuffer = 64 * 1024;

    explicit ConOut(host::Handle out) : ConOut(out, Screen::of(out)) {}
    ConOut(host::Handle out, Screen screen) : out_(out), screen_(screen) {}

    /// Takes n bytes; false once a write has failed.
    bool put(const char* data, std::size_t n);
    /// Takes text drawn for the screen (the banner) and writes it out at once, after what was
    /// buffered before it.  On a UTF-8 terminal each 0xF8 shows as the degree sign it was on
    /// the DOS screen.  A failed write of this text is not counted.
    void put_screen(const char* data, std::size_t n);
    /// Writes out what is buffered; false once a write has failed.
    bool flush();
    /// Writes out what is buffered and forgets a failure of this write.
    void flush_unchecked();

    /// How many writes to the output have been done, each counted once it is done: what a
    /// reader of the output may have seen of the run.  Read by other threads.
    const std::atomic<std::uint64_t>& writes() const { return writes_; }

    /// From now on SIGINT, SIGTERM and SIGHUP (those not ignored), and on Windows Ctrl-C,
    /// Ctrl-Break and the closing of the console, first write out every byte this output took
    /// before them, once, then end the process as the first of them would have.  A write under
    /// way is finished first.  For one object only.
    void flush_on_signals();

private:
    bool take(const char* data, std::size_t n, bool show_degree);
    void publish() { formed_.store(used_, std::memory_order_release); }
    void enter_write();
    void leave_write();
    [[noreturn]] void write_out_and_end(int sig);
    static void on_signal(int sig);

    host::Handle out_;
    Screen screen_;
    std::atomic<bool> failed_{false};  // also read by a signal handler
    std::size_t used_ = 0;
    // The bytes formed and not yet written out whole: buf_[0, formed_).
    std::atomic<std::size_t> formed_{0};
    // Who writes out what is left when a signal comes.  Bit 0 is set while the tool's thread
    // is inside a write; the bits above it hold the signal that ends the run, once one came.
    // The handler that finds the tool writing leaves the rest to it; a flush that finds a
    // signal taken leaves the rest to the handler.  Either way one of them writes, once.
    std::atomic<unsigned> state_{0};
    static constexpr unsigned kWriting = 1;
    std::atomic<std::uint64_t> writes_{0};
    char buf_[kBuffer];
};

}  // namespace dos
