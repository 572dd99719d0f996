// SPDX-License-Identifier: MIT
// dos_char.h - the one case rule of DOS text: a to z as A to Z, every other byte as it is.
#pragma once

namespace dos {

/// a to z become A to Z; every other byte stays (those from 0x80 up among them).
constexpr char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

/// A to Z: the bytes whose case upper() folds.
constexpr bool is_upper_letter(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace dos
