// SPDX-License-Identifier: MIT
// The read-ahead: each file's pieces are exactly those the tool's own reader would hand out at
// that point of the report, whether a worker read them or not.
#include "read_ahead.h"
#include "piece_source.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_source.h"
#include "keyword_filter.h"
#include "scan_model.h"
#include "temp_dir.h"

namespace {

constexpr std::size_t kPiece = 254;

// The files of a walk: every name is yielded but the empty ones.
struct Names final : dos::WalkFiles {
    std::vector<std::string> names;
    std::size_t entries() const override { return names.size(); }
    bool selected(std::size_t i) const override { return !names[i].empty(); }
    const std::string& host_name(std::size_t i) const override { return names[i]; }
};

// The tool's own reader over a file, and what may happen to the file between two pieces.
struct Direct {
    dos::HostSource bytes;
    std::unique_ptr<dos::TextReader> reader = std::make_unique<dos::TextReader>();
    explicit Direct(const std::string& name)
    {
        bytes.attach(dos::host::open_listed(name, false));
        EXPECT_NE(bytes.handle(), dos::host::kNoHandle) << name;
        reader->start(&bytes);
    }
    ~Direct() { dos::host::close(bytes.handle()); }
    bool next(std::string* piece, const KeywordFilter& filter)
    {
        char buf[kPiece + 1];
        std::size_t len = 0;
        if (!reader->next_candidate(buf, kPiece, &len, filter)) return false;
        piece->assign(buf, len);
        return true;
    }
};

std::vector<std::string> read_directly(const std::string& name, const KeywordFilter& filter)
{
    Direct d(name);
    std::vector<std::string> pieces;
    for (std::string p; d.next(&p, filter);) pieces.push_back(p);
    return pieces;
}

// The pieces of entry i through a PieceSource; `between(n)` runs after the n-th piece.
std::vector<std::string> read_through(dos::ReadAhead& ahead, std::size_t i, const std::string& name,
                                      const KeywordFilter& filter, bool* from_worker = nullptr,
                                      const std::function<void(std::size_t)>& between = {})
{
    auto source = std::make_unique<dos::PieceSource>();
    std::vector<std::string> pieces;
    if (!source->open_entry(ahead, i, name, true)) return {"(cannot open)"};
    if (from_worker != nullptr) *from_worker = source->served_by_worker();
    char buf[kPiece + 1];
    std::size_t len = 0;
    while (source->next_flagged(buf, kPiece, &len, filter)) {
        pieces.emplace_back(buf, len);
        if (between) between(pieces.size());
    }
    source->close();
    return pieces;
}

std::string text(int lines, const std::string& line)
{
    std::string s;
    for (int i = 0; i < lines; ++i) s += line;
    return s;
}

// A folder of files of every kind the reader knows, read ahead from its first file on.
struct Folder {
    ScopedTempDir dir;
    KeywordFilter filter;
    Names walk;
    std::atomic<std::uint64_t> writes{0};

