// SPDX-License-Identifier: MIT
// command_line.cpp - blanks and double quotes, and nothing else, shape the words.
#include "command_line.h"

namespace dos::dos16 {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void split_words(char* text, std::size_t n, char** words, std::size_t* count, std::size_t max)
{
    for (std::size_t i = 0; i < n; ++i)
        if (text[i] == '\r') n = i;
    std::size_t in = 0;
    std::size_t out = 0;  // never past in: quotes and blanks only ever shorten the text
    while (*count < max) {
        while (in < n && blank(text[in])) ++in;
        if (in >= n) break;
        char* const word = text + out;
        bool quoted = false;
        for (; in < n && (quoted || !blank(text[in])); ++in) {
            if (text[in] == '"')
                quoted = !quoted;
            else
                text[out++] = text[in];
        }
        text[out++] = '\0';  // on the blank behind the word, or on the room after the text
        ++in;
        words[(*count)++] = word;
    }
}

}  // namespace dos::dos16
