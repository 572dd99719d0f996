// SPDX-License-Identifier: MIT
// console.h - standard output of the DOS programs: CR LF, a line at a time, every failed write
// told.
#pragma once

#include <cstddef>

namespace dos::dos16 {

/// Writes n bytes where the output goes; false unless all of them were written.
using WriteBytes = bool (*)(const char* data, std::size_t n);

/// Output gathered in a small buffer, every "\n" as CR LF, and written by write as soon as a
/// line is whole (so that the screen shows a report line once it is found) or the buffer is
/// full.  Zero bits are an empty console, so a static one needs no constructor and takes no
/// room in the program file.
template <WriteBytes write>
class Console {
public:
    /// Adds text; false if a write it made failed.
    bool put(const char* text, std::size_t n)
    {
        bool ok = true;
        for (std::size_t i = 0; i < n; ++i) {
            if (text[i] == '\n') ok = add('\r') && ok;
            ok = add(text[i]) && ok;
            if (text[i] == '\n') ok = flush() && ok;
        }
        return ok;
    }

    /// Writes out what is gathered; false if that failed.  Either way it is gone.
    bool flush()
    {
        const bool ok = n_ == 0 || write(pending_, n_);
        n_ = 0;
        return ok;
    }

private:
    bool add(char c)
    {
        const bool ok = n_ < sizeof pending_ || flush();
        pending_[n_++] = c;
        return ok;
    }

    std::size_t n_;
    char pending_[512];
};

}  // namespace dos::dos16
