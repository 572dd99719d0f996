// SPDX-License-Identifier: MIT
// The read-ahead's decisions, driven by one thread through any order of events: virtual
// workers and a virtual tool over virtual files, a seeded scheduler choosing who moves next.
// The tool stands where ToolStand says, as the threads' tool does.  After every step the state
// machine's invariants hold, whoever may go on was woken and whoever was woken may go on, no
// batch of a job given up is kept but the tool's, and at the end the tool has taken of every
// file exactly the pieces one reader hands out.
#include "hand_over.h"
#include "hand_over_stand.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_seed.h"

namespace {

using dos::HandOver;
using dos::ToolStand;
using Id = HandOver::Id;

// A file as the read-ahead sees it: its pieces by offset, what ends its text, and what the
// tool and the workers meet when they open and read it.
struct SimFile {
    std::uint64_t size = 0;
    std::vector<std::uint64_t> offsets;  // of each piece, ascending
    std::vector<std::size_t> lens;
    std::uint64_t text_end = UINT64_MAX;  // a 0x1A: no piece from here on is text
    std::size_t read_error = SIZE_MAX;    // a worker's read fails at this piece
    bool worker_cannot_open = false;      // vanished for the workers
    bool read_only = false;               // the tool cannot open it: the run ends there
    bool passed = false;                  // the walk passes over it
    bool inside_lines = false;            // its later stretches hold no line start
    std::size_t stop_after = SIZE_MAX;    // the tool is done after this many pieces

    std::size_t text_pieces() const
    {
        return static_cast<std::size_t>(std::lower_bound(offsets.begin(), offsets.end(), text_end) -
                                        offsets.begin());
    }
    // The pieces of the text in [begin, end) by offset: indices [first, last).
    std::pair<std::size_t, std::size_t> range(std::uint64_t begin, std::uint64_t end) const
    {
        const std::uint64_t stop = std::min(end, text_end);
        const auto first = std::lower_bound(offsets.begin(), offsets.end(), begin);
        const auto last = std::lower_bound(offsets.begin(), offsets.end(), std::max(stop, begin));
        return {static_cast<std::size_t>(first - offsets.begin()),
                static_cast<std::size_t>(last - offsets.begin())};
    }
};

struct Batch {
    std::vector<std::size_t> pieces;
    std::size_t bytes = 0;
};

// Who moves next: a seeded choice, or every choice in turn (see Replay).
class Chooser {
public:
    virtual ~Chooser() = default;
    /// One of the actors that may move (0: the tool, 1 + w: worker w), by its place in
    /// `movers`; the first is the one that moved last, if it may move (`current`).
    virtual std::size_t choose(const std::vector<std::size_t>& movers, bool current) = 0;
};

// A seeded choice; one actor goes on for long now and then, as a thread with a CPU to itself
// does, and one worker stalls for the first many steps, moving only when nobody else can.
class Seeded : public Chooser {
public:
    explicit Seeded(std::uint64_t seed)
        : rng_(seed), stalled_(1 + rng_() % 4), stall_steps_(rng_() % 2 == 0 ? rng_() % 5000 : 0)
    {
    }
    std::size_t choose(const std::vector<std::size_t>& movers, bool current) override
    {
        ++steps_;
        if (current && rng_() % 4 == 0) return 0;
        for (;;) {
            const std::size_t c = rng_() % movers.size();
            if (movers[c] != stalled_ || steps_ > stall_steps_ || movers.size() == 1) return c;
        }
    }

private:
    std::mt19937_64 rng_;
    std::size_t stalled_;
    std::size_t stall_steps_;
    std::size_t steps_ = 0;
};

// Every order of events with at most `preemptions` switches away from an actor that could
// have gone on, by replaying the run with one choice changed at a time, last first.
class Replay : public Chooser {
public:
    explicit Replay(unsigned preemptions) : bound_(preemptions) {}
    std::size_t choose(const std::vector<std::size_t>& movers, bool current) override
    {
        std::size_t n = movers.size();
        if (current && used_ == bound_) n = 1;  // no switch left: the current one goes on
        if (depth_ == choices_.size()) {
            choices_.push_back(0);
            counts_.push_back(n);
        }
        const std::size_t c = choices_[depth_++];
        if (current && c != 0) ++used_;
        return c;
    }
    bool next()
    {
        choices_.resize(depth_);
        counts_.resize(depth_);
        depth_ = 0;
        used_ = 0;
        while (!choices_.empty()) {
            if (choices_.back() + 1 < counts_.back()) {
                ++choices_.back();
                return true;
            }
            choices_.pop_back();
            counts_.pop_back();
        }
        return false;
    }

private:
    unsigned bound_;
    unsigned used_ = 0;
    std::size_t depth_ = 0;
    std::vector<std::size_t> choices_;
    std::vector<std::size_t> counts_;
};

// Workers as fast as can be: one of them moves whenever any can, the tool only once none can.
class WorkersFirst : public Chooser {
public:
    std::size_t choose(const std::vector<std::size_t>& movers, bool current) override
    {
        (void)current;
        for (std::size_t c = 0; c < movers.size(); ++c)
            if (movers[c] != 0) return c;
        return 0;
    }
};

// A small file is told as opened with its pieces; a bigger one as soon as it is opened.
constexpr std::uint64_t kTellsOpenFrom = 200;

class Sim {
public:
    Sim(const dos::HandOverLimits& limits, std::vector<SimFile> files, std::uint64_t seed)
        : limits_(limits),
          hand_(limits),
          files_(std::move(files)),
          data_(hand_.job_capacity()),
          workers_(limits.workers),
          rng_(seed),
          memory_(seed ^ 0x6d656dU)
    {
        taken_.resize(files_.size());
    }

