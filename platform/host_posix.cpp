// SPDX-License-Identifier: MIT
// host_posix.cpp - the host services on Linux and other POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "host.h"

#if defined(__SANITIZE_THREAD__)
#define ZORPF_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZORPF_UNDER_TSAN 1
#endif
#endif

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
    return {static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            ns(st.st_mtim),
            ns(st.st_ctim),
            (st.st_mode & S_IWUSR) == 0};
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

namespace {
thread_local bool lacked_resources = false;
}  // namespace

bool open_lacked_resources() { return lacked_resources; }

Handle open_listed(const std::string& host_name, bool for_writing, FileIdentity* identity)
{
    // Read-only and never blocking; then checked to be an ordinary file that DOS would open in
    // this mode.  Read-only on DOS is the owner's missing write bit here, for root as well.
    const int fd = ::open(host_name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    lacked_resources = fd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM);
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

bool identify_open(Handle file, FileIdentity* identity)
{
    struct stat st {};
    if (fstat(fd_of(file), &st) != 0) return false;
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

bool seek(Handle file, std::uint64_t offset)
{
    return lseek(fd_of(file), static_cast<off_t>(offset), SEEK_SET) >= 0;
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

namespace {

// A reader that went away must show as a failed write, not kill the process.
void ignore_broken_pipes()
{
    static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignored;
}

// The signals that end a run with the report formed so far.
sigset_t termination_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    return set;
}

}  // namespace

bool write_all(Handle out, const char* data, std::size_t n)
{
    ignore_broken_pipes();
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
    ignore_broken_pipes();  // now, not first in a handler
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction act {};
        act.sa_handler = handler;
        // A second signal waits until the handler is done with the first; a write it
        // interrupts goes on where it was.
        act.sa_mask = termination_signals();
        act.sa_flags = SA_RESTART;
        sigaction(sig, &act, nullptr);
    }
}

void end_as_signalled(int sig)
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    std::raise(sig);
    // Inside its own handler the signal is held: it ends the process once let through.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + sig);  // not reached
}

void wait_to_be_ended()
{
    for (;;) pause();
}

void end_process(int status) { std::_Exit(status); }

namespace {

// A number of CPUs from a quota and its period, rounded up; 0 for none.
unsigned cpus_of(long long quota, long long period)
{
    if (quota <= 0 || period <= 0) return 0;
    return static_cast<unsigned>((quota + period - 1) / period);
}

// The CPU quota of the process's control group, as a number of CPUs; 0 when there is none.
// cgroup v2 keeps quota and period in "cpu.max" ("max" for none); cgroup v1 in
// "cpu.cfs_quota_us" (-1 for none) and "cpu.cfs_period_us" of the cpu controller.
unsigned cpu_quota()
{
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            std::ifstream max("/sys/fs/cgroup" + path + "/cpu.max");
            std::string quota;
            long long period = 0;
            if (!(max >> quota >> period) || quota == "max") return 0;
            return cpus_of(std::stoll(quota), period);
        }
        if (("," + controllers + ",").find(",cpu,") == std::string::npos) continue;
        for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
            std::ifstream q(mount + path + "/cpu.cfs_quota_us");
            std::ifstream p(mount + path + "/cpu.cfs_period_us");
            long long quota = 0;
            long long period = 0;
            if (q >> quota && p >> period) return cpus_of(quota, period);
        }
        return 0;
    }
    return 0;
}

struct ThreadStart {
    void (*run)(void*);
    void* arg;
};

void* thread_main(void* start)
{
    const ThreadStart s = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
#if defined(__linux__) && !defined(ZORPF_UNDER_TSAN)
    // A descriptor table of its own: opening and closing files on many threads at once
    // contends for the lock of a shared one (20,000 files of 4 KiB, 8 threads: a fifth of
    // their time), and the tool's own table loses nothing to them.  Where the system refuses,
    // the thread shares the process's table.  (ThreadSanitizer knows a descriptor by its
    // number alone, and takes the same number in two tables for one file.)
    (void)unshare(CLONE_FILES);
#endif
    s.run(s.arg);
    return nullptr;
}

// A worker needs little stack: its buffers are on the heap.  Under a limit on address space
// twelve default stacks (8 MiB each) would not fit beside the tool.
constexpr std::size_t kThreadStack = 1024 * 1024;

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

std::size_t spare_handles(Handle in_use)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    const auto used = static_cast<rlim_t>(in_use) + 1;
    return limit.rlim_cur > used ? static_cast<std::size_t>(limit.rlim_cur - used) : 0;
}

bool start_thread(void (*run)(void*), void* arg, Thread* thread)
{
    auto* start = new (std::nothrow) ThreadStart{run, arg};
    if (start == nullptr) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete start;
        return false;
    }
    pthread_attr_setstacksize(&attr, kThreadStack);
    // Born with the termination signals held; the caller's mask is put back as it was.
    const sigset_t hold = termination_signals();
    sigset_t caller;
    pthread_sigmask(SIG_BLOCK, &hold, &caller);
    pthread_t id{};
    const bool started = pthread_create(&id, &attr, thread_main, start) == 0;
    pthread_sigmask(SIG_SETMASK, &caller, nullptr);
    pthread_attr_destroy(&attr);
    if (!started) {
        delete start;
        return false;
    }
    *thread = static_cast<Thread>(id);
    return true;
}

void join_thread(Thread thread) { pthread_join(static_cast<pthread_t>(thread), nullptr); }

}  // namespace dos::host
