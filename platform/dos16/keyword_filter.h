// SPDX-License-Identifier: MIT
// keyword_filter.h - the DOS programs' filter: it flags every piece, so that the scan looks
// at each one by the plain method, as the DOS versions did.  The fast filters of the other
// hosts need more memory than a .COM has.
#pragma once

#include <span>
#include <string_view>

#include "text_file.h"

class KeywordFilter final : public dos::LineFilter {
public:
    bool build(std::span<const std::string_view> /*keywords*/) { return true; }
    const char* first_candidate(const char* begin, const char* /*end*/) const override
    {
        return begin;
    }
    bool flags_every_piece() const override { return true; }
};