    // Runs to the end; the first fault found, or "".
    std::string run(Chooser& chooser, std::size_t most_steps)
    {
        std::size_t last = SIZE_MAX;
        for (std::size_t step = 0; step < most_steps; ++step) {
            std::vector<std::size_t> movers;  // 0: the tool, 1 + w: worker w
            if (last != SIZE_MAX && may_move(last)) movers.push_back(last);
            const bool current = !movers.empty();
            for (std::size_t a = 0; a <= workers_.size(); ++a)
                if (a != last && may_move(a)) movers.push_back(a);
            if (movers.empty()) return tool_.done ? ended() : hang();
            last = movers[chooser.choose(movers, current)];
            ++steps_;
            if (last == 0)
                tool_step();
            else
                worker_step(static_cast<unsigned>(last - 1));
            if (!fault_.empty()) return fault_;
            if (const char* broken = hand_.check()) return trace(broken);
        }
        return trace("the run did not end");
    }

private:
    struct Worker {
        enum Stage { Ask, Open, Read, Hand, Finish, Ended } stage = Ask;
        HandOver::Work work{};
        std::size_t at = 0;
        std::size_t next = 0, last = 0;  // the pieces it reads, by index
        bool opened = false, broken = false, goes_on = false, inside = false;
        bool asleep = false;  // told to sleep, and not woken since
        // Short of memory while its job's waiting batches are at least this many: memory
        // comes back only as the tool takes one of them (SIZE_MAX: not short).
        std::size_t short_while = SIZE_MAX;
        Batch pending;
    };
    struct Tool {
        enum Stage { Open, WaitOpen, Take, WaitBatch, NextStretch, Own } stage = Open;
        std::size_t position = 0;
        Id job = HandOver::kNone;
        Id split = HandOver::kNone;
        std::size_t stretch = 0;
        bool alone = false;   // the job's batches are all the tool's
        bool asleep = false;  // told to wait, and not woken since
        bool done = false;
    };

    bool may_move(std::size_t a) const
    {
        if (a == 0) return !tool_.done && !tool_.asleep;
        const Worker& worker = workers_[a - 1];
        return worker.stage != Worker::Ended && !worker.asleep;
    }

    std::string ended() const
    {
        for (const Worker& w : workers_)
            if (w.stage != Worker::Ended) return trace("a worker never ended");
        if (hand_.jobs_alive() > 1) return trace("jobs outlive the run");
        return "";
    }
    std::string hang() const { return trace("hang: nobody can move"); }
    std::string trace(const char* what) const
    {
        std::ostringstream out;
        out << what << " (tool at file " << tool_.position << " stage " << tool_.stage << ")";
        return out.str();
    }

    // ---- the workers

    void worker_step(unsigned w)
    {
        Worker& worker = workers_[w];
        HandOver::Wakes wakes;
        switch (worker.stage) {
            case Worker::Ask:
                ask(w, worker, &wakes);
                break;
            case Worker::Open:
                open(w, worker, &wakes);
                break;
            case Worker::Read:
                read(worker);
                break;
            case Worker::Hand:
                hand(w, worker, &wakes);
                break;
            case Worker::Finish:
                finish(w, worker, &wakes);
                break;
            case Worker::Ended:
                break;
        }
        deliver(wakes, HandOver::kNone);  // as Shared::deliver for a worker
    }

