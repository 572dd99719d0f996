// SPDX-License-Identifier: MIT
// host.h - what the DOS services need of the system beneath them.  One implementation per
// system, chosen by the build: host_posix.cpp and host_win32.cpp.  Everything above this
// line (DOS names, the folder view, text files, the console rules) is the same on every host.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dos::host {

/// A file descriptor, or a Windows handle.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// ---- the current folder

/// The names of the ordinary files of the current folder, as bytes (UTF-8 on Windows), in the
/// folder's own order.  Left out: names that begin with a dot, directories, devices, FIFOs,
/// sockets, links that lead to no ordinary file, and on Windows hidden and system files.
/// Nothing if the folder cannot be listed.
std::optional<std::vector<std::string>> list_current_folder();

/// Whether the current folder can be listed now, without listing it.
bool current_folder_listable();

// ---- files, only ever read

/// What tells an open file from every other and from itself before a change: its volume and
/// number, its size and the times of its last change; and whether DOS would take it for
/// read-only.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;
    std::uint64_t changed = 0;
    bool read_only = false;
    bool operator==(const FileIdentity&) const = default;
    bool same_file(const FileIdentity& o) const { return volume == o.volume && file == o.file; }
};

/// Opens the listed file host_name for reading; with for_writing it must also be one that
/// DOS would open for writing (not read-only).  Never blocks, never creates, never writes.
/// kNoHandle if it is not an ordinary file or cannot be opened so.  With identity, also tells
/// which file it opened (from what the checks read anyway).
Handle open_listed(const std::string& host_name, bool for_writing,
                   FileIdentity* identity = nullptr);

/// Whether the last open_listed of the calling thread failed for want of descriptors or
/// memory, which another thread may hold, rather than for what the file is.
bool open_lacked_resources();

/// Which file host_name is now, with the checks open_listed makes, without opening it where
/// the host allows: a file whose identity has not changed since this process opened it can be
/// opened again.  False where open_listed would give kNoHandle for what it checks.
bool identify_listed(const std::string& host_name, bool for_writing, FileIdentity* identity);

/// Which file an open handle reads now, by what the handle itself tells: a file renamed over
/// or removed is still the one the handle holds.  False if the host cannot tell.
bool identify_open(Handle file, FileIdentity* identity);

/// Opens a file that the listing leaves out by its clean 8.3 name, where the host has such
/// files (hidden and system files on Windows, which DOS opened by name); kNoHandle otherwise.
Handle open_unlisted(const std::string& dos_name, bool for_writing);

/// Up to n bytes into dst; the count, 0 at the end, -1 on a read error.
long read(Handle file, char* dst, std::size_t n);

/// Moves the read position to offset bytes from the start; false if it cannot.
bool seek(Handle file, std::uint64_t offset);

void close(Handle file);

/// The file calls above that the read-ahead and the piece source make, as one object set for
/// a ReadAhead and the PieceSources that read with it, so that a simulation can put files of
/// its own beneath them.  system_files() forwards to the calls above, and is what the
/// programs use; a call through it costs what a virtual call costs, next to a read of a block.
class Files {
public:
    virtual ~Files() = default;
    virtual Handle open_listed(const std::string& host_name, bool for_writing,
                               FileIdentity* identity) = 0;
    virtual bool open_lacked_resources() = 0;
    virtual bool identify_listed(const std::string& host_name, bool for_writing,
                                 FileIdentity* identity) = 0;
    virtual bool identify_open(Handle file, FileIdentity* identity) = 0;
    virtual long read(Handle file, char* dst, std::size_t n) = 0;
    virtual bool seek(Handle file, std::uint64_t offset) = 0;
    virtual void close(Handle file) = 0;
    virtual std::size_t spare_handles(Handle in_use) = 0;
};
Files& system_files();

