// SPDX-License-Identifier: MIT
// The Windows side of the host: which entries are listed, files opened as files whatever
// their names, the read-only attribute, hidden files opened by name.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "host_win32.h"

namespace {

using dos::host::kNoHandle;

// A fresh folder under the temp folder, entered for the test and removed afterwards.
class WinTempDir {
public:
    WinTempDir()
    {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        GetCurrentDirectoryW(MAX_PATH, old_);
        // The tick count is only a starting number. CreateDirectoryW fails on a name that is
        // already taken, so the loop counts up until it makes a folder itself, and path_ stays
        // empty until then.
        for (unsigned n = GetTickCount(); path_.empty(); ++n) {
            const std::wstring candidate = std::wstring(temp) + L"zorpf-" + std::to_wstring(n);
            if (CreateDirectoryW(candidate.c_str(), nullptr)) path_ = candidate;
        }
        // Tests pass bare names such as data.db or subdir to Win32 and to the host, and these
        // resolve against the current folder.
        SetCurrentDirectoryW(path_.c_str());
    }
    ~WinTempDir()
    {
        // Windows does not remove a folder that is a process's current one, so step out before
        // deleting.
        SetCurrentDirectoryW(old_);
        WIN32_FIND_DATAW found{};
        HANDLE h = FindFirstFileW((path_ + L"\\*").c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = found.cFileName;
                if (name == L"." || name == L"..") continue;
                // The same prefix as in file(): without it, names like con or aux.c could be taken
                // for devices and their files left behind.
                const std::wstring full = L"\\\\?\\" + path_ + L"\\" + name;
                // DeleteFileW refuses a read-only file, so the attributes are cleared first.
                SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                // DeleteFileW fails on a folder, which then goes to RemoveDirectoryW. That removes
                // empty folders only, so a test must leave nothing inside a subfolder.
                if (!DeleteFileW(full.c_str())) RemoveDirectoryW(full.c_str());
            } while (FindNextFileW(h, &found));
            FindClose(h);
        }
        RemoveDirectoryW(path_.c_str());
    }
    WinTempDir(const WinTempDir&) = delete;
    WinTempDir& operator=(const WinTempDir&) = delete;

