// SPDX-License-Identifier: MIT
// The whole walk under one simulation: the read-ahead's own code and the piece source on files
// in memory, its workers stepped one at a time in a seeded order from the tool's thread, the
// tool's reading of every file and its report, and the files changed while the report waits;
// byte for byte the report the tool's own reader gives alone, under the same changes at the
// same points of the report.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "host_source.h"
#include "keyword_filter.h"
#include "memory_files.h"
#include "piece_source.h"
#include "read_ahead.h"
#include "sim_seed.h"

namespace {

using Rng = std::mt19937_64;

std::uint64_t g_seed = 0;  // of the run under way, for a hang that ends the test

using sim::seed_of_this_run;

std::size_t below(Rng& rng, std::size_t n) { return n == 0 ? 0 : rng() % n; }
bool chance(Rng& rng, unsigned percent) { return rng() % 100 < percent; }

struct Walk final : dos::WalkFiles {
    std::vector<std::string> names;
    std::vector<bool> yielded;
    std::size_t entries() const override { return names.size(); }
    bool selected(std::size_t i) const override { return yielded[i]; }
    const std::string& host_name(std::size_t i) const override { return names[i]; }
};

// Lines of words, some of them keywords, some ending in CR LF, some longer than a piece.
std::string lines(Rng& rng, std::size_t bytes)
{
    static const char* const words[] = {"key", "other",    "KEY", "nothing", "x", "ke",
                                        "y",   "otherkey", "\t",  " ",       "z0"};
    std::string s;
    while (s.size() < bytes) {
        const std::size_t n = 1 + below(rng, chance(rng, 5) ? 400 : 12);
        for (std::size_t w = 0; w < n; ++w) s += words[below(rng, std::size(words))];
        s += chance(rng, 30) ? "\r\n" : "\n";
    }
    return s;
}

// A file of one of the kinds the reader knows: empty, small, with CRs, cut by a 0x1A, without
// a last line feed, with NUL bytes, without any keyword, or big enough for stretches.
std::string file_of_some_kind(Rng& rng, bool* big)
{
    *big = false;
    switch (below(rng, 9)) {
        case 0:
            return "";
        case 1:
            return lines(rng, 1 + below(rng, 200));
        case 2:
            return lines(rng, 100) + "\x1a" + lines(rng, 100);
        case 3:
            return lines(rng, 50) + "key without a line feed";
        case 4:
            return std::string(below(rng, 3000), '\0') + "key\n" + lines(rng, 500);
        case 5:
            return std::string(1 + below(rng, 9000), 'n') + "\n";
        case 6:
            *big = true;
            return lines(rng, 260 * 1024 + below(rng, 400 * 1024));
        default:
            return lines(rng, below(rng, 20000));
    }
}

// Everything a run is made of that both readings share, from its seed.
struct Plan {
    std::vector<std::pair<std::string, std::string>> files;
    Walk walk;
    std::size_t flush_at = 0;  // report bytes that fill the console's buffer
    std::size_t max_len = 0;
    bool for_writing = false;
    std::size_t read_step = SIZE_MAX;
    std::size_t handle_limit = SIZE_MAX;
    std::uint64_t worker_open_fails = 0;
    std::vector<bool> denied;
    std::vector<std::uint64_t> fail_at;
    std::uint64_t changes_seed = 0;
    unsigned change_percent = 0;  // at each write of the report
    // Instead: at the write of a line across a stretch's start, as like as not, the file of
    // that line rewritten just past each stretch's start (rewrite_past_the_cuts).
    bool rewrites_at_cuts = false;
    // Allocations of the read-ahead and the piece source that fail, at points drawn from
    // allocations_seed: on a worker's thread about one in workers_allocations_fail (0: none),
    // and on the tool's one in four where tools_allocations_fail.
    std::uint64_t workers_allocations_fail = 0;
    bool tools_allocations_fail = false;
    std::uint64_t allocations_seed = 0;
    // By entry: read through next_piece, every piece reported, as the tool reads a file where
    // no filter applies; none where it is left empty.
    std::vector<bool> unfiltered;
    dos::ReadAheadLimits limits;

