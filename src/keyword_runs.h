// SPDX-License-Identifier: MIT
// keyword_runs.h - where in a stretch a keyword can stand at all: only inside a run of bytes
// that the keywords hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// The runs of bytes that occur in keywords (a to z in either case), at least as long as the
/// shortest keyword.  In text nearly every word is one; in binary data, where a byte is a
/// letter one time in five, a run of four comes once in a thousand bytes or so and a run of
/// six once in tens of thousands, so a search that looks only inside them passes over the rest
/// at the speed of one lookup per byte.
class KeywordRuns {
public:
    /// For the keywords (folded, none empty); not usable when one is shorter than 3 bytes or
    /// holds a byte from 0x80 up.  With crs, a CR counts as a keyword byte: the runs are then
    /// those of text whose CRs are not yet dropped.
    void build(const std::vector<std::string>& keywords, bool crs = false);

    bool usable() const { return length_ != 0; }

    /// Looks from *p for the first position from which as many bytes as the shortest keyword
    /// has (8 at most) are keywords' bytes.  Returns it, with *run_end at the first byte after it
    /// that is not one; or null when fewer than 64 bytes are left, with *p where the look stopped:
    /// no such position lies between the old *p and the new one.
    const char* next(const char** p, const char* end, const char** run_end) const;

    /// The vector routine (the processor must have AVX2) or the scalar one.
    void use_vector(bool vector) { vector_ = vector; }

private:
    bool member_[256] = {};
    std::size_t length_ = 0;
    bool vector_ = false;
    // By low nibble, the high nibbles (bits 0 to 7) that members with it have; by high nibble,
    // its bit, none from 8 up.
    alignas(16) std::uint8_t low_[16] = {};
    alignas(16) std::uint8_t high_[16] = {};
};
