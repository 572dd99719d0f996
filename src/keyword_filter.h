// keyword_filter.h - tells which lines of a text may hold one of the keywords, and never
// misses one.  Letters a to z match whatever their case; every other byte only itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text_file.h"

/// A filter over the keyword table for the text reader.  It flags a line when a keyword
/// stands anywhere in it; piece borders and NUL bytes are left to the exact search, so it may
/// flag a line that has no hit, but never passes over a line that has one.  Built once, then
/// only read; its storage is fixed by the keywords, not by the text.
class KeywordFilter final : public dos::LineFilter {
public:
    /// The longest text a keyword can be found in: one piece.
    static constexpr std::size_t kPieceMax = 254;

    void build(std::span<const std::string_view> keywords);

    const char* first_candidate(const char* begin, const char* end) const override;

private:
    enum class Mode { Nothing, Everything, One, Many };

    void build_one(std::string_view keyword);
    void build_many(const std::vector<std::string>& keywords);
    const char* find_one(const char* begin, const char* end) const;
    const char* find_many(const char* begin, const char* end) const;
    const char* run_from(std::uint32_t state, const char* p, const char* end) const;

    Mode mode_ = Mode::Nothing;

    // One keyword: its folded bytes and two of its rarest positions, compared first.
    std::string one_;
    std::size_t rare_[2] = {0, 0};

    // Many keywords: a DFA over byte classes.  A state is stored as its row offset in table_;
    // rows of states that end a keyword come last, from match_from_ on.
    std::uint8_t class_of_[256] = {};
    std::size_t classes_ = 1;
    std::vector<std::uint32_t> table_;
    std::uint32_t match_from_ = 0;
};