    Plan(std::uint64_t seed, bool with_changes)
    {
        Rng rng(seed);
        const std::size_t n = 5 + below(rng, 26);
        int bigs = 0;
        for (std::size_t i = 0; i < n; ++i) {
            bool big = false;
            std::string bytes = file_of_some_kind(rng, &big);
            if (big && ++bigs > 2) bytes.resize(below(rng, 5000));  // a few, for the time
            files.emplace_back(std::string("f").append(std::to_string(i)), std::move(bytes));
            walk.names.push_back(files.back().first);
            walk.yielded.push_back(!chance(rng, 10));
        }
        flush_at = chance(rng, 50) ? 1 + below(rng, 100) : 1 + below(rng, 4096);
        max_len = chance(rng, 30) ? 1 + below(rng, 40) : 254;
        for_writing = chance(rng, 50);
        // Reads that come short before the end, as on a network drive; drawn apart in a folder
        // with a file to split, so that the draws after this one stay what they were.
        Rng reads(seed ^ 0x12eadU);
        Rng& short_reads = bigs == 0 ? rng : reads;
        read_step = chance(short_reads, 40) ? 1 + below(short_reads, 70000) : SIZE_MAX;
        handle_limit = chance(rng, 30) ? 1 + below(rng, 6) : SIZE_MAX;
        // Files that cannot be opened, and reads that fail from an offset on, are the files'
        // own, whoever reads them; a worker's open may also lack memory now and then.
        for (const auto& file : files) {
            denied.push_back(with_changes && chance(rng, 5));
            fail_at.push_back(with_changes && chance(rng, 5) ? below(rng, file.second.size() + 1)
                                                             : UINT64_MAX);
        }
        worker_open_fails = with_changes && chance(rng, 30) ? 1 + below(rng, 6) : 0;
        changes_seed = rng();
        change_percent = with_changes ? static_cast<unsigned>(below(rng, 60)) : 0;
        limits.threads = false;
        limits.workers = 1 + static_cast<unsigned>(below(rng, 4));
        limits.big_file = 0;
        limits.many_files = 1;
        limits.window = 1 + below(rng, 12);
        limits.refill = 1 + below(rng, limits.window);
        limits.held_bytes = 1024 + below(rng, 64 * 1024);
        limits.held_total_bytes = limits.held_bytes + below(rng, 256 * 1024);
        limits.split_from = 256 * 1024;
        limits.stretch = dos::TextReader::kBlock * (1 + below(rng, 2));
        limits.stretches_ahead = below(rng, 4);
    }

    /// About one entry in three read unfiltered.
    void read_some_unfiltered(std::uint64_t seed)
    {
        Rng rng(seed ^ 0x0f11U);
        unfiltered.clear();
        for (std::size_t i = 0; i < files.size(); ++i) unfiltered.push_back(chance(rng, 33));
    }
    bool read_unfiltered(std::size_t i) const { return i < unfiltered.size() && unfiltered[i]; }

    // A line longer than a stretch, or two, at a line start of each file read in stretches, so
    // that the line a stretch's cut falls in starts stretches before it.
    void give_lines_longer_than_a_stretch(std::uint64_t seed)
    {
        Rng rng(seed ^ 0x10e9U);
        for (auto& file : files) {
            std::string& bytes = file.second;
            if (bytes.size() < limits.split_from) continue;
            std::string line = lines(rng, limits.stretch + below(rng, 3 * limits.stretch));
            std::replace(line.begin(), line.end(), '\n', ' ');
            const std::size_t at = bytes.find('\n', below(rng, bytes.size()));
            bytes.insert(at == std::string::npos ? bytes.size() : at + 1, line + "\n");
        }
    }

