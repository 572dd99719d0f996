// SPDX-License-Identifier: MIT
// piece_source.h - one file the tool has opened, and the source of its pieces: the tool's own
// reader, or a worker that read the file ahead (read_ahead.h).  The tool never sees the
// difference: the pieces are those the reader hands out, in the same order, and a worker's are
// used only where they are what the tool's own reader would have read at that point of the
// report.
//
// When a worker's pieces stand.  Nobody can tell when a file's turn came except from the report
// itself, so a worker that began reading a file after the last write of the report to standard
// output read the file as the tool could have at its turn.  Once report bytes have been written
// out since, the file is looked at again (volume, number, size, modification and change times,
// read-only): the same file, unchanged, stands; otherwise the tool opens and reads it itself.
// (A file the tool holds from its turn, below, it looks at as it opens it, written out since or
// not.)  The same holds part way through a file: when report
// bytes go out, the rest of the worker's pieces stand only while the file is unchanged; else
// the tool reads on from the file itself from where its own reader would then be, whose next
// read would start at the same offset (the reader reads in fixed blocks).
//
// What the tool reads itself it reads from a file it opened, at its turn, as it would alone:
// a file whose worker found any piece in it (or is still at it) the tool opens as soon as it
// takes the worker's pieces, and it must then be the file the worker read, unchanged; else
// the tool reads the one it opened from its start.  Every later read of that file, a stretch
// nobody claimed, a stretch broken or a read on after a change, goes through that one
// descriptor.  So a file renamed over, removed or renamed away while the report waits, and
// then changed through a descriptor held elsewhere or another name, is still the file the
// tool holds, as with one CPU.  A file whose worker read it to its end and found no piece is
// over at the tool's first ask, before the line loop could write anything of the report: the
// tool opens it again by name only where it is asked for other pieces than the workers'.
//
// A big file in stretches.  A file of split_from bytes or more is read by several workers at
// once, in stretches (see StretchSource): each worker reads the lines that start in its
// stretch, and the tool takes the stretches' pieces one after another.  The first stretch is
// read by whoever holds the file; a stretch nobody claimed when the tool comes to it, the tool
// reads itself, never waiting.  A stretch stands only if its worker opened the file first
// opened (same identity), and, where the tool's own reader read the stretch before it, only
// while the file is unchanged since: else the tool reads on alone.  What ends the text (a
// 0x1A, a read error, the file's end) ends it for every stretch after.  The resume points of a
// stretch are those of the whole file's reader, as its reads after its first block are the
// whole file's blocks; before them stands a point that finds the stretch's first line again,
// from which the tool's own reader reads the stretch as its worker did.
//
// What these rules decide, PieceCore decides (piece_core.h), without a file or a thread; this
// class tells it what the read-ahead and the host answered and carries out its answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host.h"
#include "host_source.h"
#include "piece_core.h"
#include "read_ahead.h"
#include "stretch_source.h"
#include "text_file.h"

namespace dos {

/// One file the tool has opened, and the source of its pieces, by the rules above.  The one
/// question the DOS services ask.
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
    bool served_by_worker() const { return job_ != ReadAhead::kNone; }
    std::size_t stretches_served() const { return stretches_served_; }

    /// The next piece that the filter flags, as TextReader::next_candidate hands it out.
    bool next_flagged(char* out, std::size_t max_len, std::size_t* len, const LineFilter& filter);
    /// The next piece, flagged or not, as TextReader::next_piece hands it out.
    bool next_piece(char* out, std::size_t max_len, std::size_t* len);

    void close();

private:
    using Id = ReadAhead::Id;
    using Point = PieceCore::Point;
    using Stretch = PieceCore::Stretch;
    host::Files& files() const
    {
        return ahead_ != nullptr ? ahead_->files() : host::system_files();
    }
    // Between the tool's own reader and its file: the stretch it reads of a split file, and
    // the resume points as a worker's stream would tell them.
    class OwnStretch : public StretchSource {
    public:
        explicit OwnStretch(PieceSource& self) : self_(self) {}

    private:
        void before_read(std::uint64_t offset) override;
        PieceSource& self_;
    };
    // opening
    bool job_stands();
    bool nothing_left_to_read();
    bool unchanged_by_name(const ReadAhead::Opened& opened);
    bool hold_the_jobs_file();
    bool open_own(bool for_writing);
    host::Handle open_again(bool for_writing, host::FileIdentity* identity);
    void own(std::string_view unread, std::uint64_t at = 0, bool from_line_start = false,
             std::uint64_t end = StretchSource::kNoEnd);
    void attach_own(std::uint64_t at);
    void start_own_reader(std::string_view unread);
    void consider_split(const LineFilter& filter, std::size_t max_len);
    // a worker's pieces
    bool next_from_job(char* out, std::size_t max_len, std::size_t* len);
    bool next_entry(char* out, std::size_t* len, bool* switch_now);
    bool at_the_jobs_end(char* out, std::size_t max_len, std::size_t* len);
    void look_again_if_written();
    bool changed_since(const host::FileIdentity& identity);
    // stretches
    bool next_own(char* out, std::size_t max_len, std::size_t* len, const LineFilter& filter);
    Stretch take_next_stretch(Id split, std::size_t k, bool after_own);
    bool room_for_a_stretch();
    bool read_stretch_itself(Id split, std::size_t k);
    bool stand_at_the_cut();
    void end_own_split();
    bool read_on_past_the_cut();
    bool read_own_on(Id split, std::size_t k);
    // reading on alone
    bool read_on_from(const Point& point, std::size_t skip, std::uint64_t end);
    bool read_on_where_it_stands(std::uint64_t end);
    bool read_on_where_the_job_stands();
    bool read_on_and_take(char* out, std::size_t max_len, std::size_t* len);
    void drop_job();

    bool open_ = false;
    bool ended_ = false;       // its text has ended: nothing more is read
    bool considered_ = false;  // the read-ahead was told of it
    ReadAhead* ahead_ = nullptr;
    std::size_t index_ = 0;
    std::string host_name_;
    bool for_writing_ = false;
    host::FileIdentity identity_{};
    // The tool's own descriptor of the file, once it has one: every read of its own goes
    // through it, and it stays open until the file is closed.
    host::Handle handle_ = host::kNoHandle;
    HostSource source_;
    OwnStretch stretch_{*this};  // between source_ and reader_
    TextReader reader_;
    Id own_split_ = ReadAhead::kNone;  // a stretch the tool's own reader reads
    std::size_t own_stretch_ = 0;      // which
    std::unique_ptr<char[]> room_;     // to find a stretch's first line again
    std::size_t stretches_served_ = 0;

    // What a worker read of the file, while it serves.
    Id job_ = ReadAhead::kNone;
    bool job_told_ = false;   // handed over when the tool opened it, not in a run done
                              // (ahead of the tool: its worker stops once it is given up)
    bool job_alone_ = false;  // its batches are the tool's alone
    ReadAhead::Batch batch_;
    // Where it holds a batch, the tool stands at the cut of a worker's stretch, with the rest of
    // that block as the worker handed it over, last in its stream (its last entry): until the
    // tool reads on from there, or takes the next stretch from a worker.
    ReadAhead::Batch cut_batch_;
    PieceCore core_;                             // what it decides
    char skipped_[TextReader::kPieceLimit + 1];  // pieces read again to stand where the tool does
};

}  // namespace dos
