// SPDX-License-Identifier: MIT
// format.h - formatted output as the tool uses it, for the DOS programs, which link against no
// C library: text, %s and %d with their flags and widths, nothing that needs a float.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace dos::dos16 {

/// Where formatted text goes, a stretch at a time.
struct Sink {
    void (*put)(void* context, const char* text, std::size_t n);
    void* context;
};

/// Writes format with args to sink, as printf would for the conversions %s, %c, %d, %i, %u,
/// %x, %X and %%, each with the flags '-' and '0', a width and, for %s, a precision (numbers
/// or '*').  Any other conversion is written as it stands.  The count of characters written.
int format(Sink sink, const char* format, std::va_list args);

}  // namespace dos::dos16