    void make(MemoryFiles& files_in_memory) const
    {
        for (std::size_t i = 0; i < files.size(); ++i) {
            files_in_memory.write(files[i].first, files[i].second);
            files_in_memory.named(files[i].first)->in_stretches =
                files[i].second.size() >= limits.split_from;
            files_in_memory.named(files[i].first)->denied = denied[i];
            files_in_memory.named(files[i].first)->fail_at = fail_at[i];
        }
        files_in_memory.read_step = read_step;
        files_in_memory.worker_open_fails = worker_open_fails;
        files_in_memory.handle_limit = handle_limit;
    }
};

// What may happen to the folder while the report waits, drawn from the folder alone so that
// both readings draw the same: names renamed over, renamed away, removed and made again, files
// with or without a name appended to, truncated, rewritten in place, made read-only; files
// read in stretches among them.
void change_the_folder(MemoryFiles& files, Rng& rng, const Walk& walk)
{
    const auto& all = files.files();
    MemoryFiles::File& file = *all[below(rng, all.size())];
    const std::string& name = walk.names[below(rng, walk.names.size())];
    const std::string& other = walk.names[below(rng, walk.names.size())];
    const std::size_t kind = below(rng, 9);
    switch (kind) {
        case 0:
            return files.append(file, lines(rng, 1 + below(rng, 3000)));
        case 1:
            return files.truncate(file, below(rng, file.bytes.size() + 1));
        case 2:
            return files.rewrite(file, below(rng, file.bytes.size() + 1), lines(rng, 200));
        case 3:
            return files.set_read_only(file, !file.read_only);
        case 4:
            return files.rename(name, other);
        case 5:
            return files.rename(name, std::string("away").append(std::to_string(rng() % 1000)));
        case 6:
            return files.remove(name);
        case 7:
            return files.write(name, lines(rng, below(rng, 5000)));
        default:
            return files.rewrite(file, 0, "");  // the same bytes, later times
    }
}

// Whether a piece the filter flagged holds a keyword, as the tool then looks: before its first
// NUL, a to z as A to Z.  (The filter may flag more, and what more may depend on where the
// reader's buffer stands in memory: a run of NUL bytes is passed over where it fills 32 bytes
// at an address a multiple of 256.)
bool holds_a_keyword(const char* piece, std::size_t len)
{
    std::string text(piece, std::find(piece, piece + len, '\0'));
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text.find("KEY") != std::string::npos || text.find("OTHER") != std::string::npos;
}

// The report as the console forms it: bytes go out when its buffer is full, and the tool
// waits in each write until it is done, when `written` runs.
struct Report {
    static constexpr std::string_view kAcrossACut = "cutKEY";  // ends a line across a cut
    std::string out;
    std::string across_a_cut;  // the file of such a line put since the last write
    std::string buffer;
    std::size_t flush_at = 0;
    std::function<void()> written;

