// SPDX-License-Identifier: MIT
// text_stream.h - a file read as DOS text, in pieces, with a buffer small enough for a .COM.
#pragma once

#include <cstddef>

namespace dos::dos16 {

/// Reads up to n bytes of the file behind handle into dst: the count, 0 at its end, -1 on a
/// read error.
using ReadBytes = long (*)(int handle, char* dst, std::size_t n);

/// DOS text mode over a file: every 0x0D is dropped wherever it stands, the first 0x1A ends
/// the text, and the text comes out in pieces of the characters up to and including the
/// next line feed, at most n - 1 of them.  A read error ends the text and drops the piece it
/// cut short.  Zero bits are a closed stream, so a table of them needs no constructor.
class TextStream {
public:
    static constexpr std::size_t kBuffer = 4096;

    void open(int handle, ReadBytes read);
    bool is_open() const { return read_ != nullptr; }
    int handle() const { return handle_; }
    /// Forgets the file; the caller closes its handle.
    void close() { read_ = nullptr; }

    /// The next piece into s, zero-terminated, with n bytes of room (n at least 2): its
    /// length, which a NUL byte inside it does not end; 0 at the end of the text.
    std::size_t next_piece(char* s, std::size_t n);

private:
    bool refill();

    ReadBytes read_;
    int handle_;
    std::size_t pos_;
    std::size_t end_;
    bool ended_;   // nothing more will be read: end of file, 0x1A or read error
    bool failed_;  // the text ended with a read error
    char buf_[kBuffer];
};

}  // namespace dos::dos16
