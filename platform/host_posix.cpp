// SPDX-License-Identifier: MIT
// host_posix.cpp - the host services on Linux and other POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "host.h"

namespace dos::host {
namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// An ordinary file: a regular file, or a link that resolves to one.  Most file systems tell
// regular files by d_type, which saves a stat per entry.
bool is_ordinary_file(DIR* dir, const dirent& entry)
{
    if (entry.d_type == DT_REG) return true;
    if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
    struct stat st {};
    return fstatat(dirfd(dir), entry.d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

int fd_of(Handle h) { return static_cast<int>(h); }

// Waits until fd takes more bytes; false if it never will.
bool wait_for_room(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, -1);
        if (ready > 0) return true;  // writable, or an error that the next write reports
        if (ready < 0 && errno != EINTR) return false;
    }
}

FileIdentity identity_of(const struct stat& st)
{
    const auto ns = [](const timespec& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u +
               static_cast<std::uint64_t>(t.tv_nsec);
    };
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace

std::optional<std::vector<std::string>> list_current_folder()
{
    std::vector<std::string> names;
    const std::unique_ptr<DIR, DirCloser> dir(opendir("."));
    if (dir == nullptr) return std::nullopt;
    for (;;) {
        errno = 0;  // readdir tells its end from an error only by errno
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        if (is_ordinary_file(dir.get(), *entry)) names.emplace_back(entry->d_name);
    }
    if (errno != 0) return std::nullopt;
    // A removed directory reads as empty (the C library takes its ENOENT for the end); it is
    // known by having no link left.
    struct stat st {};
    if (fstat(dirfd(dir.get()), &st) != 0 || st.st_nlink == 0) return std::nullopt;
    return names;
}

bool current_folder_listable()
{
    const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool listable = fstat(fd, &st) == 0 && st.st_nlink > 0;  // not removed
    ::close(fd);
    return listable;
}

Handle open_listed(const std::string& host_name, bool for_writing, FileIdentity* identity)
{
    // Read-only and never blocking; then checked to be an ordinary file that DOS would open in
    // this mode.  Read-only on DOS is the owner's missing write bit here, for root as well.
    const int fd = ::open(host_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return kNoHandle;
    struct stat st {};
    const bool ok =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!for_writing || (st.st_mode & S_IWUSR) != 0);
    if (!ok) {
        ::close(fd);
        return kNoHandle;
    }
    // Only a file longer than the kernel's first read-ahead gains from a wider one.
    constexpr off_t kWiderReadAheadFrom = 128 * 1024;
    if (st.st_size > kWiderReadAheadFrom) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (identity != nullptr) *identity = identity_of(st);
    return fd;
}

bool identify_listed(const std::string& host_name, bool for_writing, FileIdentity* identity)
{
    // A change of owner or mode changes ctime, so the same identity is the same right to read.
    struct stat st {};
    if (fstatat(AT_FDCWD, host_name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode) ||
        (for_writing && (st.st_mode & S_IWUSR) == 0))
        return false;
    *identity = identity_of(st);
    return true;
}

Handle open_unlisted(const std::string& /*dos_name*/, bool /*for_writing*/)
{
    return kNoHandle;  // every ordinary file with a DOS name is listed
}

long read(Handle file, char* dst, std::size_t n)
{
    for (;;) {
        const ssize_t got = ::read(fd_of(file), dst, n);
        if (got >= 0 || errno != EINTR) return static_cast<long>(got);
    }
}

void close(Handle file) { ::close(fd_of(file)); }

Handle standard_output() { return STDOUT_FILENO; }

bool is_terminal(Handle out) { return ::isatty(fd_of(out)) == 1; }

bool terminal_shows_utf8()
{
    // Only asked, then put back: the rest of the run stays in the C locale.
    if (std::setlocale(LC_CTYPE, "") == nullptr) return false;
    const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    std::setlocale(LC_CTYPE, "C");
    return utf8;
}

bool write_all(Handle out, const char* data, std::size_t n)
{
    // A reader that went away must show as a failed write, not kill the process.
    static const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)sigpipe_ignored;
    const int fd = fd_of(out);
    while (n > 0) {
        const ssize_t done = ::write(fd, data, n);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for_room(fd)) return false;
            continue;
        }
        if (done <= 0) return false;
        data += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

void on_termination_signals(void (*handler)(int))
{
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction act {};
        act.sa_handler = handler;
        sigemptyset(&act.sa_mask);
        // Reset to the default on entry and not blocked in the handler, so that raising the
        // signal again there ends the process as the signal would have.
        act.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
        sigaction(sig, &act, nullptr);
    }
}

void end_process(int status) { std::_Exit(status); }

namespace {

// The CPU quota of the process's control group (cgroup v2 "cpu.max": quota and period), as
// a number of CPUs rounded up; 0 when there is none.
unsigned cpu_quota()
{
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        if (line.rfind("0::", 0) != 0) continue;
        std::ifstream max("/sys/fs/cgroup" + line.substr(3) + "/cpu.max");
        std::string quota;
        unsigned long period = 0;
        if (!(max >> quota >> period) || quota == "max" || period == 0) return 0;
        const unsigned long q = std::stoul(quota);
        return static_cast<unsigned>((q + period - 1) / period);
    }
    return 0;
}

}  // namespace

unsigned usable_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned cpus = 1;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
    try {
        if (const unsigned quota = cpu_quota(); quota > 0 && quota < cpus) cpus = quota;
    } catch (...) {
        // an unreadable quota is no quota
    }
    return cpus < 1 ? 1 : cpus;
}

void hold_termination_signals(bool hold)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

}  // namespace dos::host