    void ask(unsigned w, Worker& worker, HandOver::Wakes* wakes)
    {
        worker.work = hand_.worker_asks(w, wakes);
        if (worker.work.kind == HandOver::Work::End) worker.stage = Worker::Ended;
        if (worker.work.kind == HandOver::Work::Sleep) {
            worker.asleep = true;
            return;
        }
        for (std::size_t i = 0; i < worker.work.count; ++i) data_[worker.work.jobs[i]].clear();
        worker.at = 0;
        if (worker.work.count > 0) worker.stage = Worker::Open;
    }

    Id job_of(const Worker& worker) const { return worker.work.jobs[worker.at]; }

    void open(unsigned w, Worker& worker, HandOver::Wakes* wakes)
    {
        const Id job = job_of(worker);
        const SimFile& file = files_[hand_.position_of(job)];
        const std::size_t stretch = hand_.stretch_of(job);
        const bool opened = !file.worker_cannot_open;
        Id split = hand_.split_of(job);
        if (file.size > kTellsOpenFrom || stretch > 0 || !opened) {
            const Id made = hand_.worker_opened(w, job, opened, file.size, wakes);
            if (made != HandOver::kNone) split = made;
        }
        worker.opened = opened;
        worker.broken = !opened && stretch > 0;  // a stretch read by nobody: the tool reads on
        worker.goes_on = worker.inside = false;
        worker.next = worker.last = 0;
        worker.stage = Worker::Finish;
        if (!opened) return;
        std::uint64_t begin = 0, end = UINT64_MAX;
        if (split != HandOver::kNone) {
            begin = hand_.split_begin(split, stretch);
            end = hand_.split_end(split, stretch);
        }
        std::tie(worker.next, worker.last) = file.range(begin, end);
        if (file.read_error >= worker.next && file.read_error < worker.last) {
            worker.last = file.read_error;
            worker.broken = true;
        }
        worker.goes_on = end != UINT64_MAX && file.text_end >= end && !worker.broken;
        worker.inside = stretch > 0 && file.inside_lines;
        worker.stage = Worker::Read;
    }

    void read(Worker& worker)
    {
        const Id job = job_of(worker);
        const SimFile& file = files_[hand_.position_of(job)];
        if (hand_.given_up(job) || worker.next == worker.last) {
            worker.goes_on = worker.goes_on && !hand_.given_up(job);
            worker.stage = Worker::Finish;
            return;
        }
        worker.pending = Batch{};
        const std::size_t n = 1 + rng_() % 3;
        for (std::size_t i = 0; i < n && worker.next < worker.last; ++i, ++worker.next) {
            worker.pending.pieces.push_back(worker.next);
            worker.pending.bytes += file.lens[worker.next];
        }
        worker.stage = Worker::Hand;
    }

    // Now and then, in some runs, a worker lacks the memory to keep one more batch: it waits
    // for the tool to take one of the job's, or its stream stops short where there is none.
    // Memory stays short until the tool took one: woken before, it lacks it again.
    void hand(unsigned w, Worker& worker, HandOver::Wakes* wakes)
    {
        const Id job = job_of(worker);
        const bool still_short = worker.short_while != SIZE_MAX && !hand_.given_up(job) &&
                                 hand_.batches_of(job) >= worker.short_while;
        const bool lacks = still_short || (lacks_memory_ && memory_() % 8 == 0);
        const HandOver::Room room = lacks ? hand_.worker_lacks_memory(w, job, wakes)
                                          : hand_.worker_hands(w, job, worker.pending.bytes, wakes);
        worker.short_while =
            lacks && room == HandOver::Room::Sleep ? hand_.batches_of(job) : SIZE_MAX;
        if (lacks && room == HandOver::Room::Drop) worker.broken = true;
        switch (room) {
            case HandOver::Room::Take:
                data_[job].push_back(worker.pending);
                worker.stage = Worker::Read;
                break;
            case HandOver::Room::Sleep:
                worker.asleep = true;  // asks again once woken
                break;
            case HandOver::Room::Drop:
                // As the threads do: given up, its batches go; stopped, the tool keeps them.
                if (hand_.given_up(job)) data_[job].clear();
                worker.goes_on = false;
                worker.stage = Worker::Finish;
                break;
        }
    }

    void finish(unsigned w, Worker& worker, HandOver::Wakes* wakes)
    {
        hand_.worker_finishes(w, job_of(worker),
                              {worker.opened, worker.broken, worker.goes_on, worker.inside}, wakes);
        worker.stage = ++worker.at == worker.work.count ? Worker::Ask : Worker::Open;
    }

    // ---- the tool

