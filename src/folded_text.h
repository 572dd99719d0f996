// SPDX-License-Identifier: MIT
// folded_text.h - text compared with a to z as A to Z, and how often bytes stand in prose.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "dos_char.h"

namespace folded {

constexpr bool is_letter(char c) { return dos::is_upper_letter(c); }

/// How often a byte stands in prose, roughly, in parts per thousand; a to z as A to Z.
inline int commonness(char c)
{
    static constexpr std::array<int, 26> kLetters = {65, 13, 25, 35, 100, 20, 18, 50, 60,
                                                     2,  7,  33, 20, 60,  60, 16, 1,  50,
                                                     55, 70, 25, 9,  20,  2,  17, 1};
    if (is_letter(c)) return kLetters[static_cast<std::size_t>(c - 'A')];
    if (c == ' ') return 180;
    if (c == '\n' || c == ',' || c == '.') return 15;
    if (c >= '0' && c <= '9') return 5;
    return static_cast<unsigned char>(c) >= 0x80 ? 0 : 2;
}

/// The text, folded, begins with the (folded) keyword.
inline bool equal_folded(const char* text, std::string_view keyword)
{
    for (std::size_t i = 0; i < keyword.size(); ++i)
        if (dos::upper(text[i]) != keyword[i]) return false;
    return true;
}

}  // namespace folded