    // The piece where it holds a keyword, or every piece.
    void put(const std::string& name, const char* piece, std::size_t len, bool every = false)
    {
        if (!every && !holds_a_keyword(piece, len)) return;
        if (std::string_view(piece, len).find(kAcrossACut) != std::string_view::npos)
            across_a_cut = name;
        buffer += name;
        buffer += ": ";
        buffer.append(piece, len);
        buffer += '\n';
        if (buffer.size() >= flush_at) flush();
    }
    void cannot_open(const std::string& name)
    {
        buffer += name + ": cannot be opened\n";
        if (buffer.size() >= flush_at) flush();
    }
    void flush()
    {
        if (buffer.empty()) return;
        out += buffer;
        buffer.clear();
        written();
    }
};

// Lines with keywords, and across each stretch's start a line that ends in the mark of one,
// now and then one to three stretches long.
std::string lines_across_cuts(Rng& rng, std::size_t bytes, std::uint64_t stretch)
{
    std::string s;
    while (s.size() < bytes) {
        const std::uint64_t cut = (s.size() / stretch + 1) * stretch;
        std::string line = lines(rng, 1 + below(rng, 80));
        line.pop_back();
        if (s.size() + line.size() + 1 >= cut) {
            std::uint64_t past = 1 + below(rng, 300);
            if (chance(rng, 15)) past += stretch * (1 + below(rng, 3));
            line = lines(rng, cut - s.size() + past);
            std::replace(line.begin(), line.end(), '\n', ' ');
            std::replace(line.begin(), line.end(), '\r', ' ');
            line += Report::kAcrossACut;
        }
        s += line + (chance(rng, 20) ? "\r\n" : "\n");
    }
    return s;
}

// The file rewritten in place just past each stretch's start, where the stretch before is cut.
void rewrite_past_the_cuts(MemoryFiles& files, Rng& rng, MemoryFiles::File& file,
                           std::uint64_t stretch)
{
    for (std::uint64_t at = stretch; at < file.bytes.size(); at += stretch) {
        const std::size_t past = below(rng, 1000);  // mostly past the lines across it
        files.rewrite(file, at + past, lines(rng, 1 + below(rng, 100)));
    }
}

// What may change at a write of the report, drawn alike by both readings.
void change_at_a_write(MemoryFiles& files, Rng& rng, const Plan& plan, Report& report)
{
    if (!plan.rewrites_at_cuts) {
        if (chance(rng, plan.change_percent)) change_the_folder(files, rng, plan.walk);
        return;
    }
    if (!report.across_a_cut.empty() && chance(rng, 50))
        rewrite_past_the_cuts(files, rng, *files.named(report.across_a_cut), plan.limits.stretch);
    report.across_a_cut.clear();
}

KeywordFilter& the_filter()
{
    static KeywordFilter filter = [] {
        KeywordFilter f;
        const std::string_view words[] = {"KEY", "OTHER"};
        f.build(words);
        return f;
    }();
    return filter;
}

// One CPU: the tool's own reader over each file, opened at its turn.
std::string read_alone(const Plan& plan)
{
    MemoryFiles files;
    plan.make(files);
    Rng changes(plan.changes_seed);
    Report report;
    report.flush_at = plan.flush_at;
    report.written = [&] { change_at_a_write(files, changes, plan, report); };
    auto reader = std::make_unique<dos::TextReader>();
    std::vector<char> piece(plan.max_len + 1);
    for (std::size_t i = 0; i < plan.walk.entries(); ++i) {
        if (!plan.walk.selected(i)) continue;
        const std::string& name = plan.walk.names[i];
        dos::host::FileIdentity opened{};
        const dos::host::Handle handle = files.open_listed(name, plan.for_writing, &opened);
        if (handle == dos::host::kNoHandle) {
            report.cannot_open(name);
            continue;
        }
        dos::HostSource bytes;
        bytes.attach(handle, files);
        bytes.knows_size(opened.size, 0);
        reader->start(&bytes);
        std::size_t len = 0;
        const bool unfiltered = plan.read_unfiltered(i);
        while (unfiltered ? reader->next_piece(piece.data(), plan.max_len, &len)
                          : reader->next_candidate(piece.data(), plan.max_len, &len, the_filter()))
            report.put(name, piece.data(), len, unfiltered);
        files.close(handle);
    }
    report.flush();
    return report.out;
}

// Allocations of the read-ahead and the piece source that fail at points drawn from the plan:
// on a worker's thread the allocation fails; on the tool's, the workers first give back what
// they hold, as the program's new handler has them, and the allocation tried again fails or not.
class FailingAllocations final : public dos::host::Allocations {
public:
    explicit FailingAllocations(const Plan& plan)
        : rng_(plan.allocations_seed),
          every_(plan.workers_allocations_fail),
          tools_(plan.tools_allocations_fail)
    {
        next_ = draw();
    }
    void on_a_workers_thread() override
    {
        if (every_ == 0 || ++count_ < next_) return;
        next_ = draw();
        ++failed_;
        throw std::bad_alloc();
    }
    void on_the_tools_thread() override
    {
        if (!tools_ || !chance(rng_, 25)) return;
        ++failed_;
        ahead->stop();
        if (chance(rng_, 50)) throw std::bad_alloc();
    }
    std::size_t failed() const { return failed_; }
    dos::ReadAhead* ahead = nullptr;

private:
    std::uint64_t draw() { return count_ + 1 + below(rng_, 2 * every_); }
    Rng rng_;
    std::uint64_t every_;
    bool tools_;
    std::uint64_t count_ = 0;
    std::uint64_t next_ = 0;
    std::size_t failed_ = 0;
};

// Every CPU: the read-ahead and a piece source for each file, its workers stepped by the seed
// wherever the tool would sleep, between pieces and while the report waits.
class Stepped {
public:
    // memory_short_at: the write of the report at which the tool's thread lacks memory, and
    // the workers give theirs back (stop), mid-file as like as not.
    Stepped(const Plan& plan, std::uint64_t seed, bool patient,
            std::size_t memory_short_at = SIZE_MAX)
        : plan_(plan),
          steps_(seed ^ 0x5eedU),
          patient_(patient),
          memory_short_at_(memory_short_at),
          allocations_(plan)
    {
        plan.make(files_);
        ahead_ = std::make_unique<dos::ReadAhead>(&writes_, plan.limits);
        ahead_->use_files(files_);
        allocations_.ahead = ahead_.get();
        ahead_->use_allocations(allocations_);
        ended_.assign(plan.limits.workers, false);
        ahead_->step_while_the_tool_waits([this] {
            if (step_one()) return;
            std::fprintf(stderr, "seed %llu: the tool waits for nobody\n",
                         static_cast<unsigned long long>(g_seed));
            std::abort();
        });
    }

