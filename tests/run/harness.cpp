// SPDX-License-Identifier: MIT
// harness.cpp - fork, exec, wait with a time limit; output captured in files outside the
// folder under test, so the program never sees them.
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "proc_view.h"

namespace run {
namespace fs = std::filesystem;

namespace {

fs::path make_temp_dir()
{
    std::string templ = (fs::temp_directory_path() / "zorpf-run-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return templ;
}

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The environment of the test, with each NAME=value of overrides in place of NAME.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) {
            return o.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& words)
{
    std::vector<char*> p;
    for (auto& w : words) p.push_back(w.data());
    p.push_back(nullptr);
    return p;
}

// The slave side of a new pseudo-terminal, raw, as the controlling terminal of the caller.
int open_terminal_slave(int master)
{
    const char* name = ptsname(master);
    if (name == nullptr || setsid() < 0) return -1;
    const int slave = open(name, O_RDWR);
    termios t{};
    if (slave < 0 || tcgetattr(slave, &t) != 0) return -1;
    cfmakeraw(&t);
    return tcsetattr(slave, TCSANOW, &t) == 0 ? slave : -1;
}

// How long a wait for a state pauses between two looks.  The states waited for are the
// program's, seen only through /proc, which tells nobody when they change; the guard of each
// wait only bounds it, and no pause decides what a test finds.
constexpr auto kPause = std::chrono::milliseconds(2);

}  // namespace

bool wait_until(const std::function<bool()>& state, std::chrono::seconds guard)
{
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!state()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(kPause);
    }
    return true;
}

Folder::Folder() : path_(make_temp_dir()) {}

Folder::~Folder()
{
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(path_, ignored))
        if (!entry.is_symlink())
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

void add_files(const fs::path& dir, const std::vector<File>& files)
{
    for (const File& file : files) {
        const fs::path p = dir / file.name;
        if (file.hole == 0) {
            std::ofstream(p, std::ios::binary) << file.bytes;
        } else {
            std::ofstream(p, std::ios::binary).close();
            fs::resize_file(p, file.hole);
            std::ofstream(p, std::ios::binary | std::ios::app) << file.bytes;
        }
        chmod(p.c_str(), file.mode);
    }
}

void Folder::add(const std::vector<File>& files) const { add_files(path_, files); }

Result Folder::run(const std::string& program, const std::vector<std::string>& args,
                   const Options& options) const
{
    auto running = start(program, args, options);
    // Its reader starts once the pipe is full, or once the run is over if it never fills.
    const bool full = options.out != Stdout::SlowNonBlockingPipe ||
                      wait_until([&] { return running->ended() || running->waits_for_room(); });
    const std::string shown = full ? "" : running->threads_shown();
    Result result = running->finish();
    if (!full) result.trouble = "the pipe never filled and the run did not end: " + shown;
    return result;
}

