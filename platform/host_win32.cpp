// SPDX-License-Identifier: MIT
// host_win32.cpp - the host services on Windows: the folder through FindFirstFileW, files
// opened by their full \\?\ path with every kind of sharing, the console through WriteFile.
#include <windows.h>

#include <new>
#include <string>

#include "host.h"
#include "host_win32.h"
#include "wtf8.h"

namespace dos::host {

std::wstring win32::verbatim_path(const std::wstring& folder, const std::wstring& name)
{
    std::wstring full = folder;
    if (full.empty() || full.back() != L'\\') full += L'\\';
    full += name;
    if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return full;
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

namespace {

HANDLE handle_of(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle handle_from(HANDLE h) { return reinterpret_cast<Handle>(h); }

// Names go up as WTF-8 (wtf8.h), so that one with an unpaired surrogate opens again.
std::string to_bytes(const wchar_t* wide)
{
    return wtf8::from_utf16(std::u16string(wide, wide + wcslen(wide)));
}

std::wstring from_bytes(const std::string& bytes)
{
    const std::u16string units = wtf8::to_utf16(bytes);
    return std::wstring(units.begin(), units.end());
}

// The full path of a name in the current folder (host_win32.h).
// The system keeps it in the process's own memory: asking costs no call into the system.
std::wstring verbatim_path(const std::wstring& name)
{
    std::wstring folder(MAX_PATH, L'\0');
    DWORD got = GetCurrentDirectoryW(MAX_PATH, folder.data());
    if (got >= MAX_PATH) {  // a long folder: got is the room it needs
        folder.resize(got);
        got = GetCurrentDirectoryW(got, folder.data());
        if (got >= folder.size()) return {};
    }
    if (got == 0) return {};
    folder.resize(got);
    return win32::verbatim_path(folder, name);
}

// What the checks and the read-ahead need to know of an open file.  Asked of the handle in
// one or two calls that the system answers from the open file itself: GetFileInformationByHandle
// would also ask the volume for its serial number, which took 0.8 ms a file under Wine (a
// round trip to its mount manager) where the file's own questions take 1.5 us.
struct OpenFile {
    DWORD attributes = 0;
    FileIdentity identity{};
};

// The file's number on its volume, from the system's own call for it; 0 where there is none.
std::uint64_t file_index(HANDLE h)
{
    struct Status {
        void* pointer;
        ULONG_PTR information;
    };
    using Query = LONG(WINAPI*)(HANDLE, Status*, void*, ULONG, int);
    constexpr int kFileInternalInformation = 6;
    static const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
    LARGE_INTEGER index{};
    Status status{};
    if (query == nullptr || query(h, &status, &index, sizeof index, kFileInternalInformation) < 0)
        return 0;
    return static_cast<std::uint64_t>(index.QuadPart);
}

std::uint64_t ticks(const LARGE_INTEGER& t) { return static_cast<std::uint64_t>(t.QuadPart); }

// The attributes, and with want_identity what tells the file from others and from itself
// before a change.  The volume is left 0: every file asked about is listed in the one current
// folder, where the file number alone tells them apart.
bool describe(HANDLE h, bool want_identity, OpenFile* file)
{
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return false;
    file->attributes = basic.FileAttributes;
    if (!want_identity) return true;
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
        return false;
    file->identity = {0,
                      file_index(h),
                      ticks(standard.EndOfFile),
                      ticks(basic.LastWriteTime),
                      ticks(basic.ChangeTime),
                      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0};
    return true;
}

// Opens an existing file for reading, sharing it in every way, so that the tool never stands
// in another program's way; checks that it is a disk file and no directory.
HANDLE open_disk_file(const std::wstring& name, bool want_identity, OpenFile* file)
{
    const std::wstring path = verbatim_path(name);
    if (path.empty()) return INVALID_HANDLE_VALUE;
    HANDLE h = CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return h;
    if (GetFileType(h) != FILE_TYPE_DISK || !describe(h, want_identity, file) ||
        (file->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

Handle open_checked(const std::wstring& name, bool for_writing, FileIdentity* identity)
{
    OpenFile file;
    HANDLE h = open_disk_file(name, identity != nullptr, &file);
    if (h == INVALID_HANDLE_VALUE) return kNoHandle;
    // Read-only is the attribute, checked here: the system may grant write access anyway.
    // Byte-range locks are not looked for: one past the end, or over bytes the text never
    // reaches, changes nothing; one over bytes that are read fails that read, a read error
    // inside the file, as under DOS file sharing.
    if (for_writing && (file.attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        CloseHandle(h);
        return kNoHandle;
    }
    if (identity != nullptr) *identity = file.identity;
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
    OpenFile file;
    HANDLE h = open_disk_file(found.cFileName, false, &file);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

}  // namespace

std::optional<std::vector<std::string>> list_current_folder()
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW found{};
    // Without the short names, which nothing here uses, and in large batches.
    HANDLE search = FindFirstFileExW(L"*", FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;  // nothing at all in it
        return std::nullopt;
    }
    do {
        if (is_listed(found)) names.push_back(to_bytes(found.cFileName));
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
    const Handle h = open_checked(from_bytes(host_name), for_writing, identity);
    const DWORD why = h == kNoHandle ? GetLastError() : 0;
    lacked_resources = why == ERROR_TOO_MANY_OPEN_FILES || why == ERROR_NOT_ENOUGH_MEMORY ||
                       why == ERROR_NO_SYSTEM_RESOURCES || why == ERROR_OUTOFMEMORY;
    return h;
}

bool identify_open(Handle file, FileIdentity* identity)
{
    OpenFile described{};
    if (!describe(handle_of(file), true, &described)) return false;
    *identity = described.identity;
    return true;
}

bool identify_listed(const std::string& host_name, bool for_writing, FileIdentity* identity)
{
    // Another program may open a file without read sharing, which changes nothing of its
    // identity: only an open tells.
    const Handle h = open_checked(from_bytes(host_name), for_writing, identity);
    if (h == kNoHandle) return false;
    close(h);
    return true;
}

Handle open_unlisted(const std::string& dos_name, bool for_writing)
{
    // DOS opened hidden and system files by name, though its directory search left them out.
    const std::wstring name = from_bytes(dos_name);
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

namespace {

void (*on_ending)(int) = nullptr;

// Runs on a thread the system starts for each event, while the tool's thread goes on.  What
// the handler does not end itself is ended by the tool's thread, after its write, or by the
// handler of an earlier event: until then this thread must not return, since the system ends
// the process when a handler of the closing of the console returns.
BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    on_ending(static_cast<int>(event) + 1);  // Ctrl-C is event 0
    wait_to_be_ended();
}

}  // namespace

// Ctrl-C, Ctrl-Break and closing the console.  (A Ctrl-C that the process was told to ignore
// reaches no handler.)
void on_termination_signals(void (*handler)(int))
{
    on_ending = handler;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void end_as_signalled(int)
{
    // No ExitProcess: its clean-up could wait on a lock that a thread waiting to be ended keeps.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    wait_to_be_ended();  // until the system has done so
}

// Waits on the process's own end, which comes from TerminateProcess or ExitProcess on
// another thread, and never returns.
void wait_to_be_ended()
{
    for (;;) WaitForSingleObject(GetCurrentProcess(), INFINITE);
}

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

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));
SRWLOCK* slim(void** state) { return reinterpret_cast<SRWLOCK*>(state); }
CONDITION_VARIABLE* condition(void** state) { return reinterpret_cast<CONDITION_VARIABLE*>(state); }

}  // namespace

void Mutex::lock() { AcquireSRWLockExclusive(slim(&state_)); }
void Mutex::unlock() { ReleaseSRWLockExclusive(slim(&state_)); }
bool Mutex::try_lock() { return TryAcquireSRWLockExclusive(slim(&state_)) != 0; }

void CondVar::wait(std::unique_lock<Mutex>& lock)
{
    SleepConditionVariableSRW(condition(&state_), slim(&lock.mutex()->state_), INFINITE, 0);
}
void CondVar::notify_one() { WakeConditionVariable(condition(&state_)); }
void CondVar::notify_all() { WakeAllConditionVariable(condition(&state_)); }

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
