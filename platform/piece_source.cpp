// SPDX-License-Identifier: MIT
// piece_source.cpp - the pieces of one file the tool opened: its own reader's, or a worker's
// where they stand (piece_source.h).
#include "piece_source.h"

#include <cstring>
#include <new>
#include <utility>

#include "bytes.h"

namespace dos {

// ---- opening

bool PieceSource::open_entry(ReadAhead& ahead, std::size_t index, const std::string& host_name,
                             bool for_writing)
{
    close();
    ahead_ = &ahead;
    index_ = index;
    host_name_ = host_name;
    for_writing_ = for_writing;
    if (ahead.running()) {
        const ReadAhead::Taken taken = ahead.take(index);
        job_ = taken.job;
        job_told_ = taken.told;
        job_alone_ = taken.alone;
    }
    if (job_ != ReadAhead::kNone && job_stands()) {
        open_ = true;
        considered_ = true;
        return true;
    }
    drop_job();
    return open_own(for_writing);
}

// Whether what the worker read is the file as the tool would open it now (see the header).
bool PieceSource::job_stands()
{
    const ReadAhead::Opened& opened = ahead_->opened(job_);
    PieceCore::Turn turn;
    turn.opened = opened.opened;
    turn.read_only = opened.identity.read_only;
    turn.for_writing = for_writing_;
    turn.writes_before_open = opened.writes_before_open;
    turn.writes_now = ahead_->report_writes();  // before the look: a later write is seen
    const bool may_stand = turn.opened && !(turn.for_writing && turn.read_only);
    turn.nothing_left = may_stand && nothing_left_to_read();
    identity_ = opened.identity;
    switch (core_.at_turn(turn)) {
        case PieceCore::AtTurn::Own:
            return false;
        case PieceCore::AtTurn::Stand:
            return true;
        case PieceCore::AtTurn::LookByName:
            return unchanged_by_name(opened);
        case PieceCore::AtTurn::Hold:
            break;
    }
    return hold_the_jobs_file();
}

// Whether the worker read the file to its end and found no piece in it: its text ends at the
// tool's first ask, before the line loop could write anything of the report, so that nothing
// can show a change made to the file after its turn, and the tool needs no descriptor of it.
// (Most files of a big folder are such, and an open for each would cost more on Windows than
// the read-ahead saves: 2,000 files of 512 KiB under Wine took 1.3 s instead of 0.7 s.)
bool PieceSource::nothing_left_to_read()
{
    if (!job_alone_ || ahead_->broken(job_) || ahead_->split_of(job_) != ReadAhead::kNone)
        return false;
    return batch_.all_taken() && !ahead_->next_batch(job_, &job_alone_, &batch_);
}

// Such a file, once the report has been written out since its worker opened it, stands if it
// is still the same file, unchanged.
bool PieceSource::unchanged_by_name(const ReadAhead::Opened& opened)
{
    host::FileIdentity current{};
    return files().identify_listed(host_name_, for_writing_, &current) &&
           current == opened.identity;
}

// Any other file the tool holds from its turn, as it would alone: whatever it must read of it
// itself later (a stretch nobody claimed, the rest after a change) is read from the file it
// opened then, though its name be gone or name another by that time.  Where the file is
// another now, or not as the worker read it, the tool reads the one it opened, from its start
// (open_own): as the tool alone, opening it now.
bool PieceSource::hold_the_jobs_file()
{
    host::FileIdentity current{};
    handle_ = files().open_listed(host_name_, for_writing_, &current);
    if (handle_ == host::kNoHandle) return false;
    if (current == identity_) return true;
    identity_ = current;
    return false;
}

void PieceSource::open_handle(host::Handle handle)
{
    close();
    ahead_ = nullptr;
    handle_ = handle;
    own({});
}

bool PieceSource::open_own(bool for_writing)
{
    if (handle_ == host::kNoHandle) handle_ = open_again(for_writing, &identity_);
    if (handle_ == host::kNoHandle) return false;
    own({});
    // Workers may read its later stretches: what they read stands as long as the file does.
    core_.seen_writes(ahead_ != nullptr ? ahead_->report_writes() : 0);
    return true;
}

// Opens the file by name; where the open lacked descriptors or memory that the workers may
// hold, they give them back, and the tool tries again as the only reader, as it would have
// been without them.
host::Handle PieceSource::open_again(bool for_writing, host::FileIdentity* identity)
{
    host::Handle handle = files().open_listed(host_name_, for_writing, identity);
    if (handle == host::kNoHandle && files().open_lacked_resources() && ahead_ != nullptr &&
        ahead_->running()) {
        ahead_->stop();
        handle = files().open_listed(host_name_, for_writing, identity);
    }
    return handle;
}

// The tool's own reader on its descriptor from where it stands (the descriptor stands at
// `at`), holding `unread`: to the file's end, or from a stretch's start (from_line_start) to
// its first line start found again.
void PieceSource::own(std::string_view unread, std::uint64_t at, bool from_line_start,
                      std::uint64_t end)
{
    attach_own(at);
    stretch_.start(&source_, at, end, from_line_start ? room_.get() : nullptr);
    start_own_reader(unread);
}

void PieceSource::attach_own(std::uint64_t at)
{
    source_ = HostSource{};
    source_.attach(handle_, files());
    if (ahead_ != nullptr) source_.knows_size(identity_.size, at);  // as it opened the file
}

void PieceSource::start_own_reader(std::string_view unread)
{
    stretch_.keep_cut_bytes_in(room_.get());
    reader_.start(&stretch_, unread);
    open_ = true;
    ended_ = false;
}

void PieceSource::OwnStretch::before_read(std::uint64_t offset)
{
    self_.core_.own_read(offset, self_.reader_.unread());
}

// At the first piece asked for: the read-ahead may start, and read the later stretches of a
// big file while the tool's own reader reads the first.
void PieceSource::consider_split(const LineFilter& filter, std::size_t max_len)
{
    if (considered_ || ahead_ == nullptr) return;
    considered_ = true;
    try {
        own_split_ =
            ahead_->start_if_it_pays(index_, identity_, host_name_, &filter, max_len, handle_);
    } catch (const std::bad_alloc&) {
        // No memory for the split's record, even after the workers gave theirs back: the tool
        // reads the file whole, as with one CPU.
        own_split_ = ReadAhead::kNone;
    }
    if (own_split_ == ReadAhead::kNone) return;
    own_stretch_ = 0;
    stretch_.start(&source_, 0, ahead_->split_end(own_split_, 0), nullptr);
    if (room_for_a_stretch()) stretch_.keep_cut_bytes_in(room_.get());
    core_.from_the_start();
}

// ---- the pieces

bool PieceSource::next_flagged(char* out, std::size_t max_len, std::size_t* len,
                               const LineFilter& filter)
{
    if (job_ != ReadAhead::kNone) {
        if (&filter == ahead_->filter() && max_len == ahead_->max_len())
            return next_from_job(out, max_len, len);
        // Another filter or piece length than the workers': on from where the tool stands.
        if (!read_on_where_the_job_stands()) return false;
    }
    if (ended_) return false;
    consider_split(filter, max_len);
    if (own_split_ != ReadAhead::kNone) return next_own(out, max_len, len, filter);
    return reader_.next_candidate(out, max_len, len, filter);
}

bool PieceSource::next_piece(char* out, std::size_t max_len, std::size_t* len)
{
    if (job_ != ReadAhead::kNone && !read_on_where_the_job_stands()) return false;
    end_own_split();
    if (ended_) return false;
    if (stretch_.goes_on() && !read_on_where_the_job_stands()) return false;
    return reader_.next_piece(out, max_len, len);
}

bool PieceSource::next_from_job(char* out, std::size_t max_len, std::size_t* len)
{
    look_again_if_written();
    for (;;) {
        if (batch_.all_taken()) {
            if (ahead_->next_batch(job_, &job_alone_, &batch_)) continue;
            return at_the_jobs_end(out, max_len, len);
        }
        bool switch_now = false;
        if (next_entry(out, len, &switch_now)) return true;
        // The file changed since the worker read it: the tool's own reader reads next from
        // here, in the file as it is now.
        if (switch_now) return read_on_and_take(out, max_len, len);
    }
}

// The next entry of the batch: a piece into out (true), or a resume point passed, with
// *switch_now where the tool must read on itself from it.
bool PieceSource::next_entry(char* out, std::size_t* len, bool* switch_now)
{
    const StreamBatch::Entry entry = batch_.take();
    if (entry.kind == StreamBatch::Entry::Point) {
        *switch_now = core_.point(entry.offset, entry.bytes, entry.line_start);
        return false;
    }
    if (entry.kind == StreamBatch::Entry::Cut) {  // the last of a stretch's stream
        cut_batch_ = std::move(batch_);
        batch_ = ReadAhead::Batch{};
        return false;
    }
    const std::size_t n = entry.bytes.size();
    bytes::move_down(out, entry.bytes.data(), n);
    out[n] = '\0';
    *len = n;
    core_.piece();
    return true;
}

// The job's stream is over: the file's text ends, or goes on in the next stretch, or the
// worker could not go on, and the tool reads on alone from where it stands.
bool PieceSource::at_the_jobs_end(char* out, std::size_t max_len, std::size_t* len)
{
    const Id split = ahead_->split_of(job_);
    const bool broken = ahead_->broken(job_);
    if (!broken && !(split != ReadAhead::kNone && ahead_->goes_on(job_))) {
        drop_job();
        ended_ = true;
        return false;
    }
    if (!broken) {
        const std::size_t k = ahead_->stretch_of(job_) + 1;
        const Stretch next = take_next_stretch(split, k, false);
        if (next == Stretch::Served) return next_from_job(out, max_len, len);
        if (next == Stretch::Own)
            return read_stretch_itself(split, k) && next_own(out, max_len, len, *ahead_->filter());
    }
    return read_on_and_take(out, max_len, len);
}

// When report bytes have gone out since the file was last looked at, the rest of the worker's
// pieces stand only while the file the tool holds is unchanged.  A file the tool holds no
// descriptor of has no pieces left (see nothing_left_to_read).
void PieceSource::look_again_if_written()
{
    if (core_.look_again(ahead_->report_writes(), handle_ != host::kNoHandle))
        core_.looked(changed_since(ahead_->opened(job_).identity));
}

// Whether the file the tool holds is not as `identity` tells now.
bool PieceSource::changed_since(const host::FileIdentity& identity)
{
    host::FileIdentity current{};
    return !files().identify_open(handle_, &current) || !(current == identity);
}

// ---- stretches

// A stretch of a split file read by the tool's own reader (the first, or one that nobody
// claimed); then the next, the workers' or its own.
bool PieceSource::next_own(char* out, std::size_t max_len, std::size_t* len,
                           const LineFilter& filter)
{
    if (reader_.next_candidate(out, max_len, len, filter)) {
        core_.piece();
        return true;
    }
    const Id split = own_split_;
    own_split_ = ReadAhead::kNone;
    const std::size_t k = own_stretch_ + 1;
    if (!stretch_.goes_on() || reader_.failed()) {  // its text ends in this stretch
        ahead_->end_split(split);
        return false;
    }
    Stretch next = Stretch::Over;
    if (&filter == ahead_->filter() && max_len == ahead_->max_len())
        next = take_next_stretch(split, k, true);
    else
        ahead_->end_split(split);
    if (next == Stretch::Served) return next_from_job(out, max_len, len);
    if (next == Stretch::Own) return read_own_on(split, k) && next_own(out, max_len, len, filter);
    return read_on_past_the_cut() && reader_.next_candidate(out, max_len, len, filter);
}

// The tool's own reader goes on past its stretch's end with the bytes it read there, as one
// reader of the whole file holds them: read again later, they might be others by then.
bool PieceSource::read_on_past_the_cut()
{
    if (!stretch_.go_on_past_cut()) return read_on_where_the_job_stands();
    drop_job();
    reader_.start(&stretch_);
    return true;
}

// Stretch k, which nobody claimed, after the tool's own: its reader goes on past the cut with
// the rest of the block it read there, as one reader of the whole file; read again later, those
// bytes might be others by then.  Where the line start at the cut lies past stretch k, the
// stretch lies inside the line just read and has no pieces: the reader stays at the cut, with
// that rest, for the next stretch.  Where the rest was not kept, from where it stands.
bool PieceSource::read_own_on(Id split, std::size_t k)
{
    const std::uint64_t end = ahead_->split_end(split, k);
    own_split_ = split;
    own_stretch_ = k;
    if (stretch_.cut_inside_a_line(end)) return true;
    if (!stretch_.go_on_past_cut(end)) return read_stretch_itself(split, k);
    reader_.start(&stretch_);
    return true;
}

// Into job_, stretch k of the split, if a worker read it from the file first opened, and,
// after a stretch the tool's own reader read, the file is unchanged since it was split; or
// the tool's own to read, where no worker claimed it.
PieceSource::Stretch PieceSource::take_next_stretch(Id split, std::size_t k, bool after_own)
{
    // Without room to find a stretch's first line again the tool could not read on from
    // inside one: the split ends, and the tool reads on alone, as with one CPU.
    if (!room_for_a_stretch()) ahead_->end_split(split);
    bool own = false;
    const Id next = ahead_->take_stretch(split, k, &own);
    const bool opened = next != ReadAhead::kNone && ahead_->opened(next).opened;
    // After a worker's stretch, a change its look found, with no point since to read on from:
    // the next worker may have read the block of the cut after it, where one reader holds it
    // as read before.
    const bool changed = after_own ? changed_since(identity_) : core_.change_found();
    const Stretch stretch =
        PieceCore::next_stretch(own, next != ReadAhead::kNone, opened, opened && changed);
    job_ = next;  // the last is done and all taken: the hand-over let it go
    job_told_ = true;
    job_alone_ = false;
    batch_ = ReadAhead::Batch{};
    if (stretch == Stretch::Served) {
        // Its worker read on from the block of this cut: the rest of it goes back at once.
        ++stretches_served_;
        cut_batch_ = ReadAhead::Batch{};
    }
    if (stretch != Stretch::Served) drop_job();
    return stretch;
}

// Room to find a stretch's first line again, got before a worker's stretch is taken, so that
// reading on from inside it later never needs memory that may be short then (after the
// workers gave theirs back, a retried allocation can fail again).
bool PieceSource::room_for_a_stretch()
{
    if (room_) return true;
    try {
        ahead_->tool_allocates();
        room_ = std::make_unique<char[]>(TextReader::kBlock);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The tool's own reader reads stretch k, from where the tool stands at the end of the last:
// at a cut, or else read again from the point before.
bool PieceSource::read_stretch_itself(Id split, std::size_t k)
{
    job_ = ReadAhead::kNone;  // done, and all taken
    batch_ = ReadAhead::Batch{};
    if (stand_at_the_cut()) return read_own_on(split, k);
    own_split_ = split;
    own_stretch_ = k;
    return read_on_where_it_stands(ahead_->split_end(split, k));
}

// Where the tool stands at the cut of a worker's stretch, its own reader stands there, with the
// rest of the block read then, as the worker handed it over and as one reader of the whole
// file holds it: read again after a change, those bytes would be others.  The descriptor is
// put where that block ends.
bool PieceSource::stand_at_the_cut()
{
    if (cut_batch_.empty()) return false;
    ReadAhead::Batch held;  // its room goes back on the way out
    std::swap(held, cut_batch_);
    const StreamBatch::Entry cut = held.last();
    const std::uint64_t block_end = cut.offset + cut.bytes.size();
    if (handle_ == host::kNoHandle || !room_for_a_stretch() || !files().seek(handle_, block_end))
        return false;
    std::memcpy(room_.get(), cut.bytes.data(), cut.bytes.size());
    attach_own(block_end);
    stretch_.start_at_cut(&source_, cut.offset, cut.bytes.size(), room_.get());
    start_own_reader({});
    return true;
}

void PieceSource::end_own_split()
{
    if (own_split_ == ReadAhead::kNone) return;
    ahead_->end_split(own_split_);
    own_split_ = ReadAhead::kNone;
    stretch_.read_to_end();
}

// ---- reading on alone

// Goes on with the tool's own reader as it would stand at `point`, `skip` flagged pieces on:
// through the tool's descriptor, or one opened by name that must be the file the worker read.
bool PieceSource::read_on_from(const Point& point, std::size_t skip, std::uint64_t end)
{
    source_ = HostSource{};
    if (handle_ == host::kNoHandle) {
        host::FileIdentity now{};
        handle_ = open_again(false, &now);
        if (handle_ != host::kNoHandle && !now.same_file(identity_)) {
            files().close(handle_);  // another file by that name: the one read is gone
            handle_ = host::kNoHandle;
        }
    }
    // A stretch's start comes only from a worker's stretch, taken with room_ in place.
    if (handle_ == host::kNoHandle || !files().seek(handle_, point.offset)) {  // gone: it ends
        ended_ = true;
        return false;
    }
    // The pieces read again are counted as the tool's own: it may leave this reader too.
    const Point from = point;  // point may be one of the core's
    own(from.held(), from.offset, from.line_start, end);
    core_.reading_on_from(from);
    std::size_t len = 0;
    for (; skip > 0; --skip) {
        if (!reader_.next_candidate(skipped_, ahead_->max_len(), &len, *ahead_->filter())) {
            ended_ = true;
            return false;
        }
        core_.piece();
    }
    return true;
}

// Leaves the job where the tool stands in it; a split file is then read on by the tool alone.
bool PieceSource::read_on_where_the_job_stands()
{
    drop_job();
    end_own_split();
    if (stand_at_the_cut() && stretch_.go_on_past_cut()) {
        reader_.start(&stretch_);
        return true;
    }
    return read_on_where_it_stands(StretchSource::kNoEnd);
}

bool PieceSource::read_on_and_take(char* out, std::size_t max_len, std::size_t* len)
{
    return read_on_where_the_job_stands() &&
           reader_.next_candidate(out, max_len, len, *ahead_->filter());
}

// The tool's own reader up to `end`, where the tool stands: after the resume point passed
// since the last piece if there is one, else after the last piece, read again from the point
// before it.
bool PieceSource::read_on_where_it_stands(std::uint64_t end)
{
    return read_on_from(core_.read_on_point(), core_.read_on_skip(), end);
}

void PieceSource::drop_job()
{
    if (job_ != ReadAhead::kNone) ahead_->give_up(job_, job_told_, job_alone_);
    job_ = ReadAhead::kNone;
    batch_ = ReadAhead::Batch{};
}

void PieceSource::close()
{
    source_ = HostSource{};
    drop_job();
    end_own_split();
    if (handle_ != host::kNoHandle) files().close(handle_);
    handle_ = host::kNoHandle;
    open_ = false;
    ended_ = false;
    considered_ = false;
    stretches_served_ = 0;
    cut_batch_ = ReadAhead::Batch{};
    core_.forget();
}

}  // namespace dos