    Folder()
    {
        const std::string_view words[] = {"key", "other"};
        filter.build(words);
        const std::vector<std::pair<std::string, std::string>> files = {
            {"first", "key\n"},
            {"empty", ""},
            {"none", text(5000, "nothing to see here\n")},
            {"few", "a\nthe key\nb\r\nKEY and other\n" + text(3000, "x\n")},
            {"long", std::string(300000, 'z') + "key" + std::string(1000, 'z') + "\nkey\n"},
            {"crlf", text(2000, "key\r\nother\r\n")},
            {"sub",
             "key\n\x1a"
             "key\n"},
            {"last", "no line feed key"},
            {"many", text(100000, "key other\n")},  // more than a worker may hold at once
        };
        for (const auto& [name, bytes] : files) {
            write_file(name, bytes);
            walk.names.push_back(name);
        }
    }
    dos::ReadAheadLimits limits(unsigned workers) const
    {
        dos::ReadAheadLimits l;
        l.workers = workers;
        l.big_file = 0;  // from the first file on
        return l;
    }
};

// Waits until the workers are done with everything they may take: every one of them sleeps.
void settle(dos::ReadAhead& ahead)
{
    ASSERT_TRUE(ahead.wait_until_workers_sleep(120)) << "the workers never all slept";
}

class ReadAheadWorkers : public testing::TestWithParam<unsigned> {};
TEST_P(ReadAheadWorkers, PiecesAreExactlyWhatTheReaderHandsOut)
{
    Folder f;
    dos::ReadAhead ahead(&f.writes, f.limits(GetParam()));
    ahead.begin_walk(&f.walk);
    int served = 0;
    for (std::size_t i = 0; i < f.walk.names.size(); ++i) {
        bool from_worker = false;
        EXPECT_EQ(read_through(ahead, i, f.walk.names[i], f.filter, &from_worker),
                  read_directly(f.walk.names[i], f.filter))
            << f.walk.names[i];
        served += from_worker ? 1 : 0;
        if (i == 0) settle(ahead);
    }
    EXPECT_GT(served, 0) << "no worker read a file";
}
INSTANTIATE_TEST_SUITE_P(ReadAhead, ReadAheadWorkers, testing::Values(1U, 3U));

// Without threads, the workers stepped in a seeded order from the tool's thread, as a
// simulation steps them, the big file in stretches among them: the same pieces.
TEST(ReadAhead, WorkersSteppedWithoutThreadsGiveTheReadersPieces)
{
    Folder f;
    constexpr unsigned kWorkers = 3;
    int served = 0;
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
        std::mt19937_64 rng(seed);
        dos::ReadAheadLimits l = f.limits(kWorkers);
        l.threads = false;
        l.split_from = 256 * 1024;
        l.stretch = dos::TextReader::kBlock;
        dos::ReadAhead ahead(&f.writes, l);
        std::vector<bool> ended(kWorkers, false);
        // One step of a worker that may move, chosen by the seed; false if none may.
        const auto step_one = [&] {
            std::vector<unsigned> movers;
            for (unsigned me = 0; me < kWorkers; ++me)
                if (!ended[me] && !ahead.worker_asleep(me)) movers.push_back(me);
            if (movers.empty()) return false;
            const unsigned me = movers[rng() % movers.size()];
            ended[me] = ahead.step_worker(me) == dos::ReadAhead::WorkerStep::End;
            return true;
        };
        ahead.step_while_the_tool_waits(
            [&] { ASSERT_TRUE(step_one()) << "the tool waits for nobody"; });
        ahead.begin_walk(&f.walk);
        for (std::size_t i = 0; i < f.walk.names.size(); ++i) {
            bool from_worker = false;
            EXPECT_EQ(read_through(ahead, i, f.walk.names[i], f.filter, &from_worker),
                      read_directly(f.walk.names[i], f.filter))
                << f.walk.names[i] << ", seed " << seed;
            served += from_worker ? 1 : 0;
            for (std::uint64_t n = rng() % 200; n > 0 && ahead.running() && step_one(); --n) {
            }
        }
        ahead.stop();
    }
    EXPECT_GT(served, 30) << "the workers read hardly a file";
}

