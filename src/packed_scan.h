// SPDX-License-Identifier: MIT
// packed_scan.h - a few bytes of every keyword, packed by nibbles into buckets and looked for
// 32 text positions at a time; each candidate is then compared in full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// The fingerprint of a keyword is `width` consecutive bytes of it, chosen where it is least
/// likely to stand in prose.  Each keyword goes into one of eight buckets (a bit of a byte).
/// Per fingerprint position, a table of 32 entries, looked up by bits 0 to 4 of a byte, holds
/// the buckets that have a byte with those bits there.  Bits 0 to 4 tell the letters apart and
/// leave out bit 5, the case: A and a need no folding.  A text position whose bytes find a
/// bucket's bit at every fingerprint position is a candidate, and that bucket's keywords are
/// compared with the text there.
class PackedScan {
public:
    static constexpr std::size_t kBuckets = 8;
    static constexpr std::size_t kMostWidth = 8;

    /// Packs the keywords (folded, distinct, none empty, none shorter than width) into the
    /// buckets; width is 1 to kMostWidth.  The scalar kernel is set.
    void build(const std::vector<std::string>& keywords, std::size_t width);

    /// Sets the vector kernel (the processor must have AVX2) or the scalar one.
    void use_vector(bool vector) { kernel_ = pick_kernel(width_, vector); }

    /// The first text position in [begin, end) where a keyword's fingerprint starts and the
    /// keyword stands wholly within the stretch; no match in the stretch ends before it.  end
    /// if there is none.  Where candidates come so thick that comparing costs more than it
    /// saves, stops and returns nullptr, with *resume the first fingerprint start not looked
    /// at: every match whose fingerprint starts before it has been ruled out.
    const char* find(const char* begin, const char* end, const char** resume) const
    {
        return kernel_(*this, begin, end, resume);
    }

    std::size_t width() const { return width_; }

private:
    struct Member {
        std::uint64_t head;       // its first 8 bytes (fewer if shorter), bit 0x20 set in each
        std::uint64_t head_mask;  // the bytes of head that are the keyword's
        std::uint32_t keyword;    // index into keywords_
        std::uint32_t offset;     // where its fingerprint starts in it
    };
    using Kernel = const char* (*)(const PackedScan&, const char*, const char*, const char**);

    template <std::size_t Width>
    static const char* scan_vector(const PackedScan& s, const char* begin, const char* end,
                                   const char** resume);
    static const char* scan_scalar(const PackedScan& s, const char* begin, const char* end,
                                   const char** resume);
    static Kernel pick_kernel(std::size_t width, bool vector);

    unsigned bits_at(const char* q) const;
    bool matches_at(unsigned bits, const char* q, const char* begin, const char* end) const;

    // Per fingerprint position, the buckets by bits 0 to 4 of a byte.
    alignas(32) std::uint8_t tables_[kMostWidth][32] = {};
    std::vector<Member> buckets_[kBuckets];
    std::vector<std::string> keywords_;
    std::size_t width_ = 1;
    Kernel kernel_ = &scan_scalar;
};