    std::string read()
    {
        Rng changes(plan_.changes_seed);
        Report report;
        report.flush_at = plan_.flush_at;
        report.written = [&] {
            some_steps(8);
            if (report_writes_++ == memory_short_at_) {
                const std::size_t reads = files_.reads();
                ahead_->stop();
                reads_in_stop_ += files_.reads() - reads;
            }
            change_at_a_write(files_, changes, plan_, report);
            some_steps(8);
            ++writes_;  // counted once it is done
        };
        auto source = std::make_unique<dos::PieceSource>();
        ahead_->begin_walk(&plan_.walk);
        for (std::size_t i = 0; i < plan_.walk.entries(); ++i)
            if (plan_.walk.selected(i)) read_entry(i, *source, report);
        ahead_->stop();
        report.flush();
        return report.out;
    }

    const MemoryFiles& files() const { return files_; }
    std::size_t allocations_failed() const { return allocations_.failed(); }
    // Files the tool read itself while the read-ahead ran, and files it read at all then.
    std::size_t read_by_the_tool() const { return by_the_tool_; }
    std::size_t read_while_running() const { return while_running_; }
    // Later stretches of files in stretches that workers read.
    std::size_t stretches_served() const { return stretches_served_; }
    // Reads of the folder while the workers stopped, memory short: none, the rest of the
    // last read of the tool's file is all that its worker hands over then.
    std::size_t reads_in_stop() const { return reads_in_stop_; }

private:
    void read_entry(std::size_t i, dos::PieceSource& source, Report& report)
    {
        const std::string& name = plan_.walk.names[i];
        if (patient_) all_steps();
        const bool running = ahead_->running();
        if (!source.open_entry(*ahead_, i, name, plan_.for_writing)) {
            report.cannot_open(name);
            return;
        }
        while_running_ += running ? 1 : 0;
        by_the_tool_ += running && !source.served_by_worker() ? 1 : 0;
        std::vector<char> piece(plan_.max_len + 1);
        std::size_t len = 0;
        const bool unfiltered = plan_.read_unfiltered(i);
        while (unfiltered ? source.next_piece(piece.data(), plan_.max_len, &len)
                          : source.next_flagged(piece.data(), plan_.max_len, &len, the_filter())) {
            report.put(name, piece.data(), len, unfiltered);
            if (!patient_) some_steps(3);
        }
        stretches_served_ += source.stretches_served();
        source.close();
        if (!patient_) some_steps(40);
    }

    // One step of a worker that may move, chosen by the seed; false if none may.
    bool step_one()
    {
        std::vector<unsigned> movers;
        for (unsigned me = 0; me < ended_.size(); ++me)
            if (!ended_[me] && !ahead_->worker_asleep(me)) movers.push_back(me);
        if (movers.empty()) return false;
        const unsigned me = movers[below(steps_, movers.size())];
        files_.faults_on = true;  // a worker's opens, not the tool's
        ended_[me] = ahead_->step_worker(me) == dos::ReadAhead::WorkerStep::End;
        files_.faults_on = false;
        return true;
    }
    void some_steps(std::size_t most)
    {
        if (patient_) return all_steps();
        for (std::size_t n = below(steps_, most + 1); n > 0 && ahead_->running() && step_one();
             --n) {
        }
    }
    void all_steps()
    {
        while (ahead_->running() && step_one()) {
        }
    }

