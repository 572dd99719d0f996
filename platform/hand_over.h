// SPDX-License-Identifier: MIT
// hand_over.h - every decision of the read-ahead, as a state machine: which file or stretch a
// worker reads next, when a batch is handed over or waits for room, what the tool gets when it
// opens a file or takes a batch, what is given up, and who sleeps and who wakes.  No thread,
// no lock, no clock, no file: the threads (read_ahead.cpp) call it under one mutex and sleep
// or wake exactly as it says, and a single-threaded simulation drives it through any order of
// events (tests/unit/hand_over_test.cpp), with ToolStand (hand_over_stand.h) for where the
// tool stands between its events.  The design: docs of the read-ahead in read_ahead.h.
//
// Invariants, checked by check() after every event of the simulation:
//  I1  held_total() is the sum of held over the live jobs; a job's held is the sum of its
//      batches not yet taken.
//  I2  A batch is taken in only while its job holds at most held_bytes and, unless the job is
//      the tool's, all jobs hold at most held_total_bytes with it (until stop(), after which
//      only the rest of the tool's job is taken in, whatever it holds).
//  I3  A worker asleep for room has a job that is neither given up nor done, and it went to
//      sleep when that job would not take its batch; a worker asleep for work has no job.
//  I4  Waking implies going on: whoever is woken would not sleep again on the same look; and
//      going on implies waking: whoever may go on was woken (the simulation keeps each of its
//      actors asleep until a wake names it, as the threads sleep).
//  I5  The tool waits only for a job claimed by a worker that is not asleep: that worker is
//      its waker.  While it waits for a batch, the job holds none and is not done.
//  I6  Every file of the walk at or after the tool's is claimed by at most one worker; the
//      tool reads itself every file nobody claimed before it came.
//  I7  Stretches are claimed in order, each once, at most stretches_ahead beyond the tool's.
//  I8  After stop() nobody sleeps.
//
// Who sleeps, and who wakes them.  Every event ends in wake_who_may_go(), which looks at every
// sleeper, so no wake-up can be lost between two events; these are the events that can let
// each sleeper go on:
//  - A worker asleep for work: the tool moving on, which frees the window (woken once
//    `refill` files are free, or all that are left fit), a split made or the tool at a later
//    stretch (stretches to claim), another worker's descriptor given back, and stop().
//  - A worker asleep for room: the tool taking batches (once half of what may be held is
//    free again), its job becoming the tool's (the tool's own file is never held up for the
//    others' room), the job given up, and stop(); asleep for want of memory to hand a batch
//    over, the tool taking one of the job's batches, whose room it then uses.
//  - The tool waiting for a job: that job's worker opening the file, handing a batch over or
//    finishing it (I5: that worker is awake), and stop().
// Liveness follows: the tool waits only on an awake worker, a worker on the tool's job never
// sleeps while the tool waits, and the tool never waits for what nobody claimed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dos {

struct HandOverLimits {
    std::size_t files = 0;  // of the walk, after the one the read-ahead starts behind
    std::size_t window = 1024;
    std::size_t refill = 256;
    std::size_t held_bytes = 256 * 1024;
    std::size_t held_total_bytes = 8 * 1024 * 1024;
    std::size_t chunk = 8;  // files a worker claims at once
    unsigned workers = 1;
    std::size_t handles = 1;  // descriptors the workers may hold at once
    std::size_t stretches_ahead = 2;
    std::uint64_t split_from = 1024 * 1024;
    std::uint64_t stretch = 0;  // 0: a quarter of a file's share per worker, 4 blocks at least
    std::uint64_t block = 128 * 1024;
    std::uint64_t most_stretch = 4 * 1024 * 1024;
};

class HandOver {
public:
    using Id = std::uint32_t;  // of a job or a split
    static constexpr Id kNone = UINT32_MAX;

    /// What an event tells the threads: whom it woke, workers by number and the tool, and the
    /// jobs it gave up, whose workers may stop reading them and whose batches go, but for the
    /// job the tool reads (ToolStand::job).  The list is the hand-over's own, good until its
    /// next event, which clears it first: so what an event gave up is told with its wake-ups,
    /// and no job's id is used again before the event that gave the job up was told.
    struct Wakes {
        std::uint32_t workers = 0;  // a bit per worker
        bool tool = false;
        const Id* given_up = nullptr;  // given_up_count of them, in order
        std::size_t given_up_count = 0;
    };

    explicit HandOver(const HandOverLimits& limits);