    void tool_step()
    {
        // Now and then the workers are stopped part way, as when an allocation of the tool's
        // thread fails or an open of its lacks descriptors: what the tool was handed stays its
        // own, it reads on itself.
        if (tool_steps_++ == stop_at_step_) return stop();
        switch (tool_.stage) {
            case Tool::Open:
                open_file();
                break;
            case Tool::WaitOpen:
                opened();
                break;
            case Tool::Take:
                take();
                break;
            case Tool::WaitBatch:
                tool_.stage = Tool::Take;
                break;
            case Tool::NextStretch:
                next_stretch();
                break;
            case Tool::Own:
                read_own();
                break;
        }
    }

    // Each event of the tool's is told as the threads' tool tells it: after ToolStand learnt
    // what it answered, before the next event.
    void tool_told(const HandOver::Wakes& wakes) { deliver(wakes, stand_.job()); }

    void stop()
    {
        HandOver::Wakes wakes;
        hand_.stop(&wakes);
        tool_told(wakes);
    }

    SimFile& file() { return files_[tool_.position]; }
    std::vector<std::size_t>& got() { return taken_[tool_.position]; }

    void open_file()
    {
        while (tool_.position < files_.size() && file().passed) ++tool_.position;
        if (tool_.position == files_.size()) return end_run();
        tool_.job = HandOver::kNone;
        tool_.alone = false;
        tool_.split = HandOver::kNone;
        const std::size_t p = tool_.position;
        const ToolStand::Taken taken = stand_.opens(p, hand_);
        if (taken.kind == ToolStand::Taken::Alone) return take_alone(taken.job);
        if (taken.kind == ToolStand::Taken::Own)
            return file().read_only ? end_run() : own_from_start();
        const bool workers_free = all_workers_free();
        HandOver::Wakes wakes;
        const HandOver::Open open = hand_.tool_opens(p, &wakes);
        stand_.told(p, open);
        tool_.job = open.job;
        tool_.alone = open.whole;
        if (file().read_only) {  // the run ends here, whoever read the file
            tool_told(wakes);
            if (open.job != HandOver::kNone) give_up(true);
            return end_run();
        }
        if (open.kind == HandOver::Open::Own) {
            tool_told(wakes);
            if (workers_free && p == last_opened_ + 1 && !hand_.stopped()) ++own_while_free_;
            return own_from_start();
        }
        tool_.stage = open.kind == HandOver::Open::Wait ? Tool::WaitOpen : Tool::Take;
        tool_.asleep = open.kind == HandOver::Open::Wait;
        tool_told(wakes);
        if (tool_.stage == Tool::Take) opened();
    }

    // A file handed over done, taken without asking: all its pieces are there.
    void take_alone(Id job)
    {
        tool_.job = job;
        tool_.alone = true;
        if (job == HandOver::kNone || hand_.position_of(job) != tool_.position ||
            !hand_.opened(job))
            return fail("a file handed over done is not there");
        if (file().read_only) {
            give_up(false);
            return end_run();
        }
        for (const Batch& b : data_[job]) take_pieces(b);
        if (!file_done()) return fail("a file handed over done stops short");
        give_up(false);
        next_file();
    }

    // Every worker sleeps for work: nothing keeps them from the files ahead.
    bool all_workers_free() const
    {
        for (const Worker& w : workers_)
            if (!w.asleep || w.stage != Worker::Ask) return false;
        return true;
    }

    // The job the tool took is opened, or could not be: then the tool reads itself.
    void opened()
    {
        if (tool_.alone && !hand_.opened(tool_.job)) return fail("a file handed whole unopened");
        if (hand_.opened(tool_.job)) {
            tool_.stage = Tool::Take;
            return;
        }
        const bool stretch = hand_.stretch_of(tool_.job) > 0;
        give_up(true);
        if (stretch) return read_on();
        own_from_start();
    }

    void take()
    {
        const Id job = tool_.job;
        std::deque<Batch>& queue = data_[job];
        if (tool_.alone) {  // all the tool's: taken without asking, as the threads do
            if (queue.empty()) return at_the_jobs_end();
            take_pieces(queue.front());
            queue.pop_front();
        } else {
            const std::size_t front = queue.empty() ? 0 : queue.front().bytes;
            HandOver::Wakes wakes;
            const HandOver::Take answer = hand_.tool_takes(job, front, &wakes);
            tool_.asleep = answer == HandOver::Take::Wait;
            tool_told(wakes);
            switch (answer) {
                case HandOver::Take::Batch:
                    if (queue.empty()) return fail("a batch taken that was never handed over");
                    take_pieces(queue.front());
                    queue.pop_front();
                    break;
                case HandOver::Take::AllLeft:
                    if (queue.empty()) return fail("all left taken of nothing");
                    tool_.alone = true;
                    take_pieces(queue.front());
                    queue.pop_front();
                    break;
                case HandOver::Take::Wait:
                    tool_.stage = Tool::WaitBatch;
                    return;
                case HandOver::Take::End:
                    if (!queue.empty()) return fail("the end of a job with batches left");
                    return at_the_jobs_end();
            }
        }
        if (stopped_early()) {
            give_up(true);
            return done_with_file();
        }
    }

