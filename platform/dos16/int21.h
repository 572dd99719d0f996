// SPDX-License-Identifier: MIT
// int21.h - the DOS system functions the programs call, interrupt 21h, and no others.
// Every pointer is an offset into the one segment of the .COM, which DS holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dos::int21 {

/// DOS's error codes that end a directory search without a failure.
inline constexpr std::uint16_t kFileNotFound = 2;
inline constexpr std::uint16_t kNoMoreFiles = 18;

/// A call's outcome: carry clear, or the error code DOS gave.
struct Outcome {
    bool ok;
    std::uint16_t value;  // what AX held: a count, a handle, or the error code
};

/// 1Ah: the disk transfer area, where the directory search puts what it finds.
void set_transfer_area(void* area);
/// 4Eh: the first entry matching pattern with attributes within attrib.
Outcome find_first(const char* pattern, std::uint16_t attrib);
/// 4Fh: the next entry of the search the transfer area carries.
Outcome find_next();
/// 3Dh: opens an existing file; access 0 reads, 2 reads and writes.
Outcome open(const char* name, std::uint8_t access);
/// 3Fh: reads up to n bytes.
Outcome read(std::uint16_t handle, void* dst, std::uint16_t n);
/// 40h: writes n bytes.
Outcome write(std::uint16_t handle, const void* src, std::uint16_t n);
/// 3Eh
Outcome close(std::uint16_t handle);
/// 4Ch
[[noreturn]] void terminate(std::uint8_t status);

}  // namespace dos::int21