    const Plan& plan_;
    Rng steps_;
    bool patient_;
    MemoryFiles files_;
    std::atomic<std::uint64_t> writes_{0};
    std::unique_ptr<dos::ReadAhead> ahead_;
    std::vector<bool> ended_;
    std::size_t by_the_tool_ = 0;
    std::size_t while_running_ = 0;
    std::size_t stretches_served_ = 0;
    std::size_t memory_short_at_;
    std::size_t reads_in_stop_ = 0;
    std::size_t report_writes_ = 0;
    FailingAllocations allocations_;
};

// Seeds 1 to `fixed`, then those in `also`, then `random` from the seed of this run on.
template <typename Run>
void for_each_seed(std::uint64_t fixed, std::uint64_t random, Run run,
                   std::initializer_list<std::uint64_t> also = {})
{
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t i = 1; i <= fixed; ++i) seeds.push_back(i);
    seeds.insert(seeds.end(), also);
    const std::uint64_t first = seed_of_this_run();
    for (std::uint64_t i = 0; i < random; ++i) seeds.push_back(first + i);
    for (const std::uint64_t seed : seeds) {
        g_seed = seed;
        run(g_seed);
        if (testing::Test::HasFatalFailure()) return;
    }
}

// Where two reports part, with a little of each from there; empty where they are the same.
std::string difference(const std::string& got, const std::string& alone)
{
    if (got == alone) return "";
    std::size_t at = 0;
    while (at < got.size() && at < alone.size() && got[at] == alone[at]) ++at;
    const std::size_t from = at < 40 ? 0 : at - 40;
    return "byte " + std::to_string(at) + " of " + std::to_string(alone.size()) + ": every CPU \"" +
           got.substr(from, 120) + "\", one CPU \"" + alone.substr(from, 120) + "\"";
}

std::string replay(std::uint64_t seed) { return " (SIM_SEED=" + std::to_string(seed) + ")"; }

TEST(WalkSim, EveryCpuReportsAsOneUnderChangesWhileTheReportWaits)
{
    // Beside the fixed seeds, seeds that once parted the reports.  3246141875: a file in
    // stretches, appended to and then truncated while the tool's own reader stood past its
    // stretch's end in a block it had read before, which it read again, appended bytes and all.
    // Reads that came short, in a file in stretches changed while the report waited: a later
    // stretch's reads, from its own start, stood elsewhere than one reader's, and the tool read
    // on from the next of them, where the change was seen in a stretch (222, 753, after the
    // tool's own first stretch 1848) or at the end of the first, in the next (1659, 2712).
    const auto parted_once = {std::uint64_t{3246141875}, std::uint64_t{222},  std::uint64_t{753},
                              std::uint64_t{1848},       std::uint64_t{1659}, std::uint64_t{2712}};
    bool unfiltered = false;  // and then some entries read on through next_piece
    const auto run = [&](std::uint64_t seed) {
        Plan plan(seed, true);
        if (unfiltered) plan.read_some_unfiltered(seed);
        Stepped stepped(plan, seed, false);
        const std::string report = stepped.read();
        const std::string parted = difference(report, read_alone(plan));
        ASSERT_TRUE(parted.empty()) << parted << ", seed " << seed << replay(seed);
        ASSERT_EQ(stepped.files().handles_held(), 0U) << "descriptors kept, seed " << seed;
        ASSERT_EQ(stepped.files().bad_closes(), 0U) << "seed " << seed;
    };
    for_each_seed(80, 20, run, parted_once);
    unfiltered = true;
    for_each_seed(60, 10, run);
}

