// SPDX-License-Identifier: MIT
// dos_name.cpp - 8.3 names, aliases and the DOS wildcard match.
#include "dos_name.h"

#include <array>

namespace dos {
namespace {

constexpr std::size_t kBaseMax = 8;
constexpr std::size_t kExtMax = 3;

// A DOS name as the directory search compares it: 8 + 3 characters, blank-padded.
using Field83 = std::array<char, kBaseMax + kExtMax>;

void fill_part(std::string_view part, char* out, std::size_t width)
{
    std::size_t i = 0;
    for (; i < width && i < part.size(); ++i) {
        if (part[i] == '*') break;
        out[i] = upper(part[i]);
    }
    const char pad = (i < part.size() && part[i] == '*') ? '?' : ' ';
    for (; i < width; ++i) out[i] = pad;
}

Field83 split_83(std::string_view name)
{
    Field83 field{};
    const std::size_t dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    const std::string_view ext =
        dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    fill_part(base, field.data(), kBaseMax);
    fill_part(ext, field.data() + kBaseMax, kExtMax);
    return field;
}

bool all_legal(std::string_view s)
{
    for (char c : s)
        if (!is_legal_83_char(c)) return false;
    return true;
}

std::string alias_chars(std::string_view s)
{
    std::string out;
    for (char c : s) {
        if (c == ' ' || c == '.') continue;
        const char u = upper(c);
        out += is_legal_83_char(u) ? u : '_';
    }
    return out;
}

}  // namespace

bool is_legal_83_char(char c)
{
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return true;
    if ((b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
    return std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

std::optional<std::string> clean_83(std::string_view host_name)
{
    std::string name;
    for (char c : host_name) name += upper(c);
    const std::size_t dot = name.find('.');
    const std::string_view base = std::string_view(name).substr(0, dot);
    if (base.empty() || base.size() > kBaseMax || !all_legal(base)) return std::nullopt;
    if (dot == std::string::npos) return name;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext.empty() || ext.size() > kExtMax || !all_legal(ext)) return std::nullopt;
    return name;
}

AliasParts alias_parts(std::string_view host_name)
{
    const std::size_t dot = host_name.rfind('.');
    if (dot == std::string_view::npos) return {alias_chars(host_name), {}};
    return {alias_chars(host_name.substr(0, dot)), alias_chars(host_name.substr(dot + 1))};
}

std::optional<std::string> alias_name(const AliasParts& parts, unsigned long n)
{
    // Built by appending: g++ 12 at -O3 takes "~" + string for an overlapping copy.
    std::string tail(1, '~');
    tail.append(std::to_string(n));
    if (tail.size() > kBaseMax) return std::nullopt;
    std::string alias = parts.base.substr(0, kBaseMax - tail.size());
    alias.append(tail);
    if (!parts.ext.empty()) alias.append(1, '.').append(parts.ext, 0, kExtMax);
    return alias;
}

bool wildcard_match(std::string_view pattern, std::string_view dos_name)
{
    const Field83 want = split_83(pattern);
    const Field83 have = split_83(dos_name);
    for (std::size_t i = 0; i < want.size(); ++i)
        if (want[i] != '?' && want[i] != have[i]) return false;
    return true;
}

}  // namespace dos
