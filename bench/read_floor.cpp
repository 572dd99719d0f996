// SPDX-License-Identifier: MIT
// read_floor.cpp - the least any one-folder search must do here: list the current folder and
// read every ordinary file once, in 128 KiB blocks into one buffer used again for every file
// (cat allocates and frees one per file).  Prints the number of bytes read.  For bench/run only.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

unsigned long long read_whole(int folder, const char* name, char* block, unsigned long size)
{
    const int file = openat(folder, name, O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    unsigned long long total = 0;
    for (ssize_t got; (got = read(file, block, size)) > 0;)
        total += static_cast<unsigned long long>(got);
    close(file);
    return total;
}

}  // namespace

int main()
{
    static char block[128 * 1024];
    DIR* folder = opendir(".");
    if (folder == nullptr) return 1;
    unsigned long long total = 0;
    while (const dirent* entry = readdir(folder)) {
        struct stat st;
        if (fstatat(dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        total += read_whole(dirfd(folder), entry->d_name, block, sizeof block);
    }
    closedir(folder);
    std::printf("%llu\n", total);
    return 0;
}
