// SPDX-License-Identifier: MIT
// harness.h - runs a built program in a fresh folder and captures what it did.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace run {

/// How long a test waits for a state that must come far sooner: past it, it never came.
inline constexpr std::chrono::seconds kStateGuard{60};

/// Looks at state between short pauses until it holds; false if it still does not after
/// guard.  Only the state decides: the pauses just spare the processor.
bool wait_until(const std::function<bool()>& state, std::chrono::seconds guard = kStateGuard);

struct File {
    std::string name;
    std::string bytes;
    mode_t mode = 0644;
    std::uintmax_t hole = 0;  // NUL bytes ahead of bytes, left as a hole: a big file costs nothing
};

/// Whether path names a DOS program (.COM), which only DOSBox runs.
inline bool dos_program(const std::string& path)
{
    return path.ends_with(".COM") || path.ends_with(".com");
}

/// Writes each file into dir with its mode.
void add_files(const std::filesystem::path& dir, const std::vector<File>& files);

enum class Stdout {
    File,
    DevFull,
    ClosedPipe,
    SlowNonBlockingPipe,  // a pipe in non-blocking mode whose reader starts once it is full
    Terminal,             // a pseudo-terminal in raw mode, so that bytes pass unchanged
    Pipe,                 // a pipe that the test reads when it wants to
};

struct Options {
    Stdout out = Stdout::File;
    bool no_words = false;           // start the program with an empty argument vector
    bool as_nobody = false;          // when run as root, drop to the unprivileged user first
    int timeout_s = 120;             // killed after this long
    bool remove_folder = false;      // the folder is removed after the program entered it
    bool one_cpu = false;            // the program may run on one CPU only
    std::vector<std::string> env{};  // NAME=value entries that replace those of the test
    long open_files = 0;             // RLIMIT_NOFILE, if not 0
    long address_space = 0;          // RLIMIT_AS in bytes, if not 0
    std::vector<int> blocked{};      // signals blocked when the program starts
    int pipe_size = 0;               // the capacity of a pipe to standard output, if not 0
};

struct Result {
    std::string out;  // standard output, byte for byte
    std::string err;  // standard error: the tool has none, so it must stay empty
    int status = -1;  // exit status, or -1 if the program did not exit by itself
    int signal = 0;   // the signal that ended it, if one did
    // Empty if the program ended by itself; else why the harness ended it or what it waited
    // for in vain, with what /proc showed of the program's threads then.
    std::string trouble;
};

/// A program started by Folder::start, still running or not.
class Running {
public:
    Running(pid_t pid, int out_fd, std::filesystem::path capture, int timeout_s);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    pid_t pid() const { return pid_; }
    /// Reads standard output (a pipe or a terminal) until it holds text, its end comes or
    /// guard has passed; returns all read so far.
    const std::string& read_until(const std::string& text,
                                  std::chrono::seconds guard = kStateGuard);
    /// True once the program has ended (it is then reaped).
    bool ended();
    /// True once a thread of the program holds a descriptor on a file whose name ends with
    /// name.
    bool holds_open(const std::string& name) const;
    /// The number of threads the program runs now.
    int threads() const;
    /// Whether the report waits for its reader and nothing else goes on: at one instant the
    /// main thread was asleep writing to standard output (or in the poll for room of a
    /// non-blocking one) and every other thread was asleep.  Nothing but a reader wakes it.
    /// A write to a pipe sleeps only once the pipe is full; what the pipe holds then is no
    /// measure, as each write fills pages of its own (behind zorpf's banner a full pipe of
    /// 65,536 bytes holds 61,754).
    bool report_waits() const;
    /// Whether the main thread is asleep in the poll for room of a non-blocking output.
    bool waits_for_room() const;
    /// Whether the program can never go on: at one instant every thread was asleep in a
    /// futex wait of the process's own without a time limit, which only another of its
    /// threads could end.
    bool deadlocked() const;
    /// What /proc shows of the program's threads, for a message.
    std::string threads_shown() const;
    /// The signals a thread has blocked, as /proc shows them (SigBlk, in hex): by default the
    /// main thread's.
    std::string blocked_signals(pid_t tid = 0) const;
    /// Reads the rest and waits for the end; ends the program if it deadlocked or outran its
    /// time limit, and then says so in Result::trouble.
    Result finish();

private:
    /// Reads what standard output holds, waiting up to wait_ms for more; false at its end.
    bool read_some(int wait_ms);
    /// Waits up to wait_ms for the program's end, which wakes the wait at once.
    void wait_for_end(int wait_ms) const;
    /// Ends the program, noting why and what its threads were doing.
    void end_it(const std::string& why);

    pid_t pid_;
    int out_fd_;  // the read end of a pipe or terminal, or -1 when output goes to a file
    int end_fd_;  // ready once the program has ended (a pidfd), or -1 where the system has none
    std::filesystem::path capture_;
    int timeout_s_;
    std::string read_;
    bool reaped_ = false;
    int wait_status_ = 0;
    std::string trouble_;
};

/// A fresh folder under the system's temp folder, removed with everything in it.
class Folder {
public:
    Folder();
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void add(const std::vector<File>& files) const;

    /// Runs program in this folder with args after its own name, stdin empty.
    Result run(const std::string& program, const std::vector<std::string>& args,
               const Options& options = {}) const;

    /// Starts it the same way and returns at once.
    std::unique_ptr<Running> start(const std::string& program, const std::vector<std::string>& args,
                                   const Options& options = {}) const;

private:
    std::filesystem::path path_;
};

/// Content, size, mode and modification time of every entry below dir, as one text.
std::string snapshot(const std::filesystem::path& dir);

/// bytes with CR, LF, NUL and bytes outside printable ASCII shown as escapes.
std::string visible(const std::string& bytes);

}  // namespace run