    void at_the_jobs_end()
    {
        const Id job = tool_.job;
        if (hand_.broken(job)) return read_on();
        if (hand_.split_of(job) != HandOver::kNone && hand_.goes_on(job)) {
            tool_.split = hand_.split_of(job);
            tool_.stretch = hand_.stretch_of(job) + 1;
            tool_.alone = false;
            tool_.stage = Tool::NextStretch;
            return;
        }
        give_up(true);
        done_with_file();
    }

    // As ReadAhead::give_up: the tool is done with its job (told, by tool_opens or a stretch).
    // A job read whole and all taken is let go when the tool opens its next file.
    void give_up(bool told)
    {
        const Id job = tool_.job;
        tool_.job = HandOver::kNone;
        stand_.gives_up(job);
        if (told && (!tool_.alone || hand_.split_of(job) != HandOver::kNone)) {
            HandOver::Wakes wakes;
            hand_.tool_gives_up(job, &wakes);
            tool_told(wakes);
        }
        data_[job].clear();
    }

    void next_stretch()
    {
        HandOver::Wakes wakes;
        const HandOver::Next next = hand_.tool_takes_stretch(tool_.split, tool_.stretch, &wakes);
        stand_.took_stretch(next);
        tool_.job = next.job;
        tool_.alone = false;
        tool_.asleep = next.kind == HandOver::Next::Wait;
        tool_told(wakes);
        switch (next.kind) {
            case HandOver::Next::Job:
                opened();
                break;
            case HandOver::Next::Wait:
                tool_.stage = Tool::WaitOpen;
                break;
            case HandOver::Next::Own:
                read_stretch_itself();
                break;
            case HandOver::Next::Over:
                read_on();
                break;
        }
    }

    // The tool's own reader from the file's start: in stretches where workers read the later.
    void own_from_start()
    {
        HandOver::Wakes wakes;
        tool_.split = hand_.tool_splits(tool_.position, file().size, &wakes);
        tool_told(wakes);
        if (tool_.split == HandOver::kNone) return read_on();
        tool_.stretch = 0;
        read_stretch_itself();
    }

    void read_stretch_itself()
    {
        const std::uint64_t end = hand_.split_end(tool_.split, tool_.stretch);
        const auto [first, last] = file().range(hand_.split_begin(tool_.split, tool_.stretch), end);
        if (first != got().size()) return fail("the tool's own stretch starts elsewhere");
        for (std::size_t i = first; i < last && !stopped_early(); ++i) got().push_back(i);
        if (stopped_early() || end == UINT64_MAX || file().text_end < end) {
            end_split();
            return done_with_file();
        }
        ++tool_.stretch;
        tool_.stage = Tool::NextStretch;
    }

    // The tool's own reader from where it stands to the end of the text.
    void read_on()
    {
        if (tool_.job != HandOver::kNone) give_up(true);
        if (tool_.split != HandOver::kNone) end_split();
        tool_.stage = Tool::Own;
    }

    void end_split()
    {
        HandOver::Wakes wakes;
        hand_.tool_ends_split(tool_.split, &wakes);
        tool_told(wakes);
    }

    void read_own()
    {
        for (std::size_t i = got().size(); i < file().text_pieces() && !stopped_early(); ++i)
            got().push_back(i);
        done_with_file();
    }

    void take_pieces(const Batch& batch)
    {
        for (const std::size_t piece : batch.pieces) {
            if (stopped_early()) return;
            got().push_back(piece);
        }
    }

    bool stopped_early() { return got().size() >= file().stop_after; }

    bool file_done()
    {
        const std::size_t want = std::min(file().text_pieces(), file().stop_after);
        if (got().size() != want) return false;
        for (std::size_t i = 0; i < want; ++i)
            if (got()[i] != i) return false;
        return true;
    }

    void done_with_file()
    {
        if (!file_done()) {
            std::ostringstream out;
            out << "file " << tool_.position << ": " << got().size() << " pieces taken of "
                << std::min(file().text_pieces(), file().stop_after);
            return fail(out.str());
        }
        next_file();
    }

    void next_file()
    {
        // Now and then the tool opens the file again, as a DOS program may: it reads it itself.
        if (rng_() % 8 == 0 && stand_.opens(tool_.position, hand_).kind != ToolStand::Taken::Own)
            return fail("a file opened again is taken from a worker again");
        last_opened_ = tool_.position;
        ++tool_.position;
        tool_.stage = Tool::Open;
    }