    // ---- a worker's events
    struct Work {
        enum Kind { Files, Stretch, Sleep, End } kind = Sleep;
        Id jobs[8] = {};  // Files: count of them, in walk order; Stretch: jobs[0]
        std::size_t count = 0;
    };
    /// The worker is done with what it claimed and asks for more.
    Work worker_asks(unsigned w, Wakes* wakes);
    /// The worker opened the file of the job (or could not), and it is `size` bytes.  Returns
    /// the split it made of it, or kNone.
    Id worker_opened(unsigned w, Id job, bool opened, std::uint64_t size, Wakes* wakes);
    enum class Room { Take, Sleep, Drop };
    /// The worker has a batch of `bytes` for the job: Take hands it over now, Sleep waits for
    /// room (ask again once woken), Drop means nobody will take it: stop reading the job.
    Room worker_hands(unsigned w, Id job, std::size_t bytes, Wakes* wakes);
    /// The worker has a batch for the job but no memory to hand it over: Sleep waits until the
    /// tool takes one of the job's batches (ask again once woken, with its room); Drop, there
    /// is none to take, or nobody will take it.  So a stream stops short only where the tool
    /// has nothing of it yet, never inside a block whose pieces the tool took part of.
    Room worker_lacks_memory(unsigned w, Id job, Wakes* wakes);
    /// Nothing more comes of the job: opened, the worker opened its file; broken, its stream
    /// stops short of its text's end; goes_on, its text goes on in the next stretch;
    /// inside_a_line, its stretch held no line start.
    struct Finished {
        bool opened = false, broken = false, goes_on = false, inside_a_line = false;
    };
    void worker_finishes(unsigned w, Id job, Finished finished, Wakes* wakes);

    // ---- the tool's events
    struct Open {
        enum Kind { Own, Wait, Job } kind = Own;
        Id job = kNone;
        bool whole = false;  // Job: done, and all its batches are the tool's alone
        // Files at positions (position, ready_to) are done and are the tool's alone, their
        // batches too; it may open them without asking before it reaches ask_at.
        std::size_t ready_to = 0;
        std::size_t ask_at = 0;
    };
    /// The tool opens the file at `position`: every file before it is given up.
    Open tool_opens(std::size_t position, Wakes* wakes);
    enum class Take { Batch, AllLeft, Wait, End };
    /// The tool takes the next batch of its job, front_bytes long: Batch, that one; AllLeft,
    /// all that are left (the job is done, and they are the tool's alone); Wait, none yet;
    /// End, none will come.
    Take tool_takes(Id job, std::size_t front_bytes, Wakes* wakes);
    /// The tool is done with the job: its worker stops, and so does a split of its file.
    void tool_gives_up(Id job, Wakes* wakes);
    /// The tool read the file at `position` itself and found it `size` bytes: a split where
    /// workers read its later stretches, or kNone.
    Id tool_splits(std::size_t position, std::uint64_t size, Wakes* wakes);
    struct Next {
        enum Kind { Job, Wait, Own, Over } kind = Over;
        Id job = kNone;
    };
    /// Stretch k of the tool's split: Job, a worker's (Wait: once it opened the file); Own,
    /// nobody claimed it, the tool reads it; Over, the tool reads on to the file's end.
    Next tool_takes_stretch(Id split, std::size_t k, Wakes* wakes);
    /// No more stretches of the split are read: those claimed are given up.
    void tool_ends_split(Id split, Wakes* wakes);
    /// Everything ends: nobody sleeps, every job is given up but the tool's, whose worker
    /// still hands over the rest of its last read (up to where it would read again), which
    /// the tool takes after the workers ended.
    void stop(Wakes* wakes);

    // ---- what the threads look at
    bool worker_asleep(unsigned w) const { return workers_[w].state >= Sleeps::ForWork; }
    bool tool_waits() const { return tool_.waits != kNone; }
    /// Whether the tool waits for a job of worker w.
    bool tool_waits_for(unsigned w) const
    {
        return tool_.waits != kNone && jobs_[tool_.waits].worker == w;
    }
    /// The job on a file that tool_opens handed over done, before the tool passes it.
    Id job_at(std::size_t position) const { return slots_[position % slots_.size()]; }
    std::size_t position_of(Id job) const { return jobs_[job].position; }
    std::size_t stretch_of(Id job) const { return jobs_[job].stretch; }
    unsigned worker_of(Id job) const { return jobs_[job].worker; }
    Id split_of(Id job) const { return jobs_[job].split; }
    bool opened(Id job) const { return jobs_[job].opened; }
    bool broken(Id job) const { return jobs_[job].broken; }
    bool goes_on(Id job) const { return jobs_[job].goes_on; }
    bool given_up(Id job) const { return jobs_[job].given_up(); }
    std::size_t batches_of(Id job) const { return jobs_[job].batches; }
    std::uint64_t split_begin(Id split, std::size_t k) const { return k * splits_[split].stretch; }
    /// Where stretch k's reader stops: kNoEnd for the last.
    std::uint64_t split_end(Id split, std::size_t k) const;
    std::size_t held_total() const { return held_total_; }
    /// Jobs alive at most at once: their ids are below this.
    std::size_t job_capacity() const { return jobs_.size(); }
    /// Jobs alive now: after the end, only the one the tool was last at may be.
    std::size_t jobs_alive() const { return jobs_.size() - free_jobs_.size(); }
    /// Splits alive at once: the one whose stretches are claimed, and those the tool or their
    /// workers are still at.  Where none is free, a big file is simply read whole.
    static constexpr std::size_t kSplits = 4;
    bool stopped() const { return stopping_; }
    /// Every worker is asleep (for tests that wait for that state).
    bool all_workers_asleep() const;

