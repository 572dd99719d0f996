// SPDX-License-Identifier: MIT
// dos_name.h - 8.3 names, aliases and the DOS wildcard match.  Pure; no file system access.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dos_char.h"

namespace dos {

/// A character a DOS name may hold once a to z are upper-cased: A-Z, 0-9, a few
/// punctuation marks and every byte from 0x80 up.
bool is_legal_83_char(char c);

/// The upper-cased form of host_name if it is 8.3-clean (a base of 1 to 8 legal characters,
/// optionally one dot and 1 to 3 legal characters), or nothing.
std::optional<std::string> clean_83(std::string_view host_name);

/// What an alias is made of: base characters (before the last dot) and extension characters
/// (after it), upper-cased, without spaces and dots, every other illegal character as '_'.
struct AliasParts {
    std::string base;
    std::string ext;
};
AliasParts alias_parts(std::string_view host_name);

/// The alias with number n ("MYNOTE~1.TXT"), or nothing when "~n" alone would not fit 8
/// characters.
std::optional<std::string> alias_name(const AliasParts& parts, unsigned long n);

/// MS-DOS wildcard match of a DOS name: both are split into an 8-character base and a
/// 3-character extension padded with blanks, '*' fills the rest of its part with '?', '?'
/// matches any character, the rest must be equal with a to z taken as A to Z.
bool wildcard_match(std::string_view pattern, std::string_view dos_name);

}  // namespace dos
