// SPDX-License-Identifier: MIT
// floor_win32.cpp - the least any one-folder search must do on Windows: list the current
// folder with FindFirstFileW and read every ordinary file once (CreateFileW, ReadFile in
// 128 KiB blocks, CloseHandle).  With a number N, N threads share the files.  Prints the
// number of bytes read.  For bench/run only.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::wstring> names;
std::atomic<std::size_t> next_name{0};
std::atomic<unsigned long long> total{0};

DWORD WINAPI read_files(void*)
{
    static thread_local char block[128 * 1024];
    for (std::size_t i; (i = next_name++) < names.size();) {
        HANDLE file = CreateFileW(names[i].c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (file == INVALID_HANDLE_VALUE) continue;
        DWORD got = 0;
        while (ReadFile(file, block, sizeof block, &got, nullptr) && got > 0) total += got;
        CloseHandle(file);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(L"*", &found);
    if (search == INVALID_HANDLE_VALUE) return 1;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            names.push_back(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
    std::vector<HANDLE> started;
    for (int i = 1; i < threads; ++i)
        started.push_back(CreateThread(nullptr, 0, read_files, nullptr, 0, nullptr));
    read_files(nullptr);
    for (HANDLE t : started) WaitForSingleObject(t, INFINITE);
    std::printf("%llu\n", total.load());
    return 0;
}
