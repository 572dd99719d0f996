// SPDX-License-Identifier: MIT
// keyword_filter.h - tells which lines of a text may hold one of the keywords, and never
// misses one.  Letters a to z match whatever their case; every other byte only itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keyword_runs.h"
#include "packed_scan.h"
#include "text_file.h"

/// A filter over the keyword table for the text reader.  It flags a line when a keyword
/// stands anywhere in it; piece borders and NUL bytes are left to the exact search, so it may
/// flag a line that has no hit, but never passes over a line that has one.  Built once, then
/// only read; its storage is fixed by the keywords, not by the text.
class KeywordFilter final : public dos::LineFilter {
public:
    /// The longest text a keyword can be found in: one piece.
    static constexpr std::size_t kPieceMax = 254;

    /// The ways of searching a stretch.  Auto picks, when the filter is built, the one that
    /// pays for the table and the processor; the others are there for tests and benchmarks.
    enum class Routine {
        Auto,
        Nothing,       // no keyword can stand in a piece
        Everything,    // the empty keyword stands in every piece
        OneScalar,     // one keyword, byte by byte at its rarest byte
        OneVector,     // one keyword, 32 starts at a time at two of its rarest bytes
        Streamed,      // the DFA, in several streams side by side
        RareBytes,     // a vector search for rare bytes that every keyword holds, then the DFA
        Packed,        // the keywords' fingerprints looked up by nibbles, then compared
        PackedScalar,  // the same lookup byte by byte, in 16 buckets
        Packed64,      // the same, 64 positions at a time by byte permutes (AVX-512)
    };

    /// Builds the filter for the keywords (as the table holds them, upper case), with the
    /// routine given, or the best one for Auto; false when that routine cannot serve these
    /// keywords on this processor (the filter is then as for Auto).
    bool build(std::span<const std::string_view> keywords, Routine routine = Routine::Auto);

    Routine routine() const { return routine_; }

    /// Whether the routine can serve the keywords the filter was last built for.
    bool serves(Routine routine) const;

    /// The first position of [begin, end) that lies inside a match (so in the first line
    /// that holds one) and before which no match ends; end if there is none.
    const char* first_candidate(const char* begin, const char* end) const override;

    bool flags_every_piece() const override { return routine_ == Routine::Everything; }

    bool tells_raw_runs() const override;
    const char* next_raw_run(const char** p, const char* end, const char** run_end,
                             std::size_t* passed) const override
    {
        return raw_runs_.next_possible(p, end, run_end, passed);
    }
    bool raw_run_may_match(const char* run, const char* run_end) const override;
    std::size_t bytes_per_run_asked() const override;

private:
    struct Automaton;

    void build_one(std::string_view keyword);
    void build_many(const std::vector<std::string>& keywords);
    std::size_t assign_classes(const std::vector<std::string>& keywords);
    void add_trie(const std::vector<std::string>& keywords, Automaton& dfa) const;
    static void add_failure_links(Automaton& dfa);
    void fill_table(const Automaton& dfa);
    void fill_byte_rows(std::size_t rows, std::size_t width);
    bool choose(Routine wanted);
    const char* find_one(const char* begin, const char* end) const;
    const char* find_in_runs(const char* begin, const char* end) const;
    const char* find_many_by_routine(const char* begin, const char* end) const;
    const char* find_packed(const char* begin, const char* end) const;
    const char* find_streamed(const char* begin, const char* end) const;
    template <typename Entry>
    const char* find_many(const std::vector<Entry>& table, const char* begin,
                          const char* end) const;
    template <typename Entry>
    const char* find_by_cover(const std::vector<Entry>& table, const char* begin,
                              const char* end) const;
    static constexpr std::size_t kStreams = 8;
    template <typename Entry>
    std::size_t run_streams(const std::vector<Entry>& table, const unsigned char* from,
                            std::size_t stride, Entry (&state)[kStreams], std::size_t common) const;
    template <typename Entry>
    const char* run_from(const std::vector<Entry>& table, Entry state, const char* p,
                         const char* end) const;

    Routine routine_ = Routine::Nothing;
    std::size_t usable_ = 0;  // keywords that can stand in a piece, duplicates left out

    // One keyword: its folded bytes and two of its rarest positions, compared first.
    std::string one_;
    std::size_t rare_[2] = {0, 0};

    // Many keywords: a DFA over byte classes.  A state is stored as the offset of its row; a
    // transition into a state that ends a keyword holds only the top bit, since the scan stops
    // there.  16-bit entries while the rows fit them, so that the table stays in L1.
    std::uint8_t class_of_[256] = {};
    std::vector<std::uint16_t> table16_;
    std::vector<std::uint32_t> table32_;
    // The 16-bit rows again, over every byte instead of its class, each entry the start of
    // its row (row number times 256): the streamed scan then spares a load per
    // byte and steps by one load.  Left empty for tables of more rows than kMostByteRows.
    std::vector<std::uint32_t> byte_rows_;
    std::uint32_t byte_row_end_ = 0;  // the row that ends a keyword, kept to the end
    std::size_t width_ = 0;

    // When a few rare bytes cover the keywords (each keyword holds one of them), a vector
    // scan looks for those first and the DFA runs only around them.  cover_count_ is 0 when
    // no cover is rare enough to pay.
    char cover_[4] = {};
    std::size_t cover_count_ = 0;
    std::size_t longest_ = 0;

    // The keywords' fingerprints, packed by nibbles.
    PackedScan packed_;
    bool packable_ = false;

    // Where keywords can stand at all, looked at first by every routine for many keywords; and
    // the same with CRs, for the reader before it drops them.
    KeywordRuns runs_;
    KeywordRuns raw_runs_;
};
