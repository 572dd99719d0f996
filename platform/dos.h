// SPDX-License-Identifier: MIT
// dos.h - the DOS services the tool is written against, on every host: the directory
// search, text files opened by their DOS names, the console and the end of the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text_file.h"

namespace dos {

#pragma pack(push, 1)
/// The directory search record.  The reserved bytes carry the search position from one call
/// to the next; ff_name holds the entry's DOS name, NUL-ended.  The other fields stay zero.
struct ffblk {
    char ff_reserved[21];
    char ff_attrib;
    std::uint16_t ff_ftime;
    std::uint16_t ff_fdate;
    std::uint32_t ff_fsize;
    char ff_name[13];
};
#pragma pack(pop)
static_assert(sizeof(ffblk) == 43, "the record has the DOS layout");

/// Starts a walk over the current directory: takes one snapshot of it (see DirView) and
/// puts its first entry whose DOS name matches the wildcard pattern into *block.  The
/// attribute is ignored: only ordinary files are ever listed.  0 on success, -1 if none.
/// A folder that cannot be listed is no empty folder: the run ends there through exit(100).
int findfirst(const char* pattern, ffblk* block, int attrib);

/// The next matching entry of the walk that *block carries; 0, or -1 when none is left.
int findnext(ffblk* block);

/// An open text file; at most a few are open at a time.
struct FILE;

/// Opens the ordinary file of the current directory whose DOS name is name (a to z as A to
/// Z) for reading as text.  mode is "r" or "r+", optionally followed by "t"; "r+" asks for
/// write access as well and so fails for a read-only file (its owner has no write bit).
/// The file is only ever read, through a descriptor that cannot block.  Null on failure.
FILE* fopen(const char* name, const char* mode);

/// The next piece of the text into s: up to and including the next line feed, at most n - 1
/// characters, zero-terminated.  Null at the end of the text or after a read error.
char* fgets(char* s, int n, FILE* stream);

/// As fgets, but passes over every line the filter does not flag.  During a walk the pieces
/// may come from the read-ahead (read_ahead.h): the same pieces, only sooner.  The filter must
/// stay alive and unchanged until the walk ends.
char* fgets_flagged(char* s, int n, FILE* stream, const LineFilter& filter);

/// Closes the file; 0.
int fclose(FILE* stream);

/// Formatted output to standard output, every "\n" as CR LF.  A failed write ends the run
/// at once through exit(100); so a caller never goes on after output was lost.
int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// As printf, for text drawn for the screen (the banner): written out at once, each 0xF8
/// shown as the degree sign on a terminal that shows UTF-8, and a failed write of it ignored.
int screen_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// The orderly end: writes out the buffered output, closes every open file and ends the
/// process with status & 0xFF, or with 100 if the output could not be written whole.
[[noreturn]] void exit(int status);

}  // namespace dos
