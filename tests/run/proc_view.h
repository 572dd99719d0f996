// SPDX-License-Identifier: MIT
// proc_view.h - what /proc shows of a running program's threads: the state of each, the system
// call it sleeps in, how often it has been switched out.  Read without stopping the program,
// so that a test can wait for a state of it instead of for a time.  Linux only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace run::proc {

struct ThreadLook {
    static constexpr long kOnProcessor = -2;  // /proc tells no system call of a running thread
    pid_t tid = 0;
    char state = '?';                 // R, S (asleep), D, ... from stat
    long syscall = kOnProcessor;      // the call it sleeps in (-1: none), from syscall
    std::vector<unsigned long> args;  // the call's arguments
    unsigned long switches = 0;       // voluntary and involuntary switches so far, from status
};

/// Every thread of process pid, in the order /proc lists them; empty once it is gone.
std::vector<ThreadLook> look(pid_t pid);

/// Whether, at one instant, every thread of pid was as `asleep` tells (which is given each look
/// and whether it is the main thread).  Looks twice: the same threads, each as `asleep` tells
/// both times and none switched out in between.  A thread that /proc shows in a system call is
/// off the processor and off the run queue, and it can only get back onto it by a switch out;
/// so each was asleep from its count in the first look to its call in the second, and some
/// instant lies in all of those spans.  Under the sanitizers their own thread, which sleeps
/// for a time and wakes by itself, is left out.
bool all_at_once(pid_t pid, const std::function<bool(const ThreadLook&, bool main)>& asleep);

/// Whether address lies in memory that pid maps private, where no other process can reach.
bool in_private_memory(pid_t pid, unsigned long address);

/// In a futex wait without a time limit that no other process can end (private by its flag,
/// or on private memory): only another thread of process pid can end it.
bool in_endless_futex_wait(pid_t pid, const ThreadLook& thread);

/// In a write to standard output.
bool in_stdout_write(const ThreadLook& thread);

/// In poll: where a write to a non-blocking output waits for room.
bool in_poll(const ThreadLook& thread);

/// The threads as text for a message: "tid state call" each.
std::string shown(const std::vector<ThreadLook>& threads);

}  // namespace run::proc