// Lines longer than a stretch in the files read in stretches: a stretch whose first line
// starts in an earlier stretch, and a cut whose line goes on past the next stretch's end.
TEST(WalkSim, LinesLongerThanAStretchAreReadAsOneReaderReadsThem)
{
    // Beside the fixed seeds, seeds that once parted the reports (2206117987 with clang, 100025
    // with g++): the tool's own reader, cut at a line start past the end of the next stretch,
    // which nobody claimed, read that stretch again from the block it was cut in, changed
    // since, and the file ended there.  701726 (clang): a worker's stretch was cut past the end
    // of the next, which its worker found inside a line, and the tool read the one after it,
    // which nobody claimed, again from the block of that cut.
    const auto parted_once = {std::uint64_t{2206117987}, std::uint64_t{100025},
                              std::uint64_t{701726}};
    std::size_t split = 0;
    const auto run = [&](std::uint64_t seed) {
        Plan plan(seed, true);
        plan.give_lines_longer_than_a_stretch(seed);
        // Every other seed, workers that seldom start or lack memory, so that the tool reads
        // stretches itself, and goes on past their cuts into stretches nobody claimed.
        Rng memory(seed ^ 0x10e9a110cU);
        plan.workers_allocations_fail = seed % 2 == 0 ? 0 : 1 + below(memory, 3);
        plan.allocations_seed = memory();
        Stepped stepped(plan, seed, false);
        const std::string parted = difference(stepped.read(), read_alone(plan));
        ASSERT_TRUE(parted.empty()) << parted << ", seed " << seed << replay(seed);
        ASSERT_EQ(stepped.files().handles_held(), 0U) << "descriptors kept, seed " << seed;
        for (const auto& file : plan.files) split += file.second.size() >= plan.limits.split_from;
    };
    for_each_seed(60, 10, run, parted_once);
    EXPECT_GT(split, 30U) << "hardly a file in stretches";
}

// Files in stretches, the first one the tool's own, the second one a worker's; workers that
// often lack memory, so that stretches are left to the tool; and the lines across the
// stretches' starts, now and then longer than a stretch.  As like as not, at the write of such
// a line, its file is rewritten just past each stretch's start.  Where the tool then reads on
// past that stretch's cut, its own reader's or a worker's, it holds the rest of that block as
// one reader holds it, read before the rewrite: read again, it is another.
TEST(WalkSim, TheToolReadsOnFromACutWithTheRestOfItsBlockAsReadThen)
{
    // Beside the fixed seeds, seeds that once parted the reports in the g++ build.  9000034:
    // the look found the file changed at the end of a worker's stretch, and the tool took the
    // next stretch from the worker that had read the block of the cut after the change.
    // 9000046: the worker of a first stretch had no memory to keep the rest at its cut in.
    const auto parted_once = {std::uint64_t{9000034}, std::uint64_t{9000046}};
    std::size_t served = 0;
    const auto run = [&](std::uint64_t seed) {
        Plan plan(seed, false);
        Rng rng(seed ^ 0xc07U);
        plan.files.resize(2);
        plan.walk.names.resize(2);
        plan.walk.yielded.assign(2, true);
        for (auto& file : plan.files)
            file.second = lines_across_cuts(rng, plan.limits.split_from + below(rng, 600 * 1024),
                                            plan.limits.stretch);
        plan.denied.assign(2, false);
        plan.fail_at.assign(2, UINT64_MAX);
        plan.max_len = 254;
        plan.flush_at = 1;
        plan.rewrites_at_cuts = true;
        plan.workers_allocations_fail = below(rng, 4);
        plan.allocations_seed = rng();
        Stepped stepped(plan, seed, false);
        const std::string parted = difference(stepped.read(), read_alone(plan));
        ASSERT_TRUE(parted.empty()) << parted << ", seed " << seed << replay(seed);
        ASSERT_EQ(stepped.files().handles_held(), 0U) << "descriptors kept, seed " << seed;
        served += stepped.stretches_served();
    };
    for_each_seed(60, 10, run, parted_once);
    EXPECT_GT(served, 15U) << "hardly a stretch read by a worker";
}