// A big file read in stretches of one block, whether the tool opened it itself (the walk's
// first) or a worker claimed it: its pieces are those of one reader, with stretches that
// begin inside a CR LF, just before and after a line feed, inside a run of NUL bytes and
// inside a line longer than two stretches, and one file that ends at a 0x1A part way.
TEST(ReadAhead, BigFileInStretchesGivesOneReadersPieces)
{
    constexpr std::size_t kBlock = dos::TextReader::kBlock;
    ScopedTempDir dir;
    const std::vector<std::string> keywords = {"KEY", "NEEDLE"};
    const std::string_view words[] = {"KEY", "NEEDLE"};
    KeywordFilter filter;
    filter.build(words);
    std::string big;
    for (int i = 0; big.size() < 14 * kBlock; ++i)
        big += i % 5 ? "a line without it\r\n" : "a line with a key in it\r\n";
    big.replace(2 * kBlock - 1, 2, "\r\n");
    big.replace(3 * kBlock - 1, 1, "\n");
    big.replace(4 * kBlock, 5, "\nkey\n");
    big.replace(5 * kBlock - 300, 705, std::string(700, '\0') + "key\n");
    big.replace(6 * kBlock - 10, 2 * kBlock + 360,
                std::string(2 * kBlock + 50, 'n') + "needle" + std::string(300, 'n') + "\r\n");
    std::string sub = big;
    sub.replace(11 * kBlock + 5, 1, "\x1a");
    write_file("big", big);
    write_file("sub", sub);
    write_file("small", "key\n");
    for (const unsigned workers : {1U, 3U}) {
        for (const bool first : {true, false}) {
            Names walk;
            walk.names = first ? std::vector<std::string>{"big", "sub", "small"}
                               : std::vector<std::string>{"small", "big", "sub"};
            std::atomic<std::uint64_t> writes{0};
            dos::ReadAheadLimits limits;
            limits.workers = workers;
            limits.big_file = 0;
            limits.split_from = 0;
            limits.stretch = kBlock;
            dos::ReadAhead ahead(&writes, limits);
            ahead.begin_walk(&walk);
            for (std::size_t i = 0; i < walk.names.size(); ++i) {
                const std::string& name = walk.names[i];
                auto source = std::make_unique<dos::PieceSource>();
                ASSERT_TRUE(source->open_entry(ahead, i, name, true));
                std::vector<std::string> got;
                char buf[kPiece + 1];
                std::size_t len = 0;
                // After the first piece the workers have time to read the stretches they may.
                while (source->next_flagged(buf, kPiece, &len, filter)) {
                    got.emplace_back(buf, len);
                    if (got.size() == 1 && name != "small") settle(ahead);
                }
                const std::string what = name + ", " + std::to_string(workers) + " workers" +
                                         (first ? ", the walk's first" : "");
                const auto want = model::holding(read_directly(name, filter), keywords);
                const auto have = model::holding(got, keywords);
                EXPECT_EQ(have.size(), want.size()) << what;
                EXPECT_TRUE(have == want) << what;
                // One worker claiming the walk's files reads them through before the stretches.
                if (name == "big" && (first || workers > 1)) {
                    EXPECT_GT(source->stretches_served(), 0U) << what;
                }
                source->close();
            }
        }
    }
}

// A file changed after its worker read it is looked at again only once report bytes have been
// written out since: before, the tool could as well have read it when the worker did.  But a
// file with pieces the tool holds from its turn, as it would alone, and reads as it is then.
TEST(ReadAhead, FileChangedAfterItWasReadIsSeenOnceTheReportWasWrittenOut)
{
    Folder f;
    dos::ReadAhead ahead(&f.writes, f.limits(2));
    ahead.begin_walk(&f.walk);
    EXPECT_EQ(read_through(ahead, 0, "first", f.filter), std::vector<std::string>{"key\n"});
    settle(ahead);
    write_file("none", "nothing here\n");  // changes nobody could have seen coming
    write_file("few", "key\n");
    bool from_worker = false;
    EXPECT_EQ(read_through(ahead, 2, "none", f.filter, &from_worker), std::vector<std::string>{});
    EXPECT_TRUE(from_worker) << "no piece in it: it ends before anything could show the change";
    EXPECT_EQ(read_through(ahead, 3, "few", f.filter, &from_worker),
              std::vector<std::string>{"key\n"});
    EXPECT_FALSE(from_worker) << "held from its turn: read as it is then";
    ++f.writes;  // report bytes went out: the files after it are looked at again
    std::filesystem::resize_file("long", 5);
    chmod("crlf", 0444);
    std::filesystem::remove("sub");
    std::filesystem::rename("none", "last");  // another file under that name
    EXPECT_EQ(read_through(ahead, 4, "long", f.filter), std::vector<std::string>{});
    EXPECT_EQ(read_through(ahead, 5, "crlf", f.filter), std::vector<std::string>{"(cannot open)"});
    EXPECT_EQ(read_through(ahead, 6, "sub", f.filter), std::vector<std::string>{"(cannot open)"});
    EXPECT_EQ(read_through(ahead, 7, "last", f.filter), std::vector<std::string>{});
    EXPECT_EQ(read_through(ahead, 8, "many", f.filter, &from_worker),
              read_directly("many", f.filter));
    EXPECT_TRUE(from_worker) << "an unchanged file stands";
}