std::unique_ptr<Running> Folder::start(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const Options& options) const
{
    // A DOS program runs only inside DOSBox, in the one batch of the tables (dos_batch.cpp).
    if (dos_program(program))
        throw std::runtime_error("a DOS program runs only in the DOSBox batch of the tables");
    const Stdout out = options.out;
    const fs::path capture = make_temp_dir();
    const fs::path out_file = capture / "out";
    const fs::path err_file = capture / "err";
    int read_end = -1;
    int write_end = -1;
    if (out == Stdout::ClosedPipe || out == Stdout::SlowNonBlockingPipe || out == Stdout::Pipe) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        read_end = fds[0];
        write_end = fds[1];
        if (options.pipe_size > 0 && fcntl(write_end, F_SETPIPE_SZ, options.pipe_size) < 0)
            throw std::runtime_error("F_SETPIPE_SZ failed");
        if (out == Stdout::ClosedPipe) {
            close(read_end);
            read_end = -1;
        } else if (out == Stdout::SlowNonBlockingPipe) {
            fcntl(write_end, F_SETFL, O_NONBLOCK);  // the program's side of it
        }
    } else if (out == Stdout::Terminal) {
        read_end = posix_openpt(O_RDWR | O_NOCTTY);
        if (read_end < 0 || grantpt(read_end) != 0 || unlockpt(read_end) != 0)
            throw std::runtime_error("no pseudo-terminal");
    }

    // The unprivileged user may not reach the build tree: it runs a copy from the capture
    // folder, which everybody may enter.
    std::string path = program;
    if (options.as_nobody) {
        fs::permissions(capture,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        path = (capture / fs::path(program).filename()).string();
        fs::copy_file(program, path);
    }
    // The Windows programs start through their launcher, which takes the program first.
    std::vector<std::string> words = {path};
    const char* launcher = std::getenv("ZORPF_LAUNCHER");
    if (launcher != nullptr && *launcher != '\0') words.insert(words.begin(), launcher);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers_to(words);
    if (options.no_words) argv = {nullptr};
    std::vector<std::string> env = environment_with(options.env);
    std::vector<char*> envp = pointers_to(env);

    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int o = out == Stdout::File       ? open(out_file.c_str(), O_WRONLY | O_CREAT, 0600)
                      : out == Stdout::DevFull  ? open("/dev/full", O_WRONLY)
                      : out == Stdout::Terminal ? open_terminal_slave(read_end)
                                                : write_end;
        const int e = open(err_file.c_str(), O_WRONLY | O_CREAT, 0600);
        if (in < 0 || o < 0 || e < 0 || chdir(path_.c_str()) != 0) _exit(127);
        if (options.remove_folder && rmdir(path_.c_str()) != 0) _exit(127);
        if (options.one_cpu) {
            cpu_set_t allowed;
            cpu_set_t first;
            CPU_ZERO(&first);
            if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) _exit(127);
            for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                if (CPU_ISSET(cpu, &allowed)) {
                    CPU_SET(cpu, &first);
                    break;
                }
            if (sched_setaffinity(0, sizeof first, &first) != 0) _exit(127);
        }
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // Only the three standard descriptors, as a shell hands them over.
        close_range(3, ~0U, 0);
        for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int sig : options.blocked) sigaddset(&blocked, sig);
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        const auto limit = [](int resource, long value) {
            const rlimit r{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
            return value == 0 || setrlimit(resource, &r) == 0;
        };
        if (!limit(RLIMIT_NOFILE, options.open_files) || !limit(RLIMIT_AS, options.address_space))
            _exit(127);
        if (options.as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        execve(words.front().c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (write_end >= 0) close(write_end);
    return std::make_unique<Running>(pid, read_end, capture, options.timeout_s);
}

// A descriptor that polls ready once the child has ended, or -1.
static int end_of(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

Running::Running(pid_t pid, int out_fd, fs::path capture, int timeout_s)
    : pid_(pid),
      out_fd_(out_fd),
      end_fd_(end_of(pid)),
      capture_(std::move(capture)),
      timeout_s_(timeout_s)
{
}

Running::~Running()
{
    if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &wait_status_, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (end_fd_ >= 0) close(end_fd_);
    std::error_code ignored;
    fs::remove_all(capture_, ignored);
}

const std::string& Running::read_until(const std::string& text, std::chrono::seconds guard)
{
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (read_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           read_some(10)) {
    }
    return read_;
}

bool Running::read_some(int wait_ms)
{
    if (out_fd_ < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return true;  // nothing yet
    char buf[65536];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return false;  // the end, or EIO once a terminal's last writer has gone
    read_.append(buf, static_cast<std::size_t>(n));
    return true;
}

void Running::wait_for_end(int wait_ms) const
{
    pollfd p{end_fd_, POLLIN, 0};
    poll(&p, end_fd_ >= 0 ? 1 : 0, wait_ms);
}

bool Running::ended()
{
    if (!reaped_ && waitpid(pid_, &wait_status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
}

// Whether the descriptor table of /proc's task folder holds a file whose name ends with name.
static bool task_holds_open(const fs::path& task, const std::string& name)
{
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(task / "fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.ends_with(name)) return true;
    }
    return false;
}

bool Running::holds_open(const std::string& name) const
{
    // Each thread may have a descriptor table of its own.
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec))
        if (task_holds_open(task.path(), name)) return true;
    return false;
}

int Running::threads() const
{
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return 0;
}

bool Running::report_waits() const
{
    return proc::all_at_once(pid_, [](const proc::ThreadLook& thread, bool main) {
        return !main || proc::in_stdout_write(thread) || proc::in_poll(thread);
    });
}

bool Running::waits_for_room() const
{
    for (const proc::ThreadLook& thread : proc::look(pid_))
        if (thread.tid == pid_) return thread.state == 'S' && proc::in_poll(thread);
    return false;
}

bool Running::deadlocked() const
{
    return proc::all_at_once(pid_, [this](const proc::ThreadLook& thread, bool) {
        return proc::in_endless_futex_wait(pid_, thread);
    });
}

std::string Running::threads_shown() const { return proc::shown(proc::look(pid_)); }

std::string Running::blocked_signals(pid_t tid) const
{
    const std::string task = std::to_string(tid != 0 ? tid : pid_);
    std::ifstream status("/proc/" + std::to_string(pid_) + "/task/" + task + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 7));
    return "";
}

void Running::end_it(const std::string& why)
{
    trouble_ = why + ": " + threads_shown();
    kill(pid_, SIGKILL);
    waitpid(pid_, &wait_status_, 0);
    reaped_ = true;
}

Result Running::finish()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s_);
    while (!ended()) {
        if (!read_some(2)) wait_for_end(2);  // output to a file, or its end
        if (deadlocked()) {
            end_it("deadlocked: every thread asleep, waiting for another");
        } else if (std::chrono::steady_clock::now() > deadline) {
            end_it("hung: still running after " + std::to_string(timeout_s_) + " s");
        }
    }
    // What is left, up to its end: with the program gone, the end comes at once.
    const auto left_until = std::chrono::steady_clock::now() + kStateGuard;
    while (read_some(10)) {
        if (std::chrono::steady_clock::now() > left_until) {
            trouble_ += (trouble_.empty() ? "" : "; ") + std::string("the output never ended");
            break;
        }
    }
    Result result;
    result.out = out_fd_ >= 0 ? read_ : slurp(capture_ / "out");
    result.err = slurp(capture_ / "err");
    result.status = WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1;
    result.signal = WIFSIGNALED(wait_status_) ? WTERMSIG(wait_status_) : 0;
    result.trouble = trouble_;
    return result;
}

std::string snapshot(const fs::path& dir)
{
    std::ostringstream s;
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        struct stat st {};
        lstat(p.c_str(), &st);
        s << p.filename().string() << ' ' << st.st_mode << ' ' << st.st_size << ' '
          << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec;
        if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) s << ' ' << visible(slurp(p));
        s << '\n';
    }
    return s.str();
}

std::string visible(const std::string& bytes)
{
    std::string out;
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace run