// Memory short on the tool's thread at a write of the report: the workers stop, and the tool
// reads on from what it was handed of the file it reads, which stays its own, the folder
// changed at that write as at any other.  The worker of that file hands over the rest of the
// block it read; else the tool would read the block again after the change, where one reader
// still held it as read before.
TEST(WalkSim, MemoryShortMidFileLeavesTheToolWhatItWasHanded)
{
    // Beside the fixed seeds, seeds that once parted the reports: the file the tool read
    // changed at the write at which memory ran short, part way through a block read ahead.
    const auto parted_once = {std::uint64_t{69}, std::uint64_t{137}, std::uint64_t{1374}};
    const auto run = [](std::uint64_t seed) {
        const Plan plan(seed, true);
        Rng memory(seed ^ 0x5407U);
        Stepped stepped(plan, seed, false, below(memory, 40));
        const std::string parted = difference(stepped.read(), read_alone(plan));
        ASSERT_TRUE(parted.empty()) << parted << ", seed " << seed << replay(seed);
        ASSERT_EQ(stepped.files().handles_held(), 0U) << "descriptors kept, seed " << seed;
        ASSERT_EQ(stepped.reads_in_stop(), 0U) << "seed " << seed << replay(seed);
    };
    for_each_seed(60, 10, run, parted_once);
}

// Allocations of the read-ahead and the piece source fail at points drawn from the seed, on the
// workers' side and on the tool's (where the workers give theirs back first), while the folder
// changes as the report waits: each falls back to what one CPU does.
TEST(WalkSim, FailedAllocationsFallBackToWhatOneCpuDoes)
{
    // Beside the fixed seeds, seeds that once parted the reports.  1400: no worker could start,
    // and the tool read every stretch of a file itself, each time reading again the block it
    // was cut in, which had changed since.
    const auto parted_once = {std::uint64_t{1400}};
    std::size_t failed = 0;
    const auto run = [&](std::uint64_t seed) {
        Plan plan(seed, true);
        Rng memory(seed ^ 0xa110cU);
        plan.workers_allocations_fail = 1 + below(memory, 60);
        plan.tools_allocations_fail = true;
        plan.allocations_seed = memory();
        Stepped stepped(plan, seed, false);
        const std::string parted = difference(stepped.read(), read_alone(plan));
        ASSERT_TRUE(parted.empty()) << parted << ", seed " << seed << replay(seed);
        ASSERT_EQ(stepped.files().handles_held(), 0U) << "descriptors kept, seed " << seed;
        ASSERT_EQ(stepped.files().bad_closes(), 0U) << "seed " << seed;
        failed += stepped.allocations_failed();
    };
    for_each_seed(60, 10, run, parted_once);
    EXPECT_GT(failed, 80U) << "allocations hardly failed";
}

// Workers that are free and are always let go on leave the tool no file to read itself
// while the read-ahead runs (a descriptor never given back, or a file never claimed, would
// cost only speed, and would pass the test above).
TEST(WalkSim, FreeWorkersLeaveTheToolNoFileToReadItself)
{
    std::size_t served = 0;
    for_each_seed(40, 10, [&](std::uint64_t seed) {
        Plan plan(seed, false);
        // Room enough for the whole folder, and workers woken as soon as there is work: a
        // window woken seldom, or room that runs out, leaves files to the tool by design.
        plan.limits.window = 64;
        plan.limits.refill = 1;
        plan.limits.held_bytes = plan.limits.held_total_bytes = 64 << 20;
        plan.handle_limit = plan.limits.workers + 2;  // the tool's, and one to spare
        Stepped stepped(plan, seed, true);
        const std::string report = stepped.read();
        const std::string parted = difference(report, read_alone(plan));
        ASSERT_TRUE(parted.empty()) << parted << ", seed " << seed << replay(seed);
        ASSERT_EQ(stepped.read_by_the_tool(), 0U)
            << "of " << stepped.read_while_running() << ", seed " << seed << replay(seed);
        served += stepped.read_while_running();
    });
    EXPECT_GT(served, 300U) << "the read-ahead hardly ran";
}

}  // namespace
