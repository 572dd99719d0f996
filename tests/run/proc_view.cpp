// SPDX-License-Identifier: MIT
// proc_view.cpp - /proc/<pid>/task/<tid>/{syscall,stat,status}, parsed.
#include "proc_view.h"

#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace run::proc {
namespace fs = std::filesystem;

namespace {

// The first line of /proc/<pid>/task/<tid>/syscall: "running", "-1 sp pc", or the call's
// number and its six arguments in hex, then sp and pc.
void read_syscall(const fs::path& task, ThreadLook& thread)
{
    std::ifstream in(task / "syscall");
    std::string word;
    if (!(in >> word) || word == "running") return;
    thread.syscall = std::stol(word);
    for (int i = 0; i < 6 && in >> word; ++i) thread.args.push_back(std::stoul(word, nullptr, 16));
}

// The state is the first field after the command name, which is in parentheses and may hold
// anything, parentheses included.
void read_state(const fs::path& task, ThreadLook& thread)
{
    std::ifstream in(task / "stat");
    std::string line;
    std::getline(in, line);
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size()) thread.state = line[close + 2];
}

void read_switches(const fs::path& task, ThreadLook& thread)
{
    std::ifstream in(task / "status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("voluntary_ctxt_switches:") ||
            line.starts_with("nonvoluntary_ctxt_switches:"))
            thread.switches += std::stoul(line.substr(line.find(':') + 1));
}

ThreadLook look_at(const fs::path& task)
{
    ThreadLook thread;
    thread.tid = std::stoi(task.filename().string());
    // The call first and the count last: then each thread asleep in both of two looks was
    // asleep from its count in the first to its call in the second.
    read_syscall(task, thread);
    read_state(task, thread);
    read_switches(task, thread);
    return thread;
}

// The sanitizers' runtime thread wakes every 100 ms by itself and hands the program nothing.
bool sanitizer_thread([[maybe_unused]] const ThreadLook& thread)
{
#ifdef ZORPF_SANITIZED
    return thread.syscall == SYS_nanosleep || thread.syscall == SYS_clock_nanosleep;
#else
    return false;
#endif
}

std::vector<ThreadLook> program_threads(pid_t pid)
{
    std::vector<ThreadLook> threads = look(pid);
    std::erase_if(threads,
                  [pid](const ThreadLook& t) { return t.tid != pid && sanitizer_thread(t); });
    return threads;
}

const char* call_name(long number)
{
    switch (number) {
        case ThreadLook::kOnProcessor:
            return "running";
        case -1:
            return "-";
        case SYS_write:
            return "write";
        case SYS_read:
            return "read";
        case SYS_futex:
            return "futex";
        case SYS_ppoll:
            return "ppoll";
#ifdef SYS_poll
        case SYS_poll:
            return "poll";
#endif
        case SYS_nanosleep:
            return "nanosleep";
        case SYS_clock_nanosleep:
            return "clock_nanosleep";
        default:
            return nullptr;
    }
}

}  // namespace

std::vector<ThreadLook> look(pid_t pid)
{
    std::vector<ThreadLook> threads;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        threads.push_back(look_at(task.path()));
    return threads;
}

bool all_at_once(pid_t pid, const std::function<bool(const ThreadLook&, bool main)>& asleep)
{
    const auto all_asleep = [&](const std::vector<ThreadLook>& threads) {
        if (threads.empty()) return false;
        for (const ThreadLook& t : threads)
            if (t.state != 'S' || !asleep(t, t.tid == pid)) return false;
        return true;
    };
    // The main thread alone first: most of the time it is the one that runs.
    const std::string main = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
    if (!all_asleep({look_at(main)})) return false;
    const std::vector<ThreadLook> first = program_threads(pid);
    if (!all_asleep(first)) return false;
    const std::vector<ThreadLook> second = program_threads(pid);
    if (!all_asleep(second) || second.size() != first.size()) return false;
    for (std::size_t i = 0; i < first.size(); ++i)
        if (second[i].tid != first[i].tid || second[i].switches != first[i].switches) return false;
    return true;
}

bool in_private_memory(pid_t pid, unsigned long address)
{
    // Each line: "start-end perms ...", perms ending in p (private) or s (shared).
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        const std::size_t dash = line.find('-');
        const std::size_t blank = line.find(' ');
        if (dash == std::string::npos || blank == std::string::npos || blank + 4 >= line.size())
            continue;
        const unsigned long start = std::stoul(line.substr(0, dash), nullptr, 16);
        const unsigned long end = std::stoul(line.substr(dash + 1, blank - dash - 1), nullptr, 16);
        if (address >= start && address < end) return line[blank + 4] == 'p';
    }
    return false;
}

bool in_endless_futex_wait(pid_t pid, const ThreadLook& thread)
{
    constexpr unsigned long kPrivate = 128;  // FUTEX_PRIVATE_FLAG
    if (thread.syscall != SYS_futex || thread.args.size() < 4 || thread.args[3] != 0) return false;
    return (thread.args[1] & kPrivate) != 0 || in_private_memory(pid, thread.args[0]);
}

bool in_stdout_write(const ThreadLook& thread)
{
    return thread.syscall == SYS_write && !thread.args.empty() && thread.args[0] == 1;
}

bool in_poll(const ThreadLook& thread)
{
#ifdef SYS_poll
    if (thread.syscall == SYS_poll) return true;
#endif
    return thread.syscall == SYS_ppoll;
}

std::string shown(const std::vector<ThreadLook>& threads)
{
    std::ostringstream s;
    for (const ThreadLook& t : threads) {
        const char* name = call_name(t.syscall);
        s << (s.tellp() > 0 ? ", " : "") << t.tid << ' ' << t.state << ' ';
        if (name != nullptr)
            s << name;
        else
            s << "call " << t.syscall;
    }
    return threads.empty() ? "no threads" : s.str();
}

}  // namespace run::proc
