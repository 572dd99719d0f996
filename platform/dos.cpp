// SPDX-License-Identifier: MIT
// dos.cpp - the DOS facade over dir_view, text_file and con_out.
#include "dos.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "con_out.h"
#include "dir_view.h"
#include "dos_name.h"
#include "host.h"
#include "host_source.h"
#include "read_ahead.h"

namespace dos {
namespace {

// The walk of the directory search: one snapshot and the pattern it was started with, and
// beneath it the read-ahead of the files it will reach next.
struct Walk {
    std::optional<DirView> view;
    std::string pattern;
    ReadAhead read_ahead;
    bool read_ahead_tried = false;
    // The files the walk will reach after the first one read with a filter, by entry.
    std::optional<std::vector<std::string>> names_ahead;
    std::size_t files_ahead = 0;
    std::size_t last_yielded = SIZE_MAX;  // the entry of the name the walk yielded last
};
Walk walk;

int yield_from(std::uint32_t cursor, ffblk* block)
{
    const auto& entries = walk.view->entries();
    for (; cursor < entries.size(); ++cursor) {
        const std::string& name = entries[cursor].dos_name;
        if (!wildcard_match(walk.pattern, name)) continue;
        walk.last_yielded = cursor;
        std::memset(block, 0, sizeof *block);
        const std::uint32_t next = cursor + 1;
        std::memcpy(block->ff_reserved, &next, sizeof next);
        std::memcpy(block->ff_name, name.c_str(), name.size() + 1);  // at most 12 + NUL
        return 0;
    }
    std::memset(block->ff_reserved, 0xff, sizeof block->ff_reserved);
    walk.read_ahead.stop();
    walk.view.reset();  // the walk is over; later opens see the folder as it is then
    return -1;
}

}  // namespace

struct FILE {
    bool open = false;
    HostSource source;
    TextReader reader;
    std::size_t walk_index = SIZE_MAX;      // the file's entry in the walk, if it is one
    std::shared_ptr<ReadAhead::Job> ahead;  // what a worker read of it, if it did
    std::size_t pieces_taken = 0;           // of those
    std::uint64_t size = 0;                 // when opened
    // A file that a worker read all of is not opened again unless it must be read after all.
    std::string host_name;
    bool for_writing = false;
};

namespace {

constexpr int kMaxFiles = 4;
FILE files[kMaxFiles];
ConOut con(host::standard_output());
[[maybe_unused]] const bool con_guarded = (con.flush_on_signals(), true);

// Read-ahead starts at the first file of the walk that is big, or at its first file when many
// follow, the filter and the piece length then known: a few small files are read before the
// threads would have started.  (300 files of 4 KiB took 6.5 ms with workers and 7.7 ms
// without; 10 take 6 ms either way.)
constexpr std::uint64_t kReadAheadFrom = 256 * 1024;
constexpr std::size_t kReadAheadFiles = 256;

void start_read_ahead(const FILE& stream, const LineFilter& filter, std::size_t max_len)
{
    if (walk.read_ahead_tried || !walk.view || stream.walk_index == SIZE_MAX) return;
    if (!walk.names_ahead) {
        // By entry; those the walk passes over stay empty.
        const auto& entries = walk.view->entries();
        walk.names_ahead.emplace(entries.size());
        for (std::size_t i = stream.walk_index + 1; i < entries.size(); ++i) {
            if (!wildcard_match(walk.pattern, entries[i].dos_name)) continue;
            (*walk.names_ahead)[i] = entries[i].host_name;
            ++walk.files_ahead;
        }
    }
    const unsigned workers = ReadAhead::workers_that_pay();
    if (workers == 0 || walk.files_ahead == 0) {
        walk.read_ahead_tried = true;
        return;
    }
    if (stream.size < kReadAheadFrom && walk.files_ahead < kReadAheadFiles) return;
    walk.read_ahead_tried = true;
    walk.read_ahead.start(std::move(*walk.names_ahead), stream.walk_index + 1, &filter, max_len,
                          workers);
}

// Opens what a worker read as the file itself, where the tool must read it after all.
bool own_handle(FILE* stream)
{
    if (stream->source.handle() != host::kNoHandle) return true;
    const host::Handle handle = host::open_listed(stream->host_name, stream->for_writing);
    if (handle == host::kNoHandle) return false;  // its text ends here
    stream->source.attach(handle);
    stream->reader.start(&stream->source);
    return true;
}

// The slot as a file just opened: by the handle, or with none where a worker has read all
// of it.
void set_open(FILE* file, host::Handle handle, std::size_t walk_index, std::uint64_t size,
              std::shared_ptr<ReadAhead::Job> ahead)
{
    file->open = true;
    file->source.attach(handle);
    file->reader.start(&file->source);
    file->walk_index = walk_index;
    file->ahead = std::move(ahead);
    file->pieces_taken = 0;
    file->size = size;
}

// The tool is done with what a worker read of the file, if anything.
void drop_ahead(FILE* stream)
{
    if (!stream->ahead) return;
    walk.read_ahead.release(*stream->ahead);
    stream->ahead.reset();
}

// A file that a worker has read all of is not opened again: the file as the open would check
// it now must be the very file the worker read.
bool take_whole_read_ahead(FILE* file, const DirView::Entry& entry, std::size_t index,
                           bool for_writing)
{
    host::FileIdentity read{};
    std::shared_ptr<ReadAhead::Job> job = walk.read_ahead.take_finished(index, &read);
    if (!job) return false;
    host::FileIdentity now{};
    if (!host::identify_listed(entry.host_name, for_writing, &now) || !(now == read)) {
        walk.read_ahead.release(*job);
        return false;  // opened as any other file, as it is now
    }
    set_open(file, host::kNoHandle, index, now.size, std::move(job));
    file->host_name = entry.host_name;
    file->for_writing = for_writing;
    return true;
}

// A file opened by its DOS name outside a walk, in the folder as it is.  A clean 8.3 name
// belongs to the host file of that very name in capitals where there is one, since of all the
// host names that clean to it that one sorts first: a big folder is not listed to open its
// keyword table.  A folder that cannot be listed holds no file that can be opened so.
host::Handle open_by_name(const char* name, bool for_writing, host::FileIdentity* opened)
{
    if (!host::current_folder_listable()) return host::kNoHandle;
    const std::optional<std::string> clean = clean_83(name);
    if (clean) {
        const host::Handle handle = host::open_listed(*clean, for_writing, opened);
        if (handle != host::kNoHandle) return handle;
    }
    const std::optional<DirView> view = DirView::read_current();
    if (!view) return host::kNoHandle;
    if (const DirView::Entry* entry = view->find(name))
        return host::open_listed(entry->host_name, for_writing, opened);
    return clean ? host::open_unlisted(*clean, for_writing) : host::kNoHandle;
}

FILE* free_slot()
{
    for (FILE& f : files)
        if (!f.open) return &f;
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
    walk.read_ahead.stop();  // a new walk: what was read ahead for the last one is dropped
    walk.read_ahead_tried = false;
    walk.last_yielded = SIZE_MAX;
    walk.names_ahead.reset();
    walk.files_ahead = 0;
    walk.view = DirView::read_current();
    // DOS could always list its current directory; here a folder that cannot be listed must
    // not pass for an empty one, so the run ends as after any other failure.
    if (!walk.view) exit(100);
    walk.pattern = pattern;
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
    host::FileIdentity opened{};
    host::Handle handle = host::kNoHandle;
    std::size_t index = SIZE_MAX;  // in the walk
    if (!walk.view) {
        handle = open_by_name(name, *write, &opened);
    } else if (const DirView::Entry* entry = walk.view->find(name, walk.last_yielded)) {
        index = static_cast<std::size_t>(entry - walk.view->entries().data());
        if (walk.read_ahead.running() && take_whole_read_ahead(file, *entry, index, *write))
            return file;
        handle = host::open_listed(entry->host_name, *write, &opened);
    } else if (const auto clean = clean_83(name)) {
        handle = host::open_unlisted(*clean, *write);
    }
    if (handle == host::kNoHandle) return nullptr;
    // This open is the authority: what a worker read counts only for this very file.
    std::shared_ptr<ReadAhead::Job> ahead;
    if (index != SIZE_MAX && walk.read_ahead.running()) ahead = walk.read_ahead.take(index, opened);
    set_open(file, handle, index, opened.size, std::move(ahead));
    return file;
}

char* fgets(char* s, int n, FILE* stream)
{
    std::size_t len = 0;
    if (n < 2) return nullptr;
    drop_ahead(stream);
    if (!own_handle(stream)) return nullptr;
    return stream->reader.next_piece(s, static_cast<std::size_t>(n - 1), &len) ? s : nullptr;
}

char* fgets_flagged(char* s, int n, FILE* stream, const LineFilter& filter)
{
    std::size_t len = 0;
    if (n < 2) return nullptr;
    const auto max_len = static_cast<std::size_t>(n - 1);
    if (stream->ahead && walk.read_ahead.serves(&filter, max_len)) {
        switch (walk.read_ahead.next_piece(*stream->ahead, s, &len)) {
            case ReadAhead::Next::Piece:
                ++stream->pieces_taken;
                return s;
            case ReadAhead::Next::End:
                return nullptr;
            case ReadAhead::Next::Broken:
                // The worker could not go on: read on alone, past the pieces already taken.
                stream->ahead.reset();
                if (!own_handle(stream)) return nullptr;
                for (; stream->pieces_taken > 0; --stream->pieces_taken)
                    if (!stream->reader.next_candidate(s, max_len, &len, filter)) return nullptr;
                break;
        }
    }
    drop_ahead(stream);
    if (!own_handle(stream)) return nullptr;
    start_read_ahead(*stream, filter, max_len);
    return stream->reader.next_candidate(s, max_len, &len, filter) ? s : nullptr;
}

int fclose(FILE* stream)
{
    if (stream->open && stream->source.handle() != host::kNoHandle)
        host::close(stream->source.handle());
    drop_ahead(stream);
    stream->open = false;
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
    host::end_process(status & 0xff);
}

}  // namespace dos