    void end_run()
    {
        stop();
        tool_.done = true;
    }

    void fail(const std::string& what)
    {
        if (fault_.empty()) fault_ = trace(what.c_str());
    }

    // After every event, as Shared::deliver: the batches of the jobs it gave up go, but for
    // `tools`, the job ToolStand says the tool reads; whom it woke wakes.  Then I4 both ways:
    // whoever was woken may move now (a wake for one who was not asleep is no fault), and
    // whoever may move was woken, as the threads sleep until they are told.
    void deliver(const HandOver::Wakes& wakes, Id tools)
    {
        for (std::size_t i = 0; i < wakes.given_up_count; ++i)
            if (wakes.given_up[i] != tools) data_[wakes.given_up[i]].clear();
        for (unsigned w = 0; w < workers_.size(); ++w) {
            if ((wakes.workers >> w & 1U) == 0) continue;
            if (hand_.worker_asleep(w)) fail("a worker woken is still asleep");
            workers_[w].asleep = false;
        }
        if (wakes.tool && hand_.tool_waits()) fail("the tool woken still waits");
        if (wakes.tool) tool_.asleep = false;
        for (unsigned w = 0; w < workers_.size(); ++w)
            if (workers_[w].asleep && !hand_.worker_asleep(w))
                fail("a worker may go on, and nobody woke it");
        if (tool_.asleep && !hand_.tool_waits()) fail("the tool may go on, and nobody woke it");
        for (std::size_t job = 0; job < data_.size(); ++job)
            if (!data_[job].empty() && static_cast<Id>(job) != tool_.job &&
                hand_.given_up(static_cast<Id>(job)))
                fail("the batches of a job given up are kept");
    }