/// Where a simulation makes the allocations of the read-ahead and the piece source fail, set
/// for a ReadAhead beside its Files.  The programs set none, and allocate as ever: each
/// allocation costs one test of a pointer more.  Called before an allocation, by the thread
/// that makes it.
class Allocations {
public:
    virtual ~Allocations() = default;
    /// On a worker's thread: throws std::bad_alloc where the allocation is to fail.
    virtual void on_a_workers_thread() = 0;
    /// On the tool's thread, where the program's new handler has the workers give back what
    /// they hold (ReadAhead::stop) before the allocation is tried again: where it is to fail,
    /// that first, then std::bad_alloc where it is to fail again.
    virtual void on_the_tools_thread() = 0;
};

// ---- standard output and the end of the process

Handle standard_output();
bool is_terminal(Handle out);
/// Whether the user's locale shows UTF-8 on a terminal.
bool terminal_shows_utf8();

/// Writes all n bytes: short writes go on, a full non-blocking pipe is waited on.  False on a
/// real write error.  Safe to call from a signal handler on POSIX.
bool write_all(Handle out, const char* data, std::size_t n);

/// Has handler(sig) run when SIGINT, SIGTERM or SIGHUP would end the process (those not
/// ignored), or on Windows Ctrl-C, Ctrl-Break or the closing of the console; sig is never 0.
/// On POSIX it interrupts the calling thread, with the three signals held until it is done;
/// on Windows it runs on a thread of its own beside the calling thread.  It may only use
/// atomics that take no lock, write_all and end_as_signalled.  Either it ends the process with
/// end_as_signalled(sig), or it returns and leaves the end to another thread: on POSIX the
/// interrupted thread goes on, on Windows the handler's thread waits to be ended.  For one
/// handler, set once.
void on_termination_signals(void (*handler)(int));

/// Ends the process as what handler(sig) was called for would have ended it: on POSIX by the
/// signal's default action, on Windows with STATUS_CONTROL_C_EXIT.
[[noreturn]] void end_as_signalled(int sig);

/// Waits for another thread to end the process.
[[noreturn]] void wait_to_be_ended();

[[noreturn]] void end_process(int status);

// ---- threads and what they may use

/// The CPUs this process may run on: its affinity mask and, where the host has one, its CPU
/// quota (cgroup v2 or v1 on Linux).  At least 1.  Asks the system each time.
unsigned usable_cpus();

/// How many more files this process may hold open beside those it holds now, of which
/// `in_use` is the highest; a large number where the host sets no such limit.
std::size_t spare_handles(Handle in_use);

/// A lock held for a few loads and stores, and a condition to sleep on under it, for the
/// threads of start_thread.  On POSIX they are the C++ library's.  On Windows they are the
/// system's slim lock and condition variable, which sleep and wake within the process: the
/// C++ library of the MinGW build sleeps on a kernel event, a call into the system for every
/// wait and every wake, which made the read-ahead slower than no read-ahead at all.
#if defined(_WIN32)
class CondVar;
class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock();
    void unlock();
    bool try_lock();

private:
    friend class CondVar;
    void* state_ = nullptr;  // an SRWLOCK, which starts as all zero bits
};
class CondVar {
public:
    CondVar() = default;
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;
    void wait(std::unique_lock<Mutex>& lock);
    void notify_one();
    void notify_all();

private:
    void* state_ = nullptr;  // a CONDITION_VARIABLE, which starts as all zero bits
};
#else
using Mutex = std::mutex;
using CondVar = std::condition_variable;
#endif

/// A thread started by start_thread.
using Thread = std::uintptr_t;

/// Starts run(arg) on a new thread with a small stack, with SIGINT, SIGTERM and SIGHUP held
/// off it so that they always reach the thread that writes the report; the caller's own signal
/// mask stays exactly as it was.  On Linux the thread has a descriptor table of its own, which
/// starts as a copy of the process's: what it opens and closes is its own.  False if no thread
/// could start.
bool start_thread(void (*run)(void*), void* arg, Thread* thread);

/// Waits for the thread to end.
void join_thread(Thread thread);

}  // namespace dos::host
