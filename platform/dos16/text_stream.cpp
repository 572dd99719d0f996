// SPDX-License-Identifier: MIT
// text_stream.cpp - DOS text mode, a byte at a time out of one buffer.
#include "text_stream.h"

namespace dos::dos16 {

void TextStream::open(int handle, ReadBytes read)
{
    read_ = read;
    handle_ = handle;
    pos_ = end_ = 0;
    ended_ = failed_ = false;
}

// The next bytes of the file; false once there are none.  The text ends at the first 0x1A,
// so nothing of the file behind it is read.
bool TextStream::refill()
{
    if (ended_) return false;
    const long got = read_(handle_, buf_, kBuffer);
    if (got <= 0) {
        ended_ = true;
        failed_ = got < 0;
        return false;
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(got);
    for (std::size_t i = 0; i < end_; ++i)
        if (buf_[i] == '\x1a') {
            end_ = i;
            ended_ = true;
            break;
        }
    return end_ > 0;
}

std::size_t TextStream::next_piece(char* s, std::size_t n)
{
    std::size_t len = 0;
    while (len + 1 < n) {
        if (pos_ == end_ && !refill()) {
            if (failed_) return 0;  // the piece the error cut short is dropped
            break;
        }
        const char c = buf_[pos_++];
        if (c == '\r') continue;
        s[len++] = c;
        if (c == '\n') break;
    }
    s[len] = '\0';
    return len;
}

}  // namespace dos::dos16
