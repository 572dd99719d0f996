// SPDX-License-Identifier: MIT
// packed_scan.h - a few bytes of every keyword, packed by nibbles into buckets and looked for
// 32 text positions at a time; each candidate is then compared in full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cpu.h"

/// The fingerprint of a keyword is a few consecutive bytes of it, chosen where they are least
/// likely to stand in prose.  Each keyword goes into one of sixteen buckets (a bit of one of
/// two bytes).  Per fingerprint position, a table of 32 entries, looked up by bits 0 to 4 of a
/// byte, holds the buckets that have a byte with those bits there.  Bits 0 to 4 tell the
/// letters apart and leave out bit 5, the case: A and a need no folding.  A text position whose
/// bytes find a bucket's bit at every fingerprint position is a candidate, and that bucket's
/// keywords are compared with the text there.
///
/// Short keywords (3 to 5 bytes) have a set of buckets of their own, with fingerprints as wide
/// as the shortest of them, looked up from the same loads as the long keywords' set.  Put into
/// the long keywords' buckets, with fewer positions, they would let so many positions of prose
/// through that the fingerprints lost to the automaton.  Sixteen buckets hold half as many
/// keywords each as eight, so a position of prose finds far fewer.
///
/// Where 32 positions are looked up at once (AVX2), a table of 32 entries takes two registers,
/// and the twenty of two sets do not fit in sixteen.  There each byte is first given a class of
/// 16 by its bits 0 to 4 (the values that no fingerprint holds are class 0; where more than 15
/// are held, those that let the least prose through together share one), and per fingerprint
/// position a register of 16 entries, looked up by the class, holds the buckets: in each set b
/// and b + 8 share bit b.  The starts that those let through are noted without a branch and
/// looked up in the tables of 32 after a chunk of blocks, so that just the positions that the
/// sixteen buckets let through reach a compare.
class PackedScan {
public:
    static constexpr std::size_t kBuckets = 16;  // at most; 8 to a table
    static constexpr std::size_t kGroups = 2;    // tables per fingerprint position, at most
    static constexpr std::size_t kNarrowest = 3;
    static constexpr std::size_t kMostWidth = 8;
    static constexpr std::size_t kShortBelow = 6;  // keywords shorter than this are short

    /// Whether the keywords (none empty) can be packed: none is shorter than kNarrowest.
    static bool packable(const std::vector<std::string>& keywords);

    /// Packs the keywords (folded, distinct, packable) into 8 or 16 buckets.  The scalar
    /// kernel is set.
    void build(const std::vector<std::string>& keywords, std::size_t buckets);

    /// Sets the kernel: byte by byte; 32 positions at a time by the classes (the processor
    /// must have AVX2, and the keywords 16 buckets); or 64 at a time by one byte permute per
    /// position and table (AVX-512 with VBMI, 16 buckets).
    void use(dos::Vectors vectors);

    /// The first text position in [begin, end) where a keyword's fingerprint starts and the
    /// keyword stands wholly within the stretch; no match in the stretch ends before it.  end
    /// if there is none.  Where candidates come so thick that comparing costs more than it
    /// saves, stops and returns nullptr, with *resume the first fingerprint start not looked
    /// at: every match whose fingerprint starts before it has been ruled out.
    const char* find(const char* begin, const char* end, const char** resume) const;

    /// How many bytes the long keywords' fingerprints (or the only set's) look at.
    std::size_t width() const { return sets_[kLong].width; }

private:
    static constexpr std::size_t kLong = 0, kShort = 1;

    struct Member {
        std::uint64_t head;       // its first 8 bytes (fewer if shorter), bit 0x20 set in each
        std::uint64_t head_mask;  // the bytes of head that are the keyword's
        std::uint32_t keyword;    // index into keywords_
        std::uint32_t offset;     // where its fingerprint starts in it
    };
    struct Set {
        // Per table and fingerprint position, the buckets by bits 0 to 4 of a byte: table g
        // holds buckets 8g to 8g + 7.
        alignas(32) std::uint8_t tables[kGroups][kMostWidth][32] = {};
        // The same tables by the class of a byte, 16 entries.
        alignas(16) std::uint8_t by_class[kGroups][kMostWidth][16] = {};
        std::vector<Member> buckets[kBuckets];
        std::size_t width = 0;  // 0: the set is empty
    };
    using Scan = const char* (*)(const PackedScan&, const char*, const char*, const char**);

    template <std::size_t Wide, std::size_t Narrow>
    static const char* scan_vector(const PackedScan& s, const char* begin, const char* end,
                                   const char** resume);
    template <std::size_t Wide, std::size_t Narrow>
    static const char* scan_avx512(const PackedScan& s, const char* begin, const char* end,
                                   const char** resume);
    template <std::size_t Wide, std::size_t Narrow>
    class ClassScan;
    // Blocks of 32 starts from blocks[k] with candidates in lanes[k], k < count, of a chunk of
    // at most kChunkBlocks: the chunk ends after the group of kGroupBlocks in which
    // kChunkCandidates are reached, so at most kChunkNoted.  The classes of kClassBlocks are
    // given at a time.
    static constexpr std::size_t kChunkBlocks = 128, kChunkCandidates = 8, kGroupBlocks = 16;
    static constexpr std::size_t kClassBlocks = 64;
    static constexpr std::size_t kChunkNoted = kChunkCandidates + kGroupBlocks - 1;
    struct Chunk {
        const char* const* blocks;
        const std::uint32_t* lanes;
        std::size_t count;
    };
    template <std::size_t Wide, std::size_t Narrow>
    static const char* compare_blocks(const PackedScan& s, const Chunk& chunk, const char* begin,
                                      const char* end, std::size_t& checked, const char* after,
                                      const char** resume);
    static const char* scan_scalar(const PackedScan& s, const char* begin, const char* end,
                                   const char** resume);

    void pack(Set& set, const std::vector<std::size_t>& members, std::size_t width);
    void assign_classes();
    static std::uint32_t joint_bits(const Set& set, std::size_t i, std::size_t e);
    void add(Set& set, const char* fingerprint, std::size_t bucket) const;
    Member member(std::size_t k, std::uint32_t offset) const;

    unsigned bits_at(const Set& set, const char* q) const;
    bool matches_at(const Set& set, unsigned bits, const char* q, const char* begin,
                    const char* end) const;
    const char* find_near_end(const char* from, const char* begin, const char* end) const;

    Set sets_[2];
    std::size_t buckets_ = 8;
    alignas(32) std::uint8_t first_any_[32] = {};  // position 0 of both sets: any bucket at all
    alignas(32) std::uint8_t class_of_[32] = {};   // by bits 0 to 4 of a byte, its class
    alignas(64) std::uint32_t joint_[kMostWidth][32] = {};  // both sets' tables of 32, see build
    std::vector<std::string> keywords_;
    Scan kernel_ = &scan_scalar;
};