// Part way through a file a worker read ahead, report bytes go out and the file changes: the
// rest is what the tool's own reader, at the same piece, would read on from the file.
TEST(ReadAhead, FileChangedWhileTheReportGoesOutReadsOnAsTheToolsOwnReader)
{
    const std::string line = "key and more text to make the line longer\n";
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"append",
         [&] {
             std::FILE* a = std::fopen("big", "ab");
             std::fputs("key appended\n", a);
             std::fclose(a);
         }},
        {"truncate", [] { std::filesystem::resize_file("big", 600000); }},
        {"rewrite", [&] { write_file("big", text(40000, "other words, key again, in place\n")); }},
        {"nothing", [] {}},
    };
    for (const auto& named : changes) {
        const char* const what = named.first;
        const std::function<void()>& change = named.second;
        for (const std::size_t at : {std::size_t{1}, std::size_t{2000}, std::size_t{20000}}) {
            Folder f;
            write_file("big", text(40000, line));
            f.walk.names = {"first", "big"};
            // What the tool's own reader reads with the change after piece `at`.
            std::vector<std::string> expected;
            {
                Direct d("big");
                for (std::string p; d.next(&p, f.filter);) {
                    expected.push_back(p);
                    if (expected.size() == at) change();
                }
            }
            write_file("big", text(40000, line));
            auto limits = f.limits(2);
            limits.held_bytes = 8 << 20;  // the worker reads all of it before the change
            dos::ReadAhead ahead(&f.writes, limits);
            ahead.begin_walk(&f.walk);
            read_through(ahead, 0, "first", f.filter);
            settle(ahead);
            bool from_worker = false;
            const auto got =
                read_through(ahead, 1, "big", f.filter, &from_worker, [&](std::size_t n) {
                    if (n != at) return;
                    change();
                    ++f.writes;
                });
            EXPECT_TRUE(from_worker);
            EXPECT_EQ(got.size(), expected.size()) << what << " after piece " << at;
            EXPECT_TRUE(got == expected) << what << " after piece " << at;
        }
    }
}