    /// Checks the invariants above; the first that fails, or nullptr.
    const char* check() const;

private:
    enum class Sleeps { No, ForWork, ForRoom };  // ordered: asleep from ForWork on
    // A job's life, one state at a time, changed only by turn() as its table says:
    //   Free    -Claim->      Read     a worker claimed it, and reads it
    //   Read    -WorkerDone-> Left     its worker is done with it, for the tool to take
    //   Read    -GiveUp->     Dropped  nobody will take the rest: its worker stops
    //   Left    -GiveUp->     Free     nobody looks at it again
    //   Dropped -WorkerDone-> Free
    // Any other turn leaves the state as it is (a job given up twice stays given up).
    enum Life : std::uint8_t { Free, Read, Left, Dropped };
    enum Turn : std::uint8_t { Claim, WorkerDone, GiveUp };
    struct Job {
        Life life = Free;
        bool live() const { return life != Free; }
        bool with_worker() const { return life == Read || life == Dropped; }
        bool given_up() const { return life == Dropped || life == Free; }  // nobody takes the rest
        std::size_t position = 0;                                          // in the walk
        std::size_t stretch = 0;  // 0 but for a later stretch of a split file
        Id split = kNone;         // of a later stretch, or of the file it split
        unsigned worker = 0;      // who claimed it
        bool known = false;       // whether it opened the file is known
        bool opened = false;
        bool done = false;  // nothing more will be handed over
        bool broken = false;
        bool hands_rest = false;  // the tool's at stop(), and its worker still reads it
        bool goes_on = false;
        bool with_tool = false;     // the tool took it, or waits for it
        bool handed_whole = false;  // done and taken whole: its batches are the tool's
        std::size_t batches = 0;    // handed over, not taken
        std::size_t held = 0;       // their bytes
    };
    struct Split {
        bool live = false;
        std::size_t position = 0;  // of the file
        std::uint64_t stretch = 0;
        std::size_t count = 0;
        std::size_t next = 1;     // the next stretch to claim
        std::size_t tool_at = 0;  // the stretch the tool is at
        bool over = false;
        bool inside_lines = false;  // a stretch held no line start: claim only one ahead
        Id holder = kNone;          // the job of its first stretch, or kNone for the tool
        std::vector<Id> claimed;    // by stretch modulo size: claimed, not yet the tool's
        std::size_t live_jobs = 0;
    };
    struct Worker {
        Sleeps state = Sleeps::No;
        Id room_job = kNone;  // asleep for room: for this job's batch
        std::size_t room_bytes = 0;
        // Asleep for want of memory: until fewer of the job's batches wait than this.
        std::size_t room_batches = 0;
        Id jobs[8] = {};  // claimed, with the worker
        std::size_t count = 0;
        bool has_handle = false;
        bool woken_for_work = false;  // and not yet asked
    };
    struct Tool {
        std::size_t position = 0;
        Id job = kNone;    // of the file it is at
        Id waits = kNone;  // for this job: to be opened, or a batch of it
        bool for_open = false;
        std::size_t ready_to = 0;  // (position, ready_to) handed over done
        Id split = kNone;          // the split the tool is at
    };

    // claims
    std::size_t stretches_claimable() const;
    std::size_t files_claimable() const;
    std::size_t claims_worth_waking_for() const;
    Work claim_stretch(unsigned w);
    Work claim_files(unsigned w);
    Id new_job(unsigned w, std::size_t position, std::size_t stretch, Id split);
    void turn(Id job, Turn turn);
    void free_job(Id job);
    Id new_split(std::size_t position, std::uint64_t size, Id holder);
    bool split_claiming(Id split) const;
    Id claiming_split() const;
    void free_split_if_unused(Id split);
    // room
    bool no_room(Id job, std::size_t bytes) const;
    bool room_again(const Worker& worker) const;
    // the tool
    void pass_files_before(std::size_t position);
    void hand_over_done_behind(Open* open);
    Open open_job(Id job);
    void give_up(Id job);
    void let_go(Id job);
    void end_split(Id split);
    // waking
    void begin_event(Wakes* wakes);
    bool tool_may_go() const;
    void wake_who_may_go(Wakes* wakes);
    // the invariants
    const char* check_jobs() const;
    const char* check_sleepers() const;
    const char* check_splits() const;

    HandOverLimits limits_;
    std::vector<Job> jobs_;
    std::vector<Id> free_jobs_;
    std::vector<Id> slots_;  // the job on each position of the window, by position modulo size
    std::vector<Split> splits_;
    std::vector<Worker> workers_;
    Tool tool_;
    std::size_t next_ = 0;  // the next position to claim
    std::size_t handles_ = 0;
    std::size_t held_total_ = 0;
    std::size_t most_batch_ = 0;  // the biggest batch taken in so far
    // The jobs the event under way gave up: each once in its life, so the list never outgrows
    // its first room.
    std::vector<Id> given_up_log_;
    bool stopping_ = false;
};

}  // namespace dos