    dos::HandOverLimits limits_;
    HandOver hand_;
    ToolStand stand_;
    std::vector<SimFile> files_;
    std::vector<std::deque<Batch>> data_;  // by job: batches handed over, not yet taken
    std::vector<Worker> workers_;
    Tool tool_;
    std::vector<std::vector<std::size_t>> taken_;
    std::mt19937_64 rng_;
    std::size_t tool_steps_ = 0;
    std::size_t stop_at_step_ = rng_() % 4 == 0 ? rng_() % 300 : SIZE_MAX;
    std::mt19937_64 memory_;
    bool lacks_memory_ = memory_() % 3 == 0;
    std::size_t last_opened_ = SIZE_MAX - 1;  // the file the tool opened last, by position
    std::string fault_;

public:
    std::size_t steps_ = 0;
    std::size_t own_while_free_ = 0;  // files the tool read itself while every worker was free
};

// ---- folders and limits

constexpr std::uint64_t kBlock = 100;

dos::HandOverLimits small_limits(std::mt19937_64& rng, std::size_t files)
{
    dos::HandOverLimits l;
    l.files = files;
    l.workers = 1 + static_cast<unsigned>(rng() % 4);
    l.window = 1 + rng() % 4;
    l.refill = 1 + rng() % l.window;
    l.held_bytes = 10 + rng() % 300;        // a piece or two of one file
    l.held_total_bytes = 10 + rng() % 600;  // and of all files
    l.chunk = 1 + rng() % 8;
    l.handles = 1 + rng() % l.workers;
    l.stretches_ahead = 2 + rng() % 3;
    l.block = kBlock;
    l.split_from = 400 + rng() % 600;
    l.stretch = rng() % 2 == 0 ? 0 : kBlock * (1 + rng() % 3);
    l.most_stretch = 4 * kBlock;
    return l;
}

SimFile random_file(std::mt19937_64& rng)
{
    SimFile f;
    const auto kind = rng() % 10;
    f.size = kind < 4 ? rng() % 150 : kind < 8 ? rng() % 1000 : 1000 + rng() % 3000;
    const std::size_t pieces = f.size == 0 ? 0 : rng() % (1 + f.size / 20);
    for (std::size_t i = 0; i < pieces; ++i) f.offsets.push_back(rng() % f.size);
    std::sort(f.offsets.begin(), f.offsets.end());
    f.offsets.erase(std::unique(f.offsets.begin(), f.offsets.end()), f.offsets.end());
    for (std::size_t i = 0; i < f.offsets.size(); ++i) f.lens.push_back(1 + rng() % 250);
    if (rng() % 8 == 0 && f.size > 0) f.text_end = rng() % f.size;
    if (rng() % 12 == 0 && !f.offsets.empty()) f.read_error = rng() % f.offsets.size();
    f.worker_cannot_open = rng() % 15 == 0;
    f.read_only = rng() % 40 == 0;
    f.passed = rng() % 12 == 0;
    f.inside_lines = rng() % 6 == 0;
    if (rng() % 4 == 0) f.stop_after = rng() % 6;
    return f;
}

std::vector<SimFile> random_folder(std::mt19937_64& rng)
{
    std::vector<SimFile> files(1 + rng() % 14);
    for (SimFile& f : files) f = random_file(rng);
    if (rng() % 3 == 0) {  // a big file near the end of the walk
        files.back().size = 3000 + rng() % 3000;
        files.back().offsets.clear();
        files.back().lens.clear();
        for (std::uint64_t at = 0; at < files.back().size; at += 1 + rng() % 150) {
            files.back().offsets.push_back(at);
            files.back().lens.push_back(1 + rng() % 120);
        }
    }
    return files;
}

using sim::seed_of_this_run;

// Millions of steps through random folders and the smallest limits, in any order of events:
// fixed seeds, and those from the seed of this run on.
TEST(HandOver, SeededRunsKeepEveryInvariantAndGiveOneReadersPieces)
{
    const std::uint64_t first_seed = seed_of_this_run();
    std::size_t steps = 0;
    for (std::uint64_t i = 0; i < 40000; ++i) {
        const std::uint64_t seed = i < 30000 ? i : first_seed + (i - 30000);
        std::mt19937_64 rng(seed);
        std::vector<SimFile> files = random_folder(rng);
        const dos::HandOverLimits limits = small_limits(rng, files.size());
        Sim sim(limits, std::move(files), seed);
        Seeded chooser(seed);
        const std::string fault = sim.run(chooser, 200000);
        ASSERT_EQ(fault, "") << "seed " << seed << " (SIM_SEED=" << seed << " replays it)";
        steps += sim.steps_;
    }
    std::printf("%zu steps\n", steps);
}

// Workers that are free and fast leave the tool no file to read itself: each file it opens
// next they have claimed (a file given up or a descriptor never given back would only cost
// speed, and would pass every other test).
TEST(HandOver, FreeWorkersLeaveTheToolNoFileOfItsOwn)
{
    const std::uint64_t first_seed = seed_of_this_run();
    for (std::uint64_t i = 0; i < 2000; ++i) {
        const std::uint64_t seed = i == 0 ? first_seed : i;
        std::mt19937_64 rng(seed);
        std::vector<SimFile> files = random_folder(rng);
        dos::HandOverLimits limits = small_limits(rng, files.size());
        limits.window = std::max<std::size_t>(limits.window, 2);
        limits.refill = 1;
        Sim sim(limits, std::move(files), seed);
        WorkersFirst chooser;
        ASSERT_EQ(sim.run(chooser, 200000), "") << "seed " << seed;
        ASSERT_EQ(sim.own_while_free_, 0U) << "seed " << seed;
    }
}

// A stop while a worker reads the tool's file: the rest it hands over is the tool's, and its
// word on whether its stream stopped short stands, unless the tool took all there was first.
TEST(HandOver, TheRestOfTheToolsFileAfterAStopIsAsItsWorkerTellsIt)
{
    struct Case {
        const char* name;
        bool taken_first;    // the tool takes what there is before the worker is done
        bool stopped_short;  // the worker's stream stops at a read the stop refused
        bool rest_taken, broken;
    };
    const Case cases[] = {
        {"stopped at its next read", false, true, true, true},
        {"its text ended before the stop", false, false, true, false},
        {"the tool took what there was first", true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dos::HandOverLimits limits;
        limits.files = 2;
        limits.held_bytes = 100;
        HandOver hand(limits);
        HandOver::Wakes wakes;
        hand.tool_opens(0, &wakes);  // the tool's own
        const HandOver::Work work = hand.worker_asks(0, &wakes);
        ASSERT_EQ(work.kind, HandOver::Work::Files);
        const Id job = work.jobs[0];
        hand.worker_opened(0, job, true, 1000, &wakes);
        ASSERT_EQ(hand.worker_hands(0, job, 101, &wakes), HandOver::Room::Take);
        ASSERT_EQ(hand.tool_opens(1, &wakes).job, job);
        hand.stop(&wakes);
        if (c.taken_first) {
            EXPECT_EQ(hand.tool_takes(job, 101, &wakes), HandOver::Take::AllLeft);
        }
        // Past the room of one file: the rest is taken in whatever it holds.
        const HandOver::Room room = hand.worker_hands(0, job, 101, &wakes);
        EXPECT_EQ(room, c.rest_taken ? HandOver::Room::Take : HandOver::Room::Drop);
        hand.worker_finishes(0, job, {true, c.stopped_short, false, false}, &wakes);
        EXPECT_EQ(hand.broken(job), c.broken);
        EXPECT_EQ(hand.check(), nullptr);
    }
}

// The stretches a file is cut into where no size is set: a quarter of its share per worker in
// whole blocks, four blocks at least (the block of each cut is read twice and its rest handed
// over), and no more than the most.
TEST(HandOver, StretchesOfTheirOwnSizeAreFourBlocksAtLeast)
{
    constexpr std::uint64_t kMiB = 1024 * 1024;
    struct Case {
        std::uint64_t size;
        unsigned workers;
        std::uint64_t stretch;
    };
    const Case cases[] = {
        {2 * kMiB, 12, 512 * 1024},    // a share of 43 KiB: four blocks
        {1 * kMiB, 1, 512 * 1024},     // a share of 256 KiB: four blocks still
        {40 * kMiB, 2, 5 * kMiB},      // a share of 5 MiB, below the most
        {1024 * kMiB, 12, 16 * kMiB},  // the most
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        dos::HandOverLimits limits;
        limits.files = 1;
        limits.workers = c.workers;
        limits.split_from = kMiB;
        limits.block = 128 * 1024;
        limits.most_stretch = 16 * kMiB;
        HandOver hand(limits);
        HandOver::Wakes wakes;
        hand.tool_opens(0, &wakes);
        const Id split = hand.tool_splits(0, c.size, &wakes);
        ASSERT_NE(split, HandOver::kNone);
        EXPECT_EQ(hand.split_end(split, 0), c.stretch);
    }
}

// Small folders, every order of events with up to two switches (one with three workers) away
// from an actor that could go on: each hand-over is crossed by every other event at every point.
struct SmallCase {
    const char* name;
    unsigned workers;
    std::size_t window, chunk, handles, held_bytes, held_total_bytes;
    std::vector<std::vector<std::uint64_t>> pieces;  // offsets of each file's pieces
    std::uint64_t split_from = UINT64_MAX;
    unsigned preemptions = 2;
};

const SmallCase kSmallCases[] = {
    {"OneWorkerWindowOfOne", 1, 1, 1, 1, 30, 30, {{0, 50}, {0}, {0, 60, 120}}},
    {"TwoWorkersWindowOfOne", 2, 1, 1, 2, 30, 30, {{0, 50}, {0, 70}, {0}}},
    {"TwoWorkersOneHandle", 2, 2, 1, 1, 30, 60, {{0, 50}, {}, {0, 70}}},
    {"TwoWorkersChunksOfTwo", 2, 2, 2, 2, 30, 40, {{0, 50}, {0, 70}, {0, 30}}},
    {"RoomForOnePieceOfAll", 2, 3, 1, 2, 200, 20, {{0, 50}, {0, 70, 140}, {0}}},
    {"ThreeWorkersAndASplit", 3, 2, 1, 3, 40, 60, {{0}, {0, 120, 250, 380, 510}}, 300, 1},
    {"TwoWorkersAndASplit", 2, 2, 1, 2, 40, 60, {{0}, {0, 120, 250, 380, 510}}, 300},
    {"ASplitAtTheEnd", 2, 2, 2, 2, 40, 40, {{0, 60}, {0, 110, 220, 330}}, 200},
};

void PrintTo(const SmallCase& c, std::ostream* out) { *out << c.name; }

class HandOverSmall : public testing::TestWithParam<SmallCase> {};
TEST_P(HandOverSmall, EveryOrderOfEventsKeepsEveryInvariant)
{
    const SmallCase& c = GetParam();
    dos::HandOverLimits l;
    l.workers = c.workers;
    l.window = c.window;
    l.refill = 1;
    l.chunk = c.chunk;
    l.handles = c.handles;
    l.held_bytes = c.held_bytes;
    l.held_total_bytes = c.held_total_bytes;
    l.block = kBlock;
    l.stretch = 2 * kBlock;
    l.split_from = c.split_from;
    std::vector<SimFile> files;
    for (const auto& offsets : c.pieces) {
        SimFile f;
        f.offsets = offsets;
        f.lens.assign(offsets.size(), 25);
        f.size = offsets.empty() ? 10 : offsets.back() + 25;
        files.push_back(f);
    }
    l.files = files.size();
    Replay replay(c.preemptions);
    std::size_t runs = 0;
    do {
        Sim sim(l, files, 1);
        const std::string fault = sim.run(replay, 10000);
        ASSERT_EQ(fault, "") << "run " << runs;
        ++runs;
    } while (replay.next());
    std::printf("%zu orders\n", runs);
}
INSTANTIATE_TEST_SUITE_P(HandOver, HandOverSmall, testing::ValuesIn(kSmallCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
