// SPDX-License-Identifier: MIT
// read_ahead.h - where the pieces of a file the tool reads come from: its own reader, or a
// worker thread that read and filtered the file ahead of it, like a disk cache of the host's
// own.  The tool never sees the difference: the pieces are those the reader hands out, in the
// same order, and a worker's are used only where they are what the tool's own reader would
// have read at that point of the report.
//
// When a worker's pieces stand.  Nobody can tell when a file's turn came except from the report
// itself, so a worker that began reading a file after the last write of the report to standard
// output read the file as the tool could have at its turn: its pieces stand without a new look.
// Once report bytes have been written out since, the file is looked at again (volume, number,
// size, modification and change times, read-only): the same file, unchanged, stands; otherwise
// the tool opens and reads it itself.  The same holds part way through a file: when report
// bytes go out, the rest of the worker's pieces stand only while the file is unchanged; else
// the tool reads on from the file itself from where its own reader would then be, whose next
// read would start at the same offset (the reader reads in fixed blocks).
//
// The hand-over.  One mutex guards what workers and the tool share; a thread with nothing to
// do sleeps on a condition variable until it is told.  Nobody polls; the only waits awake are
// shorter than a wake-up: a thread tries for the lock for up to 2 us, and the tool waits up to
// 20 us for a worker about to finish what it needs, before they sleep.
//  - Workers claim the files of the walk in order, a chunk of up to eight at a time, at most
//    `window` files ahead of the tool, and finish a chunk's small files together under one
//    lock (at once where the tool waits for one of them, or before a big file).  A worker
//    that finds no file to claim counts itself among the sleepers, looks once more and sleeps
//    on claim_cv_; the tool wakes the sleepers once `refill` files are free, many at a time.
//  - A worker hands a file's pieces over in batches.  With `held_bytes` of this file's, or
//    `held_total_bytes` of all files', not yet taken, it counts itself among the sleepers and
//    sleeps on room_cv_ until the tool has taken half of them, or gave the file up; a worker
//    on the tool's own file never waits for the others' room.
//  - The tool takes the job of the file it opens and then its batches; where the worker is
//    not that far yet it sleeps on tool_cv_, and the worker wakes it only then.  Jobs that are
//    done, the tool takes in one go into ready_, its own, whenever it takes the lock, and then
//    file after file without the lock.
//  - Whatever the tool passes over or gives up, its worker stops reading, woken if it sleeps.
//  - The tool publishes the file it is at (consumer_) and reads the sleepers' counts without
//    the lock; a sleeper counts itself before it looks a last time, and the tool moves on
//    before it looks at the count, so that one of the two always sees the other.
//
// A big file in stretches.  A file of split_from bytes or more is read by several workers at
// once, in stretches (see StretchSource): each worker reads the lines that start in its
// stretch, and the tool takes the stretches' pieces one after another.  The first stretch is
// read by whoever holds the file: the tool's own reader for the file it opened itself, else the
// worker that claimed it.  Workers claim the other stretches before any file, at most
// stretches_ahead beyond the one the tool is at, one split file at a time; a stretch nobody
// claimed when the tool comes to it, the tool reads itself, never waiting.  Each stretch is
// handed over as a job of its own, checked as the tool takes it: the file its worker opened
// must be the file first opened (same identity), or the tool reads on itself.  What ends the
// text (a 0x1A, a read error, the file's end) ends it for every stretch after: the tool takes
// the next stretch only where the last one's reader asked past its end.  Whatever the tool
// gives up or reads on to the file's end, every stretch after it is given up.  The resume
// points of a stretch are those of the whole file's reader, as its reads after its first block
// are the whole file's blocks; before them stands a point that finds the stretch's first line
// again, from which the tool's own reader reads the stretch as its worker did.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"
#include "host_source.h"
#include "stretch_source.h"
#include "text_file.h"

