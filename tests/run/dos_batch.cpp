// SPDX-License-Identifier: MIT
// dos_batch.cpp - the table rows against the DOS programs: every row a DOS volume can hold gets
// a folder of its own on drive C:, one batch file on drive D: runs the program in each with its
// output redirected to D: (zorpf lists every file of its folder) and tells its exit status by
// IF ERRORLEVEL, and one DOSBox start runs them all.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "cases.h"

namespace run {
namespace fs = std::filesystem;

namespace {

// A hung program keeps DOSBox from its exit: past this the run is ended, and every row it did
// not finish fails.
constexpr std::chrono::seconds kDosboxGuard{600};

// The longest command tail DOS hands a program: 127 bytes up to and with the CR, the blank after
// the program's name included.
constexpr std::size_t kTailMax = 126;

// Unprivileged, for DOSBox to meet read-only files as read-only: run as root, it opens a host
// file without write permission for writing anyway.
constexpr uid_t kNobody = 65534;

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string upper(const std::string& s)
{
    std::string u;
    for (const char c : s) u += upper(c);
    return u;
}

bool legal_83_char(char c)
{
    const char u = upper(c);
    return (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
           std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

// A name that is its own DOS name: 1 to 8 characters, a dot and 1 to 3 more, of those DOS
// allows (ASCII only: a host name's other bytes depend on its encoding).
bool clean_83(const std::string& name)
{
    const std::size_t dot = name.find('.');
    const std::string base = name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    const auto legal = [](const std::string& part, std::size_t most) {
        if (part.empty() || part.size() > most) return false;
        for (const char c : part)
            if (!legal_83_char(c)) return false;
        return true;
    };
    return legal(base, 8) && (dot == std::string::npos || legal(ext, 3));
}

bool device_name(const std::string& name)
{
    static const std::set<std::string> devices = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",
                                                  "COM3", "COM4", "LPT1", "LPT2", "LPT3", "CLOCK$"};
    return devices.contains(upper(name.substr(0, name.find('.'))));
}

// The command tail that carries args: a word with blanks, or an empty one, in double quotes.
std::string command_tail(const std::vector<std::string>& args)
{
    std::string tail;
    for (const std::string& arg : args) {
        const bool quoted = arg.empty() || arg.find(' ') != std::string::npos;
        tail += " " + (quoted ? "\"" + arg + "\"" : arg);
    }
    return tail;
}

// Why a DOS volume (or a DOS command line in a batch file) cannot hold the row; empty if it can.
std::string cannot_hold(const Case& c)
{
    if (c.linux_only != nullptr) return std::string("only on Linux: ") + c.linux_only;
    std::set<std::string> names;
    for (const File& file : c.files) {
        if (file.name.starts_with("."))
            return "a name that begins with a dot (" + file.name + "), which DOS has not";
        if (!clean_83(file.name))
            return "a name that is no 8.3 name (" + file.name +
                   "): DOSBox gives aliases of its own";
        if (device_name(file.name)) return "a file named like a DOS device (" + file.name + ")";
        if (!names.insert(upper(file.name)).second)
            return "two names that differ only in case (" + file.name + ")";
    }
    for (const std::string& arg : c.args)
        for (const char ch : arg) {
            const auto b = static_cast<unsigned char>(ch);
            // Redirection, pipes, quotes within a word and the batch file's % signs.
            if (b < 0x20 || b >= 0x7f || std::string_view("<>|\"%").find(ch) != std::string::npos)
                return "an argument that a DOS command line cannot carry";
        }
    const std::size_t tail = command_tail(c.args).size();
    if (tail > kTailMax)
        return "a command line of " + std::to_string(tail) + " characters, DOS carries " +
               std::to_string(kTailMax);
    return "";
}

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void own_for_nobody(const fs::path& dir)
{
    if (lchown(dir.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown failed");
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (lchown(entry.path().c_str(), kNobody, kNobody) != 0)
            throw std::runtime_error("chown failed");
}

struct DosboxEnd {
    std::string trouble;  // empty if DOSBox ended by itself, with status 0
    std::string log;      // what DOSBox printed
};

// Runs DOSBox with conf in work (whose home/ it may write), unprivileged when run as root.
DosboxEnd run_dosbox(const fs::path& work, const fs::path& conf)
{
    const std::string dosbox = kLauncher.empty() ? "dosbox" : kLauncher;
    const fs::path log = work / "dosbox.log";
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string home = (work / "home").string();
        FILE* out = std::fopen(log.c_str(), "w");
        if (out == nullptr || chdir(work.c_str()) != 0) _exit(127);
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
        setenv("HOME", home.c_str(), 1);
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(126);
        // The guard is timeout(1)'s, so that this waits for DOSBox's end and nothing else.
        const std::string guard = std::to_string(kDosboxGuard.count());
        execlp("timeout", "timeout", "-k", "10", guard.c_str(), dosbox.c_str(), "-conf",
               conf.c_str(), "-noconsole", nullptr);
        _exit(127);
    }
    int status = 0;
    DosboxEnd end;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 124 || code == 137) {
        end.trouble =
            "DOSBox still ran after " + std::to_string(kDosboxGuard.count()) + " s and was ended";
    } else if (code != 0) {
        end.trouble = "DOSBox ended with wait status " + std::to_string(status);
    }
    end.log = slurp(log);
    return end;
}

struct Planned {
    const Case* row;
    std::string id;  // C001...: the row's folder on C:, its output and status files on D:
    std::string before;
};

// One batch step: the program run in the row's folder, then its status told by IF ERRORLEVEL
// straight after it (255, 100 or anything else) and written down.
std::string batch_step(const Planned& p)
{
    const std::string& id = p.id;
    const std::string n = id.substr(1);
    const std::string program = p.row->program == kZorpf ? "ZORPF.COM" : "MUNDAVEL.COM";
    std::string s;
    for (const std::string& line :
         {"CD \\" + id, ">D:\\" + id + ".OUT D:\\" + program + command_tail(p.row->args),
          "IF ERRORLEVEL 255 GOTO A" + n, "IF ERRORLEVEL 101 GOTO O" + n,
          "IF ERRORLEVEL 100 GOTO H" + n, ":O" + n, "ECHO OTHER>D:\\" + id + ".ST", "GOTO N" + n,
          ":A" + n, "ECHO 255>D:\\" + id + ".ST", "GOTO N" + n, ":H" + n,
          "ECHO 100>D:\\" + id + ".ST", ":N" + n})
        s += line + "\r\n";
    return s;
}

using Batch = std::map<std::string, DosRun>;

Batch run_batch()
{
    Batch batch;
    Folder work;
    const fs::path cases = work.path() / "cases";  // C:
    const fs::path dos = work.path() / "dos";      // D:
    fs::create_directories(cases);
    fs::create_directories(dos);
    fs::create_directories(work.path() / "home");
    fs::copy_file(kZorpf, dos / "ZORPF.COM");
    fs::copy_file(kMundavel, dos / "MUNDAVEL.COM");

    std::vector<Planned> planned;
    std::string steps;
    std::set<std::string> names;
    for (const Case* row : table_rows()) {
        DosRun& run = batch[row->name];
        if (!names.insert(row->name).second) {  // the name alone tells a row
            run.skipped.clear();
            run.result.trouble = std::string("two table rows are named ") + row->name;
            continue;
        }
        run.skipped = cannot_hold(*row);
        if (!run.skipped.empty()) continue;
        char id[8];
        std::snprintf(id, sizeof id, "C%03zu", planned.size() + 1);
        if (planned.size() == 999) throw std::runtime_error("more than 999 rows for DOSBox");
        fs::create_directory(cases / id);
        add_files(cases / id, row->files);
        planned.push_back({row, id, snapshot(cases / id)});
        run.before = planned.back().before;
        steps += batch_step(planned.back());
    }
    std::ofstream(dos / "RUN.BAT", std::ios::binary) << "@ECHO OFF\r\n" << steps;

    const fs::path conf = work.path() / "run.conf";
    std::ofstream(conf, std::ios::binary)
        << "[sdl]\noutput=surface\n[cpu]\ncore=auto\ncycles=max\n[autoexec]\n"
        << "mount c \"" << cases.string() << "\"\nmount d \"" << dos.string() << "\"\n"
        << "c:\ncall D:\\RUN.BAT\nexit\n";
    if (geteuid() == 0) {
        fs::permissions(work.path(), fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add);
        for (const char* dir : {"cases", "dos", "home"}) own_for_nobody(work.path() / dir);
    }
    const DosboxEnd end = run_dosbox(work.path(), conf);
    bool shown_log = false;

    for (const Planned& p : planned) {
        DosRun& run = batch[p.row->name];
        run.after = snapshot(cases / p.id);
        const fs::path out = dos / (p.id + ".OUT");
        const std::string status = slurp(dos / (p.id + ".ST"));
        run.result.out = slurp(out);
        run.result.err = "";  // DOS has no redirection of handle 2: the console takes it
        if (status == "255\r\n" || status == "100\r\n") {
            run.result.status = std::stoi(status);
        } else {
            run.result.trouble = status.empty() ? "no exit status was written down"
                                                : "an exit status other than 255 and 100";
            if (!end.trouble.empty()) run.result.trouble += " (" + end.trouble + ")";
            shown_log = shown_log || status.empty();
        }
        if (!fs::exists(out)) run.result.trouble += "; the output file was never made";
    }
    // Once for all the rows it left without a status.
    if (shown_log) std::cerr << "DOSBox printed:\n" << end.log;
    return batch;
}

}  // namespace

const DosRun& dos_run(const Case& c)
{
    static const Batch batch = run_batch();
    static const DosRun not_enrolled{
        "", {"", "", -1, 0, "the row's table is no RUN_TABLE"}, "", ""};
    const auto it = batch.find(c.name);
    return it == batch.end() ? not_enrolled : it->second;
}

}  // namespace run
