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

namespace dos {
namespace {

// The walk of the directory search: one snapshot and the pattern it was started with.
struct Walk {
    std::optional<DirView> view;
    std::string pattern;
};
Walk walk;

int yield_from(std::uint32_t cursor, ffblk* block)
{
    const auto& entries = walk.view->entries();
    for (; cursor < entries.size(); ++cursor) {
        const std::string& name = entries[cursor].dos_name;
        if (!wildcard_match(walk.pattern, name)) continue;
        std::memset(block, 0, sizeof *block);
        const std::uint32_t next = cursor + 1;
        std::memcpy(block->ff_reserved, &next, sizeof next);
        std::memcpy(block->ff_name, name.c_str(), name.size() + 1);  // at most 12 + NUL
        return 0;
    }
    std::memset(block->ff_reserved, 0xff, sizeof block->ff_reserved);
    walk.view.reset();  // the walk is over; later opens see the folder as it is then
    return -1;
}

class HandleSource : public ByteSource {
public:
    void attach(host::Handle file) { file_ = file; }
    host::Handle handle() const { return file_; }
    long read(char* dst, std::size_t n) override { return host::read(file_, dst, n); }

private:
    host::Handle file_ = host::kNoHandle;
};

}  // namespace

struct FILE {
    bool open = false;
    HandleSource source;
    TextReader reader;
};

namespace {

constexpr int kMaxFiles = 4;
FILE files[kMaxFiles];
ConOut con(host::standard_output());
[[maybe_unused]] const bool con_guarded = (con.flush_on_signals(), true);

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
    // A folder that cannot be listed holds no file that can be opened by its DOS name.
    std::optional<DirView> fresh;
    if (!walk.view) fresh = DirView::read_current();
    const DirView* view = walk.view ? &*walk.view : fresh ? &*fresh : nullptr;
    const DirView::Entry* entry = view != nullptr ? view->find(name) : nullptr;
    host::Handle handle = host::kNoHandle;
    if (entry != nullptr)
        handle = host::open_listed(entry->host_name, *write);
    else if (view != nullptr && clean_83(name))
        handle = host::open_unlisted(*clean_83(name), *write);
    if (handle == host::kNoHandle) return nullptr;
    file->open = true;
    file->source.attach(handle);
    file->reader.start(&file->source);
    return file;
}

char* fgets(char* s, int n, FILE* stream)
{
    std::size_t len = 0;
    if (n < 2) return nullptr;
    return stream->reader.next_piece(s, static_cast<std::size_t>(n - 1), &len) ? s : nullptr;
}

char* fgets_flagged(char* s, int n, FILE* stream, const LineFilter& filter)
{
    std::size_t len = 0;
    if (n < 2) return nullptr;
    return stream->reader.next_candidate(s, static_cast<std::size_t>(n - 1), &len, filter)
               ? s
               : nullptr;
}

int fclose(FILE* stream)
{
    if (stream->open) host::close(stream->source.handle());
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
