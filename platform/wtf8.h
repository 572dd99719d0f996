// SPDX-License-Identifier: MIT
// wtf8.h - Windows names as bytes that always find their way back.
//
// A Windows file name is any sequence of 16-bit units, an unpaired surrogate included, which
// no UTF-8 can hold.  The host hands names to the layers above as WTF-8: UTF-8, with each
// unpaired surrogate as the three bytes its code point would take.  So every name listed can
// be opened again by the same units, and the DOS name rules see bytes above 0x7F for it, as
// they do for a Linux name that is no UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace dos::wtf8 {

/// The units as WTF-8; for a name without unpaired surrogates, its UTF-8.
std::string from_utf16(std::u16string_view units);

/// The units a WTF-8 (hence also a UTF-8) string stands for.  A byte that starts no sequence,
/// or a sequence cut short or too long for its code point, stands for U+FFFD, as the system's
/// own conversion takes it.
std::u16string to_utf16(std::string_view bytes);

}  // namespace dos::wtf8