namespace dos {

/// The files of a directory walk, as the read-ahead needs them: by entry, in walk order.  It
/// must stay alive and unchanged while the read-ahead runs.
class WalkFiles {
public:
    virtual ~WalkFiles() = default;
    virtual std::size_t entries() const = 0;
    /// Whether the walk yields entry i (its name matches the pattern).
    virtual bool selected(std::size_t i) const = 0;
    virtual const std::string& host_name(std::size_t i) const = 0;
};

/// How far the read-ahead may go.  The program's are the defaults; tests make them small.
struct ReadAheadLimits {
    /// Files ahead of the tool that workers may work on, and how many must be free in it
    /// before workers that found it full are woken.  Waking a sleeping thread costs the
    /// waker several microseconds on a virtual machine, and the woken one starts some 50 us
    /// later, while the tool takes a small file in under one: so the window is wide and the
    /// workers are woken seldom, many files at a time (20,000 files of 4 KiB: a window of 64
    /// woken every 16 files took 1.5 times as long).
    std::size_t window = 1024;
    std::size_t refill = 256;
    /// Bytes of pieces and resume points that the tool has not taken yet: of one file, and of
    /// all together (peak memory stays far below 32 MiB whatever the folder).
    std::size_t held_bytes = 256 * 1024;
    std::size_t held_total_bytes = 8 * 1024 * 1024;
    /// Worker threads; 0 for as many as pay on this machine.
    unsigned workers = 0;
    /// Read-ahead starts behind the first file of the walk this big, or behind its first
    /// file when this many follow it: a few small files are read before threads would have
    /// started (300 files of 4 KiB took 6.5 ms with workers and 7.7 ms without; 10 took
    /// 6 ms either way).
    std::uint64_t big_file = 256 * 1024;
    std::size_t many_files = 256;
    /// A file this big is read in stretches, by several workers at once; their size, a
    /// multiple of TextReader::kBlock (0: a quarter of the file's share per worker, from one
    /// block to kMostStretch); and how many stretches beyond the tool's workers may read
    /// (0: two per worker).  One block costs a worker some 40 us to read and filter, and
    /// taking over a stretch a few: files of 1 MiB are worth splitting on a few CPUs.
    std::uint64_t split_from = 1024 * 1024;
    std::uint64_t stretch = 0;
    std::size_t stretches_ahead = 0;
    static constexpr std::uint64_t kMostStretch = 4 * 1024 * 1024;
};

class ReadAhead {
public:
    struct Job;
    struct Split;

    /// report_writes counts the writes of the report to standard output, each counted once
    /// it is done; it must outlive the read-ahead.
    explicit ReadAhead(const std::atomic<std::uint64_t>* report_writes,
                       ReadAheadLimits limits = {});
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    /// Worker threads that pay on this machine: one per CPU the process may use (its affinity
    /// and its CPU quota), at most twelve, none with a single CPU.  Learned once per run.
    static unsigned workers_that_pay();

    /// A new walk; what ran for the last one is stopped.  Nothing starts yet.
    void begin_walk(const WalkFiles* walk);
    /// The walk is over: the workers end and nothing of theirs is kept.
    void stop();
    bool running() const { return !threads_.empty(); }

    /// The tool reads entry `index` of the walk (host file host_name, as `identity` tells)
    /// through `filter` in pieces of max_len, holding `in_use` open: starts the workers if
    /// the cheap checks say that they pay and they have not been tried yet for this walk.  The
    /// filter must stay alive and unchanged until the walk ends.  Returns the split of this
    /// file where workers read its later stretches: the tool reads the first.
    std::shared_ptr<Split> consider_start(std::size_t index, const host::FileIdentity& identity,
                                          const std::string& host_name, const LineFilter* filter,
                                          std::size_t max_len, host::Handle in_use);

    /// A batch of a job's stream: pieces and resume points, in order.
    struct Batch {
        std::string bytes;
        std::vector<std::uint32_t> ends;  // of each entry in bytes; kPoint marks a resume point
        std::size_t next = 0;             // the first entry not yet taken
    };
    static constexpr std::uint32_t kPoint = 0x80000000u;
    static constexpr std::uint32_t kLineStart = 0x40000000u;  // with kPoint: a stretch's start
    static constexpr std::uint32_t kFlags = kPoint | kLineStart;

private:
    friend class PieceSource;

