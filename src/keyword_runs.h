// SPDX-License-Identifier: MIT
// keyword_runs.h - where in a stretch a keyword can stand at all: only inside a run of bytes
// that the keywords hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cpu.h"

/// The runs of bytes that occur in keywords (a to z in either case), at least as long as the
/// shortest keyword.  In text nearly every word is one; in binary data, where a byte is a
/// letter one time in five, a run of four comes once in a thousand bytes or so and a run of
/// six once in tens of thousands, so a search that looks only inside them passes over the rest
/// at the speed of one lookup per byte.
class KeywordRuns {
public:
    /// For the keywords (folded, none empty); not usable when one is shorter than 3 bytes or
    /// holds a byte from 0x80 up.  With raw, for text as read: a CR counts as a keyword byte,
    /// since CRs are not yet dropped, and a 0x1A, where the text ends, stops the look.
    void build(const std::vector<std::string>& keywords, bool raw = false);

    bool usable() const { return length_ != 0; }

    /// Looks from *p for the first position from which as many bytes as the shortest keyword
    /// has (8 at most) are keywords' bytes.  Returns it, with *run_end at the first byte after it
    /// that is not one; or null when fewer than 64 bytes are left, with *p where the look stopped:
    /// no such position lies between the old *p and the new one.  Built raw, a 0x1A before such
    /// a position is returned instead, with *run_end just past it.
    const char* next(const char** p, const char* end, const char** run_end) const;

    /// As next, but passes over a few runs (32 at most) that hold no CR and in which
    /// may_start_keyword finds no keyword's start, each counted in *passed.
    const char* next_possible(const char** p, const char* end, const char** run_end,
                              std::size_t* passed) const;

    /// Whether a keyword may start at a position of the text [p, end), by a hash of as many of
    /// its first bytes as the shortest keyword has (4 at most), letters in either case: false
    /// only where none does.  In binary data nearly every run of keyword bytes is so told
    /// apart in a few instructions, before a full search of it.
    bool may_start_keyword(const char* p, const char* end) const;

    /// The vector routine (AVX2 or AVX-512, which the processor must have) or the scalar one.
    void use(dos::Vectors vectors) { vectors_ = vectors; }

private:
    struct Look;
    template <std::size_t Length, bool Stops>
    void look(Look& look, const char* p, const char* end) const;
    template <std::size_t Length, bool Stops>
    void look_avx2(Look& look, const char* p, const char* end) const;
    template <std::size_t Length, bool Stops>
    void look_avx512(Look& look, const char* p, const char* end) const;
    template <std::size_t Length, bool Stops>
    void look_words(Look& look, const char* p, const char* end) const;
    template <std::size_t Length, bool Stops>
    void look_tables(Look& look, const char* p, const char* q, const char* end) const;
    std::uint64_t members_before(const char* p, const char* q) const;
    template <std::size_t Length>
    bool exact_ends_in(Look& look, const char* p, const char* q, bool stops) const;
    template <std::size_t Length>
    bool first_ends_may_hold_run(const char* q, std::uint64_t ends) const;
    bool words_tell_members() const;
    template <std::size_t Length>
    void look_for(Look& look, const char* p, const char* end) const;
    const char* find(Look& found, const char** p, const char* end, const char** run_end) const;
    // Whether next_possible may pass over the run: no keyword starts in it, and no CR, which
    // the text drops, lies in it.
    bool passes(const char* run, const char* run_end) const;

    bool member_[256] = {};
    // The keywords' first start_length_ bytes, folded, by a hash of one bit in kStartBits.
    static constexpr std::size_t kStartBits = 4096;
    std::uint64_t starts_[kStartBits / 64] = {};
    std::size_t start_length_ = 0;
    std::size_t length_ = 0;
    bool stops_ = false;   // a 0x1A stops the look
    bool coarse_ = false;  // the scalar look tells windows by words first (look_words)
    dos::Vectors vectors_ = dos::Vectors::None;
    // By low nibble, the high nibbles (bits 0 to 7) that members with it have; by high nibble,
    // its bit, none from 8 up.  Four times over, as the widest registers hold them.
    alignas(64) std::uint8_t low_[64] = {};
    alignas(64) std::uint8_t high_[64] = {};
    // For the scalar look: by position k in a word of 8 and byte, bit k for a member and, built
    // raw, bit 8 + k for a 0x1A.
    std::uint16_t bits_of_[8][256] = {};
};
