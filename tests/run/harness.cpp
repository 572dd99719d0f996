// harness.cpp - fork, exec, wait with a time limit; output captured in files outside the
// folder under test, so the program never sees them.
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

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

int wait_with_limit(pid_t pid, int timeout_s)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

Folder::Folder() : path_(make_temp_dir()) {}

Folder::~Folder()
{
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(path_, ignored))
        if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

void Folder::add(const std::vector<File>& files) const
{
    for (const File& file : files) {
        const fs::path p = path_ / file.name;
        std::ofstream(p, std::ios::binary) << file.bytes;
        chmod(p.c_str(), file.mode);
    }
}

Result Folder::run(const std::string& program, const std::vector<std::string>& args,
                   const Options& options) const
{
    const Stdout out = options.out;
    const fs::path capture = make_temp_dir();
    const fs::path out_file = capture / "out";
    const fs::path err_file = capture / "err";
    int pipe_fds[2] = {-1, -1};
    if (out == Stdout::ClosedPipe && pipe(pipe_fds) == 0) close(pipe_fds[0]);

    // The unprivileged user may not reach the build tree: it runs a copy from the capture
    // folder, which everybody may enter.
    std::string path = program;
    if (options.as_nobody) {
        fs::permissions(capture, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        path = (capture / fs::path(program).filename()).string();
        fs::copy_file(program, path);
    }
    std::vector<std::string> words = {path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    if (!options.no_words)
        for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int o = out == Stdout::File      ? open(out_file.c_str(), O_WRONLY | O_CREAT, 0600)
                      : out == Stdout::DevFull ? open("/dev/full", O_WRONLY)
                                               : pipe_fds[1];
        const int e = open(err_file.c_str(), O_WRONLY | O_CREAT, 0600);
        if (in < 0 || o < 0 || e < 0 || chdir(path_.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        signal(SIGPIPE, SIG_DFL);
        if (options.as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        execve(path.c_str(), argv.data(), environ);
        _exit(127);
    }
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    Result result;
    result.status = wait_with_limit(pid, options.timeout_s);
    result.out = slurp(out_file);
    result.err = slurp(err_file);
    std::error_code ignored;
    fs::remove_all(capture, ignored);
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
