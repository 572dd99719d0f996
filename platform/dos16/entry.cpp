// SPDX-License-Identifier: MIT
// entry.cpp - the start of a DOS program after start.S: the constructors, the words of the
// command line from the program segment prefix, the program's own name from the end of its
// environment, then the tool's entry (compiled as dos_main) and the orderly end.
#include <cstddef>
#include <cstdint>

#include "command_line.h"
#include "dos.h"

int dos_main(int argc, char* argv[]);

namespace {

// The program segment prefix lies at offset 0 of the .COM's segment: the segment of the
// environment at 2Ch, the command line's length at 80h and its characters from 81h.
constexpr std::uintptr_t kEnvironmentSegment = 0x2c;
constexpr std::uintptr_t kCommandLine = 0x80;

char command_line[128 + 1];
char own_name[80];
char* words[dos::dos16::kMaxWords + 1];

template <typename T>
T at_offset(std::uintptr_t offset)
{
    return *reinterpret_cast<const volatile T*>(offset);
}

// The byte at segment:offset, outside the program's own segment.
std::uint8_t far_byte(std::uint16_t segment, std::uint16_t offset)
{
    std::uint8_t byte;
    asm volatile("pushw %%es\n\tmovw %w1, %%es\n\tmovb %%es:(%%bx), %0\n\tpopw %%es"
                 : "=a"(byte)
                 : "r"(segment), "b"(offset)
                 : "memory");
    return byte;
}

// The program's path, which DOS puts after the environment's strings, their empty string and
// a count: "C:\TOOLS\ZORPF.COM".  Empty where the environment holds none.
void read_own_name()
{
    const auto segment = at_offset<std::uint16_t>(kEnvironmentSegment);
    if (segment == 0) return;
    std::uint16_t at = 0;
    for (; at < 0x7ffe; ++at)
        if (far_byte(segment, at) == 0 &&
            far_byte(segment, static_cast<std::uint16_t>(at + 1)) == 0)
            break;
    if (at >= 0x7ffe) return;
    at = static_cast<std::uint16_t>(at + 4);  // the empty string's NUL, then the count
    for (std::size_t i = 0; i + 1 < sizeof own_name; ++i) {
        own_name[i] = static_cast<char>(far_byte(segment, static_cast<std::uint16_t>(at + i)));
        if (own_name[i] == '\0') break;
    }
}

using Constructor = void (*)();

}  // namespace

extern "C" Constructor __init_array_start[];
extern "C" Constructor __init_array_end[];

extern "C" [[noreturn]] void dos16_start()
{
    for (Constructor* c = __init_array_start; c != __init_array_end; ++c) (*c)();
    std::size_t length = at_offset<std::uint8_t>(kCommandLine);
    if (length > sizeof command_line - 1) length = sizeof command_line - 1;
    for (std::size_t i = 0; i < length; ++i)
        command_line[i] = at_offset<char>(kCommandLine + 1 + i);
    read_own_name();
    std::size_t count = 1;
    words[0] = own_name;
    dos::dos16::split_words(command_line, length, words, &count, dos::dos16::kMaxWords);
    words[count] = nullptr;
    dos::exit(dos_main(static_cast<int>(count), words));
}
