// SPDX-License-Identifier: MIT
// profil.h - build profile of zorpf: banner, every file searched, the keyword table passed over.
#pragma once

inline constexpr char suchkrit[] = "*.*";
inline constexpr bool scantabueberspringen = true;
inline constexpr bool logoausgeben = true;
inline constexpr char prgname[] = "ZORPF ";
inline constexpr char prgversion[] = "1.07";
inline constexpr char prgdatum[] = "Date: 04.09.92";
