// SPDX-License-Identifier: MIT
// host_win32.cpp - the host services on Windows: the folder through FindFirstFileW, files
// opened by their full \\?\ path with every kind of sharing, the console through WriteFile.
#include <windows.h>

#include <new>
#include <string>

#include "host.h"

namespace dos::host {
namespace {

HANDLE handle_of(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle handle_from(HANDLE h) { return reinterpret_cast<Handle>(h); }

std::string to_utf8(const wchar_t* wide)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    out.pop_back();  // the terminator
    return out;
}

std::wstring from_utf8(const std::string& bytes)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, bytes.c_str(), -1, nullptr, 0);
    if (n <= 1) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.c_str(), -1, out.data(), n);
    out.pop_back();
    return out;
}

// The full path of a name in the current folder behind the \\?\ prefix, which the system
// takes as it stands: a file named like a device (aux.c, com1.txt, nul.txt) is then that
// file and never the device.  (GetFullPathNameW would turn such a name into the device.)
std::wstring verbatim_path(const std::wstring& name)
{
    const DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return {};
    std::wstring full(n, L'\0');
    const DWORD got = GetCurrentDirectoryW(n, full.data());
    if (got == 0 || got >= n) return {};
    full.resize(got);
    if (full.back() != L'\\') full += L'\\';
    full += name;
    if (full.rfind(L"\\\\?\\", 0) == 0) return full;
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// Opens an existing file for reading, sharing it in every way, so that the tool never stands
// in another program's way; checks that it is a disk file and no directory.
HANDLE open_disk_file(const std::wstring& name, BY_HANDLE_FILE_INFORMATION* info)
{
    const std::wstring path = verbatim_path(name);
    if (path.empty()) return INVALID_HANDLE_VALUE;
    HANDLE h = CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, info) ||
        (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

// A file that another program holds locked against reading is one that cannot be opened:
// a shared lock over the whole file, taken and given back at once, tells.
bool readable_now(HANDLE h)
{
    OVERLAPPED at{};
    if (!LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at)) return false;
    UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &at);
    return true;
}

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info)
{
    const auto join = [](DWORD high, DWORD low) {
        return (static_cast<std::uint64_t>(high) << 32) | low;
    };
    return {info.dwVolumeSerialNumber,
            join(info.nFileIndexHigh, info.nFileIndexLow),
            join(info.nFileSizeHigh, info.nFileSizeLow),
            join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime),
            0,
            (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0};
}

Handle open_checked(const std::wstring& name, bool for_writing, FileIdentity* identity)
{
    BY_HANDLE_FILE_INFORMATION info{};
    HANDLE h = open_disk_file(name, &info);
    if (h == INVALID_HANDLE_VALUE) return kNoHandle;
    // Read-only is the attribute, checked here: the system may grant write access anyway.
    if ((for_writing && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) ||
        !readable_now(h)) {
        CloseHandle(h);
        return kNoHandle;
    }
    if (identity != nullptr) *identity = identity_of(info);
    return handle_from(h);
}

// What the DOS directory search with attribute 0 lists: ordinary files, and reparse points
// only where they lead to one.
bool is_listed(const WIN32_FIND_DATAW& found)
{
    const DWORD a = found.dwFileAttributes;
    if (found.cFileName[0] == L'.') return false;
    if ((a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_HIDDEN |
              FILE_ATTRIBUTE_SYSTEM)) != 0)
        return false;
    if ((a & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
    BY_HANDLE_FILE_INFORMATION info{};
    HANDLE h = open_disk_file(found.cFileName, &info);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

}  // namespace

std::optional<std::vector<std::string>> list_current_folder()
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(L"*", &found);
    if (search == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;  // nothing at all in it
        return std::nullopt;
    }
    do {
        if (is_listed(found)) names.push_back(to_utf8(found.cFileName));
    } while (FindNextFileW(search, &found));
    const DWORD why = GetLastError();
    FindClose(search);
    if (why != ERROR_NO_MORE_FILES) return std::nullopt;
    return names;
}

