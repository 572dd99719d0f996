// SPDX-License-Identifier: MIT
// int21.cpp - the calls, in inline assembly for the processor's real mode.
#include "int21.h"

namespace dos::int21 {
namespace {

struct Registers {
    std::uint16_t ax, bx, cx, dx;
};

// Interrupt 21h with these registers; the carry flag tells failure.  All four registers are
// bound, so the flags come out through the stack into a fifth.
Outcome call(Registers r)
{
    std::uint16_t flags;
    asm volatile("int $0x21\n\tpushfw\n\tpopw %4"
                 : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "=rm"(flags)
                 :
                 : "memory", "cc");
    return {(flags & 1) == 0, r.ax};
}

std::uint16_t offset_of(const void* p)
{
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace

void set_transfer_area(void* area) { call({0x1a00, 0, 0, offset_of(area)}); }

Outcome find_first(const char* pattern, std::uint16_t attrib)
{
    return call({0x4e00, 0, attrib, offset_of(pattern)});
}

Outcome find_next() { return call({0x4f00, 0, 0, 0}); }

Outcome open(const char* name, std::uint8_t access)
{
    return call({static_cast<std::uint16_t>(0x3d00 | access), 0, 0, offset_of(name)});
}

Outcome read(std::uint16_t handle, void* dst, std::uint16_t n)
{
    return call({0x3f00, handle, n, offset_of(dst)});
}

Outcome write(std::uint16_t handle, const void* src, std::uint16_t n)
{
    return call({0x4000, handle, n, offset_of(src)});
}

Outcome close(std::uint16_t handle) { return call({0x3e00, handle, 0, 0}); }

void terminate(std::uint8_t status)
{
    call({static_cast<std::uint16_t>(0x4c00 | status), 0, 0, 0});
    __builtin_unreachable();
}

}  // namespace dos::int21