    // The tool opens entry `index`: every file before it is given up, and the job on it, if a
    // worker claimed it, is the tool's once the worker has opened the file (or failed to).
    std::shared_ptr<Job> take(std::size_t index);
    // The next batch of the job into *out, waiting for the worker; false at its end.
    bool next_batch(Job& job, Batch* out);
    // The tool is done with the job: its worker stops reading it, and so do those of the
    // stretches after it.
    void give_up(Job& job);
    // Stretch k of a split file, once its worker has opened it.  Null where none claimed it:
    // with *tools the tool reads it itself, claimed for it; else the split is over, and the
    // tool reads on to the file's end.  The tool never waits for a stretch nobody claimed.
    std::shared_ptr<Job> take_stretch(Split& split, std::size_t k, bool* tools);
    // The split is over: no more stretches are claimed, and those claimed are given up.
    void end_split(Split& split);
    std::uint64_t report_writes() const { return report_writes_->load(); }
    const LineFilter* filter() const { return filter_; }
    std::size_t max_len() const { return max_len_; }

    // The files a worker claims at once.
    static constexpr std::size_t kChunk = 8;
    struct Chunk {
        std::shared_ptr<Job> jobs[kChunk];
        std::size_t count = 0;
        std::size_t finished = 0;  // the jobs before it are finished
        Batch filling;             // the batch being filled, whatever the file
    };

    static void worker_main(void* self) noexcept;
    void work();
    bool claim(std::unique_lock<host::Mutex>& lock, Chunk& chunk);
    bool may_claim() const;
    bool stretch_to_claim() const;
    bool split_claiming() const;
    bool claim_stretch(Chunk& chunk);
    std::shared_ptr<Split> make_split(const std::string& host_name,
                                      const host::FileIdentity& identity, unsigned workers);
    void end_split_locked(Split& split);
    std::shared_ptr<Split> split_tools_file(const host::FileIdentity& identity,
                                            const std::string& host_name);
    host::Handle open_job(Job& job);
    void read_job(Chunk& chunk, std::size_t i, host::Handle file, TextReader& reader, char* piece,
                  std::unique_ptr<char[]>& room, std::unique_lock<host::Mutex>& lock);
    void finish_chunk(Chunk& chunk, std::size_t end, std::unique_lock<host::Mutex>& lock);
    bool publish(Job& job, Batch batch, std::unique_lock<host::Mutex>& lock);
    void finish_job(Job& job, std::unique_lock<host::Mutex>& lock);
    void abandon(Job& job);
    bool worth_waking(std::size_t position) const;

    const std::atomic<std::uint64_t>* report_writes_;
    const ReadAheadLimits limits_;
    const WalkFiles* walk_ = nullptr;
    bool tried_ = false;
    std::vector<std::size_t> selected_;  // entries the walk yields, after the one it started at
    const LineFilter* filter_ = nullptr;
    std::size_t max_len_ = 0;

    // All below under mutex_, but where it says otherwise.
    host::Mutex mutex_;
    host::CondVar claim_cv_;            // workers that found nothing to claim
    host::CondVar tool_cv_;             // the tool, waiting for the job it takes
    host::CondVar room_cv_;             // workers that hold as much as they may hold
    std::atomic<std::size_t> next_{0};  // position in selected_ of the next file to claim
    // Written by the tool without the lock; so are ready_ and what follows, its own.
    std::atomic<std::size_t> consumer_{0};     // position in selected_ of the file the tool is at
    std::vector<std::shared_ptr<Job>> ready_;  // finished jobs the tool took from slots_
    std::size_t ready_from_ = 0;               // positions [ready_from_, ready_to_) in ready_
    std::size_t ready_to_ = 0;
    std::atomic<std::size_t> claim_sleepers_{0};  // read by the tool without the lock
    std::atomic<std::size_t> room_sleepers_{0};   // so is this,
    std::atomic<std::size_t> held_total_{0};      // and the tool changes this without it
    std::size_t handles_ = 0;  // descriptors the workers may still take, one per working worker
    bool stopping_ = false;
    std::vector<std::shared_ptr<Job>> slots_;  // by position modulo the window
    std::shared_ptr<Split> split_;             // the file whose stretches are claimed
    std::size_t stretches_ahead_ = 0;
    unsigned workers_ = 0;  // started for this walk
    std::vector<host::Thread> threads_;
};

/// One file the tool has opened, and the source of its pieces: the tool's own reader, or the
/// worker that read the file ahead, by the rules above.  The one question the DOS services ask.
class PieceSource {
public:
    /// Room for any host name, so that opening a file allocates nothing: where memory runs
    /// short, the run must not depend on what else is held at the time.
    PieceSource() { host_name_.reserve(1024); }
    PieceSource(const PieceSource&) = delete;
    PieceSource& operator=(const PieceSource&) = delete;

