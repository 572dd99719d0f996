// SPDX-License-Identifier: MIT
// dos.cpp - the DOS services of dos.h for the DOS programs themselves, on interrupt 21h: the
// directory search into the caller's own record, files read as DOS text, the console and the
// orderly end.  Everything is static; nothing is allocated.
#include "dos.h"

#include <cstdarg>

#include "c_string.h"
#include "console.h"
#include "device_name.h"
#include "format.h"
#include "int21.h"
#include "text_stream.h"

namespace dos {

struct FILE {
    dos16::TextStream text;
};

namespace {

constexpr std::uint16_t kStandardOutput = 1;
constexpr int kStatusFailed = 100;

// The tool holds two files at a time: the keyword table and the file it searches.
constexpr int kMaxFiles = 3;
FILE files[kMaxFiles];

long read_bytes(int handle, char* dst, std::size_t n)
{
    const int21::Outcome got =
        int21::read(static_cast<std::uint16_t>(handle), dst, static_cast<std::uint16_t>(n));
    return got.ok ? static_cast<long>(got.value) : -1;
}

// All n bytes to standard output; a short write is a failed one (a full disk gives one).
bool write_all(const char* data, std::size_t n)
{
    const auto count = static_cast<std::uint16_t>(n);
    const int21::Outcome wrote = int21::write(kStandardOutput, data, count);
    return wrote.ok && wrote.value == count;
}

dos16::Console<write_all> con;

// Formats into the console; false if a write it made failed.
bool to_console(int* n, const char* format, std::va_list args)
{
    bool ok = true;
    *n = dos16::format({[](void* context, const char* text, std::size_t len) {
                            bool* const all_written = static_cast<bool*>(context);
                            *all_written = con.put(text, len) && *all_written;
                        },
                        &ok},
                       format, args);
    return ok;
}

// The search's outcome as findfirst and findnext give it: 0 for an entry, -1 at the end.  Any
// other failure (a disk that cannot be read) must not pass for the end of the directory, as
// the search would then be reported as done, so the run ends there.
int entry_or_end(int21::Outcome found)
{
    if (found.ok) return 0;
    if (found.value == int21::kFileNotFound || found.value == int21::kNoMoreFiles) return -1;
    exit(kStatusFailed);
}

}  // namespace

int findfirst(const char* pattern, ffblk* block, int attrib)
{
    int21::set_transfer_area(block);
    return entry_or_end(int21::find_first(pattern, static_cast<std::uint16_t>(attrib)));
}

int findnext(ffblk* block)
{
    int21::set_transfer_area(block);
    return entry_or_end(int21::find_next());
}

FILE* fopen(const char* name, const char* mode)
{
    // "r", "r+", each optionally with "t": read, or read and write (which DOS refuses for a
    // read-only file).  What else DOS knew is not needed here.
    if (mode == nullptr || mode[0] != 'r') return nullptr;
    const bool plus = mode[1] == '+';
    const char* rest = mode + (plus ? 2 : 1);
    if (dos16::compare(rest, "") != 0 && dos16::compare(rest, "t") != 0) return nullptr;
    FILE* file = nullptr;
    for (FILE& f : files)
        if (!f.text.is_open()) {
            file = &f;
            break;
        }
    // A file named like a device cannot be opened as itself: DOS would give the device.
    if (file == nullptr || dos16::is_device_name(name)) return nullptr;
    const int21::Outcome opened = int21::open(name, plus ? 2 : 0);
    if (!opened.ok) return nullptr;
    file->text.open(opened.value, read_bytes);
    return file;
}

char* fgets(char* s, int n, FILE* stream)
{
    if (n < 2) return nullptr;
    return stream->text.next_piece(s, static_cast<std::size_t>(n)) > 0 ? s : nullptr;
}

char* fgets_flagged(char* s, int n, FILE* stream, const LineFilter& filter)
{
    while (fgets(s, n, stream) != nullptr) {
        if (filter.flags_every_piece()) return s;
        const char* const end = s + dos16::length(s);
        if (filter.first_candidate(s, end) != end) return s;
    }
    return nullptr;
}

int fclose(FILE* stream)
{
    if (!stream->text.is_open()) return 0;
    int21::close(static_cast<std::uint16_t>(stream->text.handle()));
    stream->text.close();
    return 0;
}

int printf(const char* format, ...)
{
    int n = 0;
    std::va_list args;
    va_start(args, format);
    const bool written = to_console(&n, format, args);
    va_end(args);
    if (!written) exit(kStatusFailed);
    return n;
}

int screen_printf(const char* format, ...)
{
    int n = 0;
    std::va_list args;
    va_start(args, format);
    to_console(&n, format, args);
    va_end(args);
    con.flush();
    return n;
}

void exit(int status)
{
    if (!con.flush()) status = kStatusFailed;
    for (FILE& f : files) fclose(&f);
    int21::terminate(static_cast<std::uint8_t>(status & 0xff));
}

}  // namespace dos
