// SPDX-License-Identifier: MIT
// wtf8.cpp - UTF-16 units to WTF-8 bytes and back.
#include "wtf8.h"

#include <cstdint>

namespace dos::wtf8 {
namespace {

bool is_high(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void append_code_point(std::string& out, char32_t c)
{
    const auto byte = [&out](char32_t b) { out.push_back(static_cast<char>(b)); };
    if (c < 0x80) {
        byte(c);
    } else if (c < 0x800) {
        byte(0xC0 | (c >> 6));
        byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        byte(0xE0 | (c >> 12));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    } else {
        byte(0xF0 | (c >> 18));
        byte(0x80 | ((c >> 12) & 0x3F));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    }
}

void append_units(std::u16string& out, char32_t c)
{
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
        return;
    }
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

// The code point of the sequence at bytes[i], and its length; U+FFFD of one byte where no
// well-formed sequence starts there.  Surrogate code points are well-formed here: they are
// how WTF-8 carries the unpaired ones.
char32_t decode_at(std::string_view bytes, std::size_t i, std::size_t* length)
{
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    *length = 1;
    std::size_t n = 0;
    char32_t c = 0;
    char32_t least = 0;  // the smallest code point that needs n bytes: below it, overlong
    if (lead < 0x80) return lead;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2, c = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3, c = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4, c = lead & 0x07u, least = 0x10000;
    } else {
        return 0xFFFD;
    }
    if (bytes.size() - i < n) return 0xFFFD;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<std::uint8_t>(bytes[i + k]);
        if ((b & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (b & 0x3Fu);
    }
    if (c < least || c > 0x10FFFF) return 0xFFFD;
    *length = n;
    return c;
}

}  // namespace

std::string from_utf16(std::u16string_view units)
{
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (is_high(c) && i + 1 < units.size() && is_low(units[i + 1]))
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00u);
        append_code_point(out, c);
    }
    return out;
}

std::u16string to_utf16(std::string_view bytes)
{
    std::u16string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0, length = 0; i < bytes.size(); i += length)
        append_units(out, decode_at(bytes, i, &length));
    return out;
}

}  // namespace dos::wtf8