// A big file the tool reads itself in its first stretch while workers read the next ones: the
// file is rewritten in place part way through the first stretch, after report bytes went out.
// The tool's own reader reads the rest of that stretch from the file as it is then, so the
// workers' stretches, read before, are no longer what one reader would read next.
TEST(ReadAhead, StretchesReadBeforeAChangeGiveWayToTheToolsOwnReader)
{
    constexpr std::size_t kBlock = dos::TextReader::kBlock;
    ScopedTempDir dir;
    KeywordFilter filter;
    const std::string_view words[] = {"key", "new"};
    filter.build(words);
    const std::string before = text(static_cast<int>(12 * kBlock / 16), "old line, key\n");
    const std::string after = text(static_cast<int>(12 * kBlock / 16), "new line, key\n");
    const auto change = [&] { write_file("big", after); };  // the same size, in place
    for (const std::size_t at : {std::size_t{1}, std::size_t{5000}}) {
        write_file("big", before);
        std::vector<std::string> expected;
        {
            Direct d("big");
            for (std::string p; d.next(&p, filter);) {
                expected.push_back(p);
                if (expected.size() == at) change();
            }
        }
        write_file("big", before);
        Names walk;
        walk.names = {"big"};
        std::atomic<std::uint64_t> writes{0};
        dos::ReadAheadLimits limits;
        limits.workers = 3;
        limits.big_file = 0;
        limits.split_from = 0;
        limits.stretch = 4 * kBlock;
        dos::ReadAhead ahead(&writes, limits);
        ahead.begin_walk(&walk);
        const auto got = read_through(ahead, 0, "big", filter, nullptr, [&](std::size_t n) {
            if (n == 1) settle(ahead);  // the workers read their stretches first
            if (n != at) return;
            change();
            ++writes;
        });
        EXPECT_EQ(got.size(), expected.size()) << "after piece " << at;
        EXPECT_TRUE(got == expected) << "after piece " << at;
    }
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The address space the process has mapped now.
long mapped_bytes()
{
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    return pages * sysconf(_SC_PAGESIZE);
}

// Stack the thread may need later, mapped now: an exception thrown under the limit below
// unwinds on it, and a stack that could not grow then would end the child by SIGSEGV.
[[gnu::noinline]] void map_stack()
{
    volatile char room[512 * 1024];
    for (std::size_t i = 0; i < sizeof room; i += 4096) room[i] = 0;
}

// From now on the process maps no more, and what is free is taken into `hogged` (reserved).
void run_short_of_memory(std::vector<void*>& hogged)
{
    map_stack();
    const rlimit limit{static_cast<rlim_t>(mapped_bytes() + 64 * 1024), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(4);
    for (const std::size_t size : {1024U, 128U, 16U}) {  // the big chunks, then what is left
        while (hogged.size() < hogged.capacity()) {
            void* taken = std::malloc(size);
            if (taken == nullptr) break;
            hogged.push_back(taken);
        }
    }
}

// A folder of its own and a filter of "key", for a child that runs short of memory.
struct KeyFolder {
    ScopedTempDir dir;
    KeywordFilter filter;
    std::atomic<std::uint64_t> writes{0};

    KeyFolder()
    {
        const std::string_view words[] = {"key"};
        filter.build(words);
    }
};

// Runs `child` in a child process, which must end with status 0: the child holds its address
// space to what it has mapped, which the test's own process must not.  Skipped under an
// emulator, which keeps the guest's address space by rules of its own.
void expect_child_exits_with_0(void (*child)())
{
#ifdef ZORPF_CROSS_BUILT
    GTEST_SKIP() << "an emulator keeps the guest's address space by rules of its own";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// Memory runs short while the tool is inside a stretch a worker read, before any point of the
// whole file's reader: the workers give theirs back (stop), and though no more comes, the
// tool reads on alone from the stretch's first line, as its own reader would have.  (In a
// child, whose address space is then held to what it has mapped.)
TEST(ReadAhead, MemoryShortInsideAWorkersStretchReadsOnAlone)
{
    constexpr std::size_t kBlock = dos::TextReader::kBlock;
    expect_child_exits_with_0([] {
        KeyFolder k;
        const KeywordFilter& filter = k.filter;
        write_file("big", text(static_cast<int>(12 * kBlock / 14), "old line, key\n"));
        const std::vector<std::string> expected = read_directly("big", filter);
        Names walk;
        walk.names = {"big"};
        dos::ReadAheadLimits limits;
        limits.workers = 3;
        limits.big_file = 0;
        limits.split_from = 0;
        limits.stretch = 4 * kBlock;
        limits.held_bytes = 16 * 1024;  // little handed over past where the tool stands
        dos::ReadAhead ahead(&k.writes, limits);
        ahead.begin_walk(&walk);
        std::vector<std::string> got;
        got.reserve(expected.size() + 1);
        std::vector<void*> hogged;
        hogged.reserve(std::size_t{1} << 20);
        dos::PieceSource source;
        if (!source.open_entry(ahead, 0, "big", false)) std::_Exit(2);
        char buf[kPiece + 1];
        std::size_t len = 0;
        // Piece 40,000 lies in the second stretch, in the block where its first line starts.
        while (source.next_flagged(buf, kPiece, &len, filter)) {
            got.emplace_back(buf, len);
            if (got.size() == 1) settle(ahead);
            if (got.size() != 40000) continue;
            if (source.stretches_served() == 0) std::_Exit(3);
            ahead.stop();  // the workers give back what they held
            run_short_of_memory(hogged);
        }
        std::_Exit(got == expected ? 0 : 1);
    });
}

// Memory runs short as the tool opens a big file itself while workers run, with no room left
// for the record of a split: the tool reads the file whole, as with one CPU.  (No worker could
// open it: it came after they had tried.)
TEST(ReadAhead, MemoryShortForASplitReadsTheFileWhole)
{
    constexpr std::size_t kBlock = dos::TextReader::kBlock;
    expect_child_exits_with_0([] {
        KeyFolder k;
        const KeywordFilter& filter = k.filter;
        const std::string big = "a name longer than any string holds in itself";
        write_file("first", "key\n");
        Names walk;
        walk.names = {"first", big, "last"};
        write_file("last", "key\n");
        dos::ReadAheadLimits limits;
        limits.workers = 2;
        limits.big_file = 0;
        limits.split_from = 4 * kBlock;
        limits.stretch = 2 * kBlock;
        dos::ReadAhead ahead(&k.writes, limits);
        ahead.begin_walk(&walk);
        if (read_through(ahead, 0, "first", filter) != std::vector<std::string>{"key\n"})
            std::_Exit(2);
        settle(ahead);
        write_file(big, text(static_cast<int>(8 * kBlock / 14), "new line, key\n"));
        const std::vector<std::string> expected = read_directly(big, filter);
        std::vector<std::string> got;
        got.reserve(expected.size() + 1);
        std::vector<void*> hogged;
        hogged.reserve(std::size_t{1} << 20);
        dos::PieceSource source;
        if (!source.open_entry(ahead, 1, big, false)) std::_Exit(3);
        if (source.served_by_worker()) std::_Exit(5);
        run_short_of_memory(hogged);
        char buf[kPiece + 1];
        std::size_t len = 0;
        while (source.next_flagged(buf, kPiece, &len, filter)) got.emplace_back(buf, len);
        std::_Exit(got == expected ? 0 : 1);
    });
}
#endif

// The workers stop while the tool is part way through a file its worker still reads (as when
// the tool's thread lacks memory and they give theirs back): what the tool was handed stays its
// own, and it reads the rest itself.
TEST(ReadAhead, StopPartWayKeepsWhatWasHandedOver)
{
    Folder f;
    write_file("big", text(40000, "key and more text to make the line longer\n"));
    f.walk.names = {"first", "big"};
    auto limits = f.limits(1);
    limits.held_bytes = 64 * 1024;
    limits.split_from = UINT64_MAX;
    dos::ReadAhead ahead(&f.writes, limits);
    ahead.begin_walk(&f.walk);
    read_through(ahead, 0, "first", f.filter);
    settle(ahead);  // the worker sleeps for room in "big"
    bool from_worker = false;
    const auto got = read_through(ahead, 1, "big", f.filter, &from_worker, [&](std::size_t n) {
        if (n == 1) ahead.stop();
    });
    EXPECT_TRUE(from_worker);
    const auto want = read_directly("big", f.filter);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

// A file left part way for another kind of read (every piece, or another filter) goes on
// from where the tool stands in it, not from its start.
TEST(ReadAhead, ReadingOnAnotherWayGoesOnWhereTheToolStands)
{
    Folder f;
    std::string big;
    for (int i = 0; i < 30000; ++i) big += i % 7 ? "no hit on this line\n" : "key here\n";
    write_file("big", big);
    f.walk.names = {"first", "big"};
    KeywordFilter other;
    const std::string_view hit[] = {"hit"};
    other.build(hit);
    for (const bool plain : {true, false}) {
        for (const std::size_t at : {std::size_t{1}, std::size_t{3000}}) {
            // The tool's own reader: `at` flagged pieces, then on the other way.
            std::vector<std::string> expected;
            {
                Direct d("big");
                char buf[kPiece + 1];
                std::size_t len = 0;
                for (std::size_t n = 0;
                     n < at && d.reader->next_candidate(buf, kPiece, &len, f.filter); ++n)
                    expected.emplace_back(buf, len);
                while (plain ? d.reader->next_piece(buf, kPiece, &len)
                             : d.reader->next_candidate(buf, kPiece, &len, other))
                    expected.emplace_back(buf, len);
            }
            dos::ReadAhead ahead(&f.writes, f.limits(2));
            ahead.begin_walk(&f.walk);
            read_through(ahead, 0, "first", f.filter);
            settle(ahead);
            auto source = std::make_unique<dos::PieceSource>();
            ASSERT_TRUE(source->open_entry(ahead, 1, "big", true));
            EXPECT_TRUE(source->served_by_worker());
            std::vector<std::string> got;
            char buf[kPiece + 1];
            std::size_t len = 0;
            for (std::size_t n = 0; n < at && source->next_flagged(buf, kPiece, &len, f.filter);
                 ++n)
                got.emplace_back(buf, len);
            while (plain ? source->next_piece(buf, kPiece, &len)
                         : source->next_flagged(buf, kPiece, &len, other))
                got.emplace_back(buf, len);
            source->close();
            EXPECT_EQ(got.size(), expected.size())
                << (plain ? "every piece" : "another filter") << " after " << at;
            EXPECT_TRUE(got == expected)
                << (plain ? "every piece" : "another filter") << " after " << at;
        }
    }
}

// Many tiny files, many workers and the smallest window: every hand-over and every wake-up is
// crossed many times (run under ThreadSanitizer too).  Files are left out, and left part way.
TEST(ReadAhead, HandOverHoldsUnderStress)
{
    ScopedTempDir dir;
    KeywordFilter filter;
    const std::string_view words[] = {"key"};
    filter.build(words);
    Names walk;
    std::mt19937 rng(7);
    for (int i = 0; i < 1500; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04d", i);
        write_file(name, text(static_cast<int>(rng() % 40), i % 2 ? "key\n" : "no\n"));
        walk.names.emplace_back(rng() % 10 == 0 ? "" : name);
    }
    for (const std::size_t window : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
        std::atomic<std::uint64_t> writes{0};
        dos::ReadAheadLimits limits;
        limits.workers = 8;
        limits.window = window;
        limits.refill = 1;
        limits.held_bytes = 16;
        limits.big_file = 0;
        dos::ReadAhead ahead(&writes, limits);
        ahead.begin_walk(&walk);
        for (std::size_t i = 0; i < walk.names.size(); ++i) {
            if (walk.names[i].empty() || rng() % 7 == 0) continue;  // passed over
            const std::size_t stop_after = rng() % 5 == 0 ? rng() % 10 : SIZE_MAX;
            auto source = std::make_unique<dos::PieceSource>();
            ASSERT_TRUE(source->open_entry(ahead, i, walk.names[i], true));
            std::vector<std::string> got;
            char buf[kPiece + 1];
            std::size_t len = 0;
            while (got.size() < stop_after && source->next_flagged(buf, kPiece, &len, filter))
                got.emplace_back(buf, len);
            source->close();
            auto want = read_directly(walk.names[i], filter);
            if (want.size() > stop_after) want.resize(stop_after);
            ASSERT_EQ(got, want) << walk.names[i] << " window " << window;
        }
        ahead.stop();
        EXPECT_FALSE(ahead.running());
    }
}

}  // namespace
