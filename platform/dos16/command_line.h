// SPDX-License-Identifier: MIT
// command_line.h - the words of a DOS command line, as a DOS program's start-up split them.
#pragma once

#include <cstddef>

namespace dos::dos16 {

/// At most this many words fit a DOS command line of 127 characters, the program's own name
/// included.
inline constexpr std::size_t kMaxWords = 66;

/// Splits the n characters of text, in place, into words: blanks (spaces and tabs) separate
/// them, and a stretch in double quotes belongs to its word with its blanks and without the
/// quotes, so "" alone is an empty word.  text needs room for n + 1 characters; the text
/// ends early at a carriage return, as DOS ends a command line.  Puts each word after those
/// already in words[0 .. *count) and raises *count, up to max words.
void split_words(char* text, std::size_t n, char** words, std::size_t* count, std::size_t max);

}  // namespace dos::dos16