bool current_folder_listable()
{
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(L"*", &found);
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    FindClose(search);
    return true;
}

namespace {
thread_local bool lacked_resources = false;
}  // namespace

bool open_lacked_resources() { return lacked_resources; }

Handle open_listed(const std::string& host_name, bool for_writing, FileIdentity* identity)
{
    const Handle h = open_checked(from_utf8(host_name), for_writing, identity);
    const DWORD why = h == kNoHandle ? GetLastError() : 0;
    lacked_resources = why == ERROR_TOO_MANY_OPEN_FILES || why == ERROR_NOT_ENOUGH_MEMORY ||
                       why == ERROR_NO_SYSTEM_RESOURCES || why == ERROR_OUTOFMEMORY;
    return h;
}

bool identify_listed(const std::string& host_name, bool for_writing, FileIdentity* identity)
{
    // Another process may lock a file without changing anything of its identity: only an
    // open tells.
    const Handle h = open_checked(from_utf8(host_name), for_writing, identity);
    if (h == kNoHandle) return false;
    close(h);
    return true;
}

Handle open_unlisted(const std::string& dos_name, bool for_writing)
{
    // DOS opened hidden and system files by name, though its directory search left them out.
    const std::wstring name = from_utf8(dos_name);
    const DWORD a = GetFileAttributesW(verbatim_path(name).c_str());
    if (a == INVALID_FILE_ATTRIBUTES || (a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) == 0)
        return kNoHandle;
    return open_checked(name, for_writing, nullptr);
}

long read(Handle file, char* dst, std::size_t n)
{
    const DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD got = 0;
    if (!ReadFile(handle_of(file), dst, want, &got, nullptr))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return static_cast<long>(got);
}

bool seek(Handle file, std::uint64_t offset)
{
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(handle_of(file), at, nullptr, FILE_BEGIN) != 0;
}

void close(Handle file) { CloseHandle(handle_of(file)); }

Handle standard_output()
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    return out == nullptr ? kNoHandle : handle_from(out);
}

bool is_terminal(Handle out)
{
    DWORD mode = 0;
    return GetFileType(handle_of(out)) == FILE_TYPE_CHAR && GetConsoleMode(handle_of(out), &mode);
}

// The console shows its OEM code page, where 0xF8 is the degree sign as on the DOS screen.
bool terminal_shows_utf8() { return false; }

bool write_all(Handle out, const char* data, std::size_t n)
{
    if (out == kNoHandle) return n == 0;
    while (n > 0) {
        const DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
        DWORD done = 0;
        if (!WriteFile(handle_of(out), data, want, &done, nullptr) || done == 0) return false;
        data += done;
        n -= done;
    }
    return true;
}

// Ctrl-C ends a console program as before: there are no POSIX signals to catch.
void on_termination_signals(void (*)(int)) {}

void end_process(int status) { ExitProcess(static_cast<UINT>(status)); }

unsigned usable_cpus()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    unsigned cpus = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process != 0; process &= process - 1) ++cpus;
    return cpus < 1 ? 1 : cpus;
}

// A process may hold some sixteen million handles: no limit that a read-ahead could reach.
std::size_t spare_handles(Handle) { return SIZE_MAX; }

namespace {

struct ThreadStart {
    void (*run)(void*);
    void* arg;
};

DWORD WINAPI thread_main(void* start)
{
    const ThreadStart s = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    s.run(s.arg);
    return 0;
}

constexpr SIZE_T kThreadStack = 1024 * 1024;

}  // namespace

bool start_thread(void (*run)(void*), void* arg, Thread* thread)
{
    auto* start = new (std::nothrow) ThreadStart{run, arg};
    if (start == nullptr) return false;
    HANDLE h = CreateThread(nullptr, kThreadStack, thread_main, start,
                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (h == nullptr) {
        delete start;
        return false;
    }
    *thread = reinterpret_cast<Thread>(h);
    return true;
}

void join_thread(Thread thread)
{
    HANDLE h = reinterpret_cast<HANDLE>(thread);
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

}  // namespace dos::host