    // Made through \\?\, so that a name like aux.c is a file and no device.
    void file(const std::wstring& name, const std::string& bytes, DWORD attributes = 0) const
    {
        const std::wstring full = L"\\\\?\\" + path_ + L"\\" + name;
        // CREATE_ALWAYS empties an existing file and keeps its identity, which the identity test
        // relies on when it writes a.txt twice. It fails on a file already marked hidden or
        // system, so such a file can be written only once.
        HANDLE h = CreateFileW(full.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        // A fatal assertion needs a function returning void, and it leaves only this helper: the
        // calling test runs on.
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD done = 0;
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
        CloseHandle(h);
        if (attributes != 0) SetFileAttributesW(full.c_str(), attributes);
    }

private:
    wchar_t old_[MAX_PATH] = {};
    std::wstring path_;
};

// Takes over the handle and closes it, so callers must not use it again. Reading stops at zero or
// a negative result, so a read error shows up as shorter text.
std::string read_all(dos::host::Handle h)
{
    std::string out;
    char buf[256];
    for (long n; (n = dos::host::read(h, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    dos::host::close(h);
    return out;
}

TEST(HostWin32, ListsOrdinaryFilesOnlyWithUtf8Names)
{
    WinTempDir dir;
    dir.file(L"plain.txt", "x");
    dir.file(L"gr\u00fcn.txt", "x");
    dir.file(L"readonly", "x", FILE_ATTRIBUTE_READONLY);
    dir.file(L"hidden.txt", "x", FILE_ATTRIBUTE_HIDDEN);
    dir.file(L"system.txt", "x", FILE_ATTRIBUTE_SYSTEM);
    dir.file(L".dot", "x");
    CreateDirectoryW(L"subdir", nullptr);
    auto names = dos::host::list_current_folder();
    ASSERT_TRUE(names.has_value());
    // Sorted so that the comparison does not depend on the order in which the folder is listed.
    std::sort(names->begin(), names->end());
    // U+00FC becomes the two bytes C3 BC in UTF-8. The read-only file is listed; the hidden one,
    // the system one, the dot name and the folder are not.
    EXPECT_EQ(*names, (std::vector<std::string>{"gr\xc3\xbcn.txt", "plain.txt", "readonly"}));
}

TEST(HostWin32, FilesNamedLikeDevicesOpenAsTheFiles)
{
    WinTempDir dir;
    for (const wchar_t* name : {L"aux.c", L"com1.txt", L"nul.txt", L"con"}) {
        dir.file(name, "the file");
        // Copying one wchar_t to one char gives valid UTF-8 only because these names are all
        // ASCII.
        const std::string utf8(name, name + wcslen(name));
        const dos::host::Handle h = dos::host::open_listed(utf8, true);
        ASSERT_NE(h, kNoHandle) << utf8;
        EXPECT_EQ(read_all(h), "the file") << utf8;
    }
}

TEST(HostWin32, ReadOnlyAttributeRefusesTheReadWriteOpen)
{
    WinTempDir dir;
    dir.file(L"ro.txt", "x", FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(dos::host::open_listed("ro.txt", true), kNoHandle);
    // The same name opens without write access, so the refusal above comes from the attribute.
    const dos::host::Handle h = dos::host::open_listed("ro.txt", false);
    ASSERT_NE(h, kNoHandle);
    dos::host::close(h);
    CreateDirectoryW(L"dir", nullptr);
    EXPECT_EQ(dos::host::open_listed("dir", false), kNoHandle);
    EXPECT_EQ(dos::host::open_listed("missing", false), kNoHandle);
}

TEST(HostWin32, HiddenFileOpensByItsNameOnly)
{
    WinTempDir dir;
    dir.file(L"SCANTAB", "key\n", FILE_ATTRIBUTE_HIDDEN);
    dir.file(L"PLAIN", "x");
    const dos::host::Handle h = dos::host::open_unlisted("SCANTAB", true);
    ASSERT_NE(h, kNoHandle);
    EXPECT_EQ(read_all(h), "key\n");
    EXPECT_EQ(dos::host::open_unlisted("PLAIN", true), kNoHandle);  // listed: no second way in
}

// A database keeps a lock byte far past its end: that lock is no reason not to read the file.
TEST(HostWin32, LockPastTheEndChangesNothing)
{
    WinTempDir dir;
    dir.file(L"data.db", "key\n");
    HANDLE holder =
        CreateFileW(L"data.db", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // Offset 1 << 30 is byte 1073741824, while the file holds 4 bytes. Windows allows locks beyond
    // the end of a file.
    OVERLAPPED at_1gib{};
    at_1gib.Offset = 1u << 30;
    // The handle is synchronous, yet the OVERLAPPED is still needed to carry the offset. The lock
    // covers one byte, and the call fails at once instead of waiting.
    ASSERT_TRUE(
        LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_1gib));
    dos::host::FileIdentity identity;
    EXPECT_TRUE(dos::host::identify_listed("data.db", true, &identity));
    const dos::host::Handle h = dos::host::open_listed("data.db", true);
    ASSERT_NE(h, kNoHandle);
    EXPECT_EQ(read_all(h), "key\n");
    // Unlocking must name the same offset and length as the lock.
    UnlockFileEx(holder, 0, 1, 0, &at_1gib);
    CloseHandle(holder);
}

// What the read-ahead compares comes from the open file: its number, size and times.
TEST(HostWin32, IdentityTellsFilesApartAndChangesWithTheFile)
{
    WinTempDir dir;
    dir.file(L"a.txt", "abc");
    dir.file(L"b.txt", "abc");
    dos::host::FileIdentity a{};
    dos::host::FileIdentity b{};
    // This identity comes from opening the file, the later ones from identify_listed; the
    // comparison with again below needs both ways to agree.
    const dos::host::Handle h = dos::host::open_listed("a.txt", false, &a);
    ASSERT_NE(h, kNoHandle);
    dos::host::close(h);
    ASSERT_TRUE(dos::host::identify_listed("b.txt", false, &b));
    EXPECT_EQ(a.size, 3u);
    EXPECT_NE(a.file, 0u);
    // Both files hold the same three bytes, so size cannot tell them apart.
    EXPECT_FALSE(a.same_file(b));
    dos::host::FileIdentity again{};
    ASSERT_TRUE(dos::host::identify_listed("a.txt", false, &again));
    EXPECT_EQ(again, a);
    // Rewritten in place: still the same file, but its size goes from 3 to 4, so the full
    // comparison must differ.
    dir.file(L"a.txt", "abcd");
    ASSERT_TRUE(dos::host::identify_listed("a.txt", false, &again));
    EXPECT_TRUE(again.same_file(a));
    EXPECT_EQ(again.size, 4u);
    EXPECT_NE(again, a);
}

// A file another program holds open without read sharing still cannot be opened.
TEST(HostWin32, FileOpenedWithoutReadSharingCannotBeOpened)
{
    WinTempDir dir;
    dir.file(L"busy.txt", "key\n");
    // Share mode 0 denies every further open for reading or writing until holder is closed.
    HANDLE holder = CreateFileW(L"busy.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(dos::host::open_listed("busy.txt", false), kNoHandle);
    CloseHandle(holder);
}

TEST(HostWin32, PathsKeepTheFormOfTheCurrentFolder)
{
    const struct {
        const wchar_t* folder;
        const wchar_t* path;
    } rows[] = {
        {L"C:\\dir", L"\\\\?\\C:\\dir\\aux.c"},
        {L"C:\\", L"\\\\?\\C:\\aux.c"},
        {L"\\\\server\\share", L"\\\\?\\UNC\\server\\share\\aux.c"},
        {L"\\\\?\\C:\\dir", L"\\\\?\\C:\\dir\\aux.c"},
        {L"\\\\?\\UNC\\server\\share\\", L"\\\\?\\UNC\\server\\share\\aux.c"},
        {L"\\\\.\\C:\\dir", L"\\\\.\\C:\\dir\\aux.c"},
        {L"\\\\.\\HarddiskVolume2\\dir", L"\\\\.\\HarddiskVolume2\\dir\\aux.c"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(dos::host::win32::verbatim_path(row.folder, L"aux.c"), row.path);
}

}  // namespace
