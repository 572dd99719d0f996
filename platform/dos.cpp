// SPDX-License-Identifier: MIT
// dos.cpp - the DOS services over the folder view, the pieces of each file (read_ahead.h)
// and the console.
#include "dos.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "con_out.h"
#include "dir_view.h"
#include "dos_name.h"
#include "host.h"
#include "piece_source.h"
#include "read_ahead.h"

namespace dos {
namespace {

// The walk of the directory search: one snapshot and the pattern it was started with.
struct Walk final : WalkFiles {
    std::optional<DirView> view;
    std::string pattern;
    std::size_t last_yielded = SIZE_MAX;  // the entry of the name the walk yielded last

    std::size_t entries() const override { return view->entries().size(); }
    bool selected(std::size_t i) const override
    {
        return wildcard_match(pattern, view->entries()[i].dos_name);
    }
    const std::string& host_name(std::size_t i) const override
    {
        return view->entries()[i].host_name;
    }
};
Walk walk;

ConOut con(host::standard_output());
[[maybe_unused]] const bool con_guarded = (con.flush_on_signals(), true);

// Out of memory, or any other failure nothing caught, ends the run as every failure does: the
// report formed so far is written out, and the status is 100, with nothing on standard error.
[[noreturn]] void on_terminate()
{
    con.flush();
    host::end_process(100);
}
[[maybe_unused]] const bool terminate_guarded = (std::set_terminate(on_terminate), true);

// Beneath the walk, the read-ahead of the files it will reach next.
ReadAhead read_ahead(&con.writes());

// Memory the tool's own thread lacks, the workers give back: they end, what they hold goes,
// and the allocation is tried again, as it would have gone without them.  A worker that
// lacks memory only leaves its file to the tool.  The tool's thread allocates nothing while
// it holds the read-ahead's lock, so the workers can always be stopped from here.
const std::thread::id tool_thread = std::this_thread::get_id();
void give_back_memory()
{
    if (std::this_thread::get_id() != tool_thread || !read_ahead.running()) throw std::bad_alloc();
    read_ahead.stop();
}
[[maybe_unused]] const bool memory_guarded = (std::set_new_handler(give_back_memory), true);

int yield_from(std::uint32_t cursor, ffblk* block)
{
    const auto& entries = walk.view->entries();
    for (; cursor < entries.size(); ++cursor) {
        if (!walk.selected(cursor)) continue;
        const std::string& name = entries[cursor].dos_name;
        walk.last_yielded = cursor;
        std::memset(block, 0, sizeof *block);
        const std::uint32_t next = cursor + 1;
        std::memcpy(block->ff_reserved, &next, sizeof next);
        std::memcpy(block->ff_name, name.c_str(), name.size() + 1);  // at most 12 + NUL
        return 0;
    }
    std::memset(block->ff_reserved, 0xff, sizeof block->ff_reserved);
    read_ahead.stop();
    walk.view.reset();  // the walk is over; later opens see the folder as it is then
    return -1;
}

}  // namespace

struct FILE {
    PieceSource text;
};

namespace {

constexpr int kMaxFiles = 4;
FILE files[kMaxFiles];

// A file opened by its DOS name outside a walk, in the folder as it is.  A clean 8.3 name
// belongs to the host file of that very name in capitals where there is one, since of all the
// host names that clean to it that one sorts first: a big folder is not listed to open its
// keyword table.  A folder that cannot be listed holds no file that can be opened so.
host::Handle open_by_name(const char* name, bool for_writing)
{
    if (!host::current_folder_listable()) return host::kNoHandle;
    const std::optional<std::string> clean = clean_83(name);
    if (clean) {
        const host::Handle handle = host::open_listed(*clean, for_writing);
        if (handle != host::kNoHandle) return handle;
    }
    const std::optional<DirView> view = DirView::read_current();
    if (!view) return host::kNoHandle;
    if (const DirView::Entry* entry = view->find(name))
        return host::open_listed(entry->host_name, for_writing);
    return clean ? host::open_unlisted(*clean, for_writing) : host::kNoHandle;
}

FILE* free_slot()
{
    for (FILE& f : files)
        if (!f.text.is_open()) return &f;
    return nullptr;
}

// "r", "r+", each optionally with "t"; what else DOS knew is not needed here.
std::optional<bool> wants_write(const char* mode)
{
    if (mode == nullptr || mode[0] != 'r') return std::nullopt;
    const bool plus = mode[1] == '+';
    const char* rest = mode + 1 + (plus ? 1 : 0);
    if (std::strcmp(rest, "") != 0 && std::strcmp(rest, "t") != 0) return std::nullopt;
    return plus;
}

}  // namespace

int findfirst(const char* pattern, ffblk* block, int /*attrib*/)
{
    read_ahead.stop();  // a new walk: what was read ahead for the last one is dropped
    walk.last_yielded = SIZE_MAX;
    walk.view = DirView::read_current();
    // DOS could always list its current directory; here a folder that cannot be listed must
    // not pass for an empty one, so the run ends as after any other failure.
    if (!walk.view) exit(100);
    walk.pattern = pattern;
    read_ahead.begin_walk(&walk);
    return yield_from(0, block);
}

int findnext(ffblk* block)
{
    std::uint32_t cursor = 0;
    std::memcpy(&cursor, block->ff_reserved, sizeof cursor);
    if (!walk.view || cursor > walk.view->entries().size()) return -1;
    return yield_from(cursor, block);
}

FILE* fopen(const char* name, const char* mode)
{
    const std::optional<bool> write = wants_write(mode);
    FILE* file = free_slot();
    if (!write || file == nullptr) return nullptr;
    // During a walk the names are those of its snapshot; before one, of the folder as it is.
    if (walk.view) {
        if (const DirView::Entry* entry = walk.view->find(name, walk.last_yielded)) {
            const auto index = static_cast<std::size_t>(entry - walk.view->entries().data());
            return file->text.open_entry(read_ahead, index, entry->host_name, *write) ? file
                                                                                      : nullptr;
        }
    }
    host::Handle handle = host::kNoHandle;
    if (!walk.view)
        handle = open_by_name(name, *write);
    else if (const auto clean = clean_83(name))
        handle = host::open_unlisted(*clean, *write);
    if (handle == host::kNoHandle) return nullptr;
    file->text.open_handle(handle);
    return file;
}

char* fgets(char* s, int n, FILE* stream)
{
    std::size_t len = 0;
    if (n < 2) return nullptr;
    return stream->text.next_piece(s, static_cast<std::size_t>(n - 1), &len) ? s : nullptr;
}

char* fgets_flagged(char* s, int n, FILE* stream, const LineFilter& filter)
{
    std::size_t len = 0;
    if (n < 2) return nullptr;
    return stream->text.next_flagged(s, static_cast<std::size_t>(n - 1), &len, filter) ? s
                                                                                       : nullptr;
}

int fclose(FILE* stream)
{
    stream->text.close();
    return 0;
}

// Formats into a small buffer, or a big one when the text needs it, and hands the text to
// emit; false if formatting failed or emit did.
template <typename Emit>
bool format_to(Emit emit, int* length, const char* format, std::va_list args)
{
    char small[1024];
    std::va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    bool ok = n >= 0;
    if (ok && static_cast<std::size_t>(n) < sizeof small) {
        ok = emit(small, static_cast<std::size_t>(n));
    } else if (ok) {
        std::string big(static_cast<std::size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), format, again);
        ok = emit(big.data(), static_cast<std::size_t>(n));
    }
    va_end(again);
    *length = n;
    return ok;
}

int printf(const char* format, ...)
{
    int n = 0;
    std::va_list args;
    va_start(args, format);
    const bool written = format_to(
        [](const char* text, std::size_t len) { return con.put(text, len); }, &n, format, args);
    va_end(args);
    if (!written) exit(100);
    return n;
}

int screen_printf(const char* format, ...)
{
    int n = 0;
    std::va_list args;
    va_start(args, format);
    format_to(
        [](const char* text, std::size_t len) {
            con.put_screen(text, len);
            return true;
        },
        &n, format, args);
    va_end(args);
    return n;
}

void exit(int status)
{
    if (!con.flush()) status = 100;
    for (FILE& f : files) fclose(&f);
    // A run that ends part way through the walk (a file that cannot be opened) ends the
    // workers first, as the walk's end does.  Under Wine a process that ends while a thread of
    // its starts, or passes a descriptor to the wineserver, has that thread print Wine's own
    // client errors: the process's socket to the server is closed before its threads end.
    read_ahead.stop();
    host::end_process(status & 0xff);
}

}  // namespace dos
