// SPDX-License-Identifier: MIT
// profil.h - build profile of mundavel: no banner, only *.TXT searched, no pass-over.
#pragma once

inline constexpr char suchkrit[] = "*.TXT";
inline constexpr bool scantabueberspringen = false;
inline constexpr bool logoausgeben = false;
// No banner is printed, so its fields are empty: they exist only so that the one shared
// banner routine compiles.
inline constexpr char prgname[] = "";
inline constexpr char prgversion[] = "";
inline constexpr char prgdatum[] = "";