    /// Opens entry `index` of the walk that `ahead` reads ahead for (host file host_name);
    /// with for_writing only a file DOS would open for writing.  False if it cannot be opened.
    bool open_entry(ReadAhead& ahead, std::size_t index, const std::string& host_name,
                    bool for_writing);
    /// Takes a file the tool opened itself, outside a walk.
    void open_handle(host::Handle handle);

    bool is_open() const { return open_; }
    /// Whether the pieces come from a worker, and how many later stretches of a big file
    /// workers served so far (for tests).
    bool served_by_worker() const { return job_ != nullptr; }
    std::size_t stretches_served() const { return stretches_served_; }

    /// The next piece that the filter flags, as TextReader::next_candidate hands it out.
    bool next_flagged(char* out, std::size_t max_len, std::size_t* len, const LineFilter& filter);
    /// The next piece, flagged or not, as TextReader::next_piece hands it out.
    bool next_piece(char* out, std::size_t max_len, std::size_t* len);

    void close();

private:
    // Where a worker's reader stood before one of its reads: the offset read from, and the
    // text it still held, shorter than a piece.  Copied by what it holds, not by its room.
    // Or, with line_start, the block from which a stretch's reader found its first line.
    struct Point {
        std::uint64_t offset = 0;
        bool line_start = false;
        std::size_t tail_len = 0;
        char tail[TextReader::kPieceLimit];
        void set(std::uint64_t at, std::string_view held, bool first_line = false)
        {
            offset = at;
            line_start = first_line;
            tail_len = held.size();
            if (tail_len > 0) std::memcpy(tail, held.data(), tail_len);
        }
    };
    // Between the tool's own reader and its file: the stretch it reads of a split file, and
    // the resume points as a worker's stream would tell them.
    class OwnStretch : public StretchSource {
    public:
        explicit OwnStretch(PieceSource& self) : self_(self) {}

    private:
        void before_read(std::uint64_t offset) override;
        PieceSource& self_;
    };

    bool job_stands();
    bool open_own(bool for_writing);
    void own(host::Handle handle, std::string_view unread, std::uint64_t at = 0,
             bool from_line_start = false, std::uint64_t end = StretchSource::kNoEnd);
    bool next_from_job(char* out, std::size_t max_len, std::size_t* len);
    bool next_own(char* out, std::size_t max_len, std::size_t* len, const LineFilter& filter);
    enum class Stretch { Served, Own, Over };
    Stretch take_next_stretch(const std::shared_ptr<ReadAhead::Split>& split, std::size_t k);
    bool read_stretch_itself(const std::shared_ptr<ReadAhead::Split>& split, std::size_t k);
    void end_own_split();
    void count_piece();
    void pass_point(const char* data, std::size_t n, bool line_start);
    void look_again_if_written();
    bool read_on_from(const Point& point, std::size_t skip, std::uint64_t end);
    bool read_on_where_it_stands(std::uint64_t end);
    bool read_on_where_the_job_stands();
    void drop_job();

    bool open_ = false;
    bool ended_ = false;       // its text has ended: nothing more is read
    bool considered_ = false;  // the read-ahead was told of it
    ReadAhead* ahead_ = nullptr;
    std::size_t index_ = 0;
    std::string host_name_;
    bool for_writing_ = false;
    host::FileIdentity identity_{};
    HostSource source_;
    OwnStretch stretch_{*this};  // between source_ and reader_
    TextReader reader_;
    std::shared_ptr<ReadAhead::Split> own_split_;  // a stretch the tool's own reader reads
    std::size_t own_stretch_ = 0;                  // which
    std::unique_ptr<char[]> room_;                 // to find a stretch's first line again
    std::size_t stretches_served_ = 0;

    // What a worker read of the file, while it serves.
    std::shared_ptr<ReadAhead::Job> job_;
    ReadAhead::Batch batch_;
    std::uint64_t writes_checked_ = 0;  // report writes when the file was last looked at
    bool switch_at_next_point_ = false;
    Point latest_;  // the last resume point passed
    bool latest_after_piece_ = false;
    Point before_piece_;  // the last one passed before the latest piece
    std::size_t pieces_since_before_ = 0;
    char skipped_[TextReader::kPieceLimit + 1];  // pieces read again to stand where the tool does
};

}  // namespace dos
