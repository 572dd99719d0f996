// SPDX-License-Identifier: MIT
// text_file.h - a file read as DOS text, in pieces.
#pragma once

#include <cstddef>
#include <string_view>

#include "bytes.h"

namespace dos {

/// Where the bytes come from: a file descriptor in the program, memory in tests.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    /// Up to n bytes into dst; the count read, 0 at the end, -1 on a read error.
    virtual long read(char* dst, std::size_t n) = 0;
};

/// Tells, for a stretch of text, where a line that is worth a closer look begins.  The reader
/// hands out only the pieces of lines it flags, so a filter may flag too much, never too
/// little: a line holding a match inside one of its pieces must be flagged.
class LineFilter {
public:
    virtual ~LineFilter() = default;
    /// A position in [begin, end) inside the first line that may hold a match wholly within
    /// one of its pieces, such that no such match ends before it; or end.  The stretch always
    /// begins at a piece boundary.
    virtual const char* first_candidate(const char* begin, const char* end) const = 0;
    /// True when every piece holds a match, whatever its bytes (the empty keyword does): the
    /// reader then hands out every piece, those that begin with a NUL byte too.
    virtual bool flags_every_piece() const { return false; }
    /// Whether next_raw_run can tell where a match may stand in text whose CRs are still in it.
    virtual bool tells_raw_runs() const { return false; }
    /// From *p on, the first position from which a match could stand once CRs are dropped
    /// (every match lies inside a run of such positions' bytes), with *run_end where that run
    /// ends; or a 0x1A before it, with *run_end just past it; or null with fewer than 64 bytes
    /// left, *p where the look stopped.  No such position and no 0x1A lies between the old *p
    /// and the new one, but in a few runs passed over on the way, in which the filter can tell
    /// that no match stands (as raw_run_may_match would), each counted in *passed.
    virtual const char* next_raw_run(const char** p, const char* end, const char** run_end,
                                     std::size_t* passed) const
    {
        (void)run_end;
        (void)passed;
        *p = end;
        return nullptr;
    }
    /// Whether a match may stand in [run, run_end), a run that next_raw_run found, once its
    /// CRs are dropped; true where the filter cannot tell.
    virtual bool raw_run_may_match(const char* run, const char* run_end) const
    {
        (void)run;
        (void)run_end;
        return true;
    }
    /// Where runs come thicker than one in this many bytes, asking raw_run_may_match of each
    /// costs more than keeping the rest of the block whole and searching it.
    virtual std::size_t bytes_per_run_asked() const { return 4096; }
};

/// DOS text mode over a byte source.  Every 0x0D is dropped wherever it stands, the first
/// 0x1A ends the text, and the text comes out in pieces: the characters up to and including
/// the next line feed, at most max_len of them.  A read error ends the text and drops the
/// piece it cut short.  The reader owns those rules; its callers never see a CR or a 0x1A.
class TextReader {
public:
    /// 128 KiB rather than 64: 1 GB of text with 50 keywords took 4% less time, half the
    /// reads, and the block still stays in the second-level cache with the filter's tables.
    static constexpr std::size_t kBlock = 128 * 1024;
    static constexpr std::size_t kPieceLimit = 1024;  // largest max_len a caller may ask for

    /// Starts reading source from its current position; the source must outlive the reader.
    /// With unread, the reader goes on as one that still held that text when it read from
    /// the source (a text shorter than a piece, with no line feed: see unread()).
    void start(ByteSource* source, std::string_view unread = {});

    /// The text read but not yet handed out.  While the reader reads from its source, this is
    /// all it holds of the text before those bytes: shorter than a piece, with no line feed.
    std::string_view unread() const { return {buf_ + pos_, end_ - pos_}; }

    /// The next piece into out as a zero-terminated text (max_len + 1 bytes of room), its
    /// length in *len; false at the end of the text.  max_len is at least 1.
    bool next_piece(char* out, std::size_t max_len, std::size_t* len);

    /// As next_piece, but passes over every line that the filter does not flag.  Only the
    /// bytes of a piece before its first NUL byte can hold a match, so only those are handed
    /// to the filter: a run of NUL bytes costs what finding its end costs.
    bool next_candidate(char* out, std::size_t max_len, std::size_t* len, const LineFilter& filter);

    /// True once the text has ended with a read error.
    bool failed() const { return failed_; }

    /// The byte routines the reader runs, and its own kernels with them: chosen when it is
    /// made (the vector ones where the processor has them, unless bytes::force holds them
    /// off), forced here by tests and the benchmark.
    void use(bytes::Routines routines) { bytes_ = &bytes::set(routines); }

private:
    bool refill(const LineFilter* filter = nullptr);
    bool keep_lines_that_may_match(const LineFilter& filter, std::size_t n);
    bool take_piece(char* out, std::size_t max_len, std::size_t* len);
    std::size_t clean(char* data, std::size_t n);
    const char* first_candidate(const LineFilter& filter, const char* begin, const char* end,
                                std::size_t max_len) const;

    ByteSource* source_ = nullptr;
    const bytes::Set* bytes_ = &bytes::current();
    std::size_t pos_ = 0;          // first byte not yet handed out
    std::size_t end_ = 0;          // end of the cleaned text in buf_
    std::size_t flagged_end_ = 0;  // end of the flagged line being handed out
    std::size_t no_lf_end_ = 0;    // when end_: the text from pos_ to end_ holds no line feed
    static constexpr std::size_t kUnknown = kBlock + kPieceLimit;
    std::size_t nul_from_ = kUnknown;  // the text from here to end_ is all NUL, if not kUnknown
    bool at_end_ = true;               // nothing more will be read
    bool failed_ = false;              // the text ended with a read error
    alignas(64) char buf_[kBlock + kPieceLimit];  // on a cache line: the kernel copies to it faster
};

}  // namespace dos
