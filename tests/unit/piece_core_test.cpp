// SPDX-License-Identifier: MIT
// A piece source's decisions, without a file or a thread: whose pieces stand at a file's turn,
// when the file is looked at again, where the tool's own reader reads on, which stretch stands.
#include "piece_core.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using dos::PieceCore;
using AtTurn = PieceCore::AtTurn;
using Stretch = PieceCore::Stretch;

struct TurnCase {
    const char* name;
    PieceCore::Turn turn;
    AtTurn want;
};

TEST(PieceCore, AtTheTurnAWorkersPiecesStandAsTheRulesSay)
{
    // opened, read_only, for_writing, nothing_left, writes_before_open, writes_now
    const TurnCase cases[] = {
        {"not opened by the worker", {false, false, false, true, 0, 0}, AtTurn::Own},
        {"read-only, for writing", {true, true, true, true, 0, 0}, AtTurn::Own},
        {"read-only, for reading", {true, true, false, true, 0, 0}, AtTurn::Stand},
        {"no piece, nothing written since", {true, false, true, true, 3, 3}, AtTurn::Stand},
        {"no piece, written since", {true, false, true, true, 3, 4}, AtTurn::LookByName},
        {"pieces, nothing written since", {true, false, true, false, 3, 3}, AtTurn::Hold},
        {"pieces, written since", {true, false, false, false, 3, 5}, AtTurn::Hold},
    };
    for (const TurnCase& c : cases) {
        PieceCore core;
        EXPECT_EQ(core.at_turn(c.turn), c.want) << c.name;
    }
}

// Events of a stream as they are handed out: "P" a piece, "p<offset>" a point of the whole
// file's reader, "s<offset>" a stretch's start, "o<offset>" a read of the tool's own reader.
void play(PieceCore& core, const std::vector<std::string>& events)
{
    for (const std::string& e : events) {
        const std::uint64_t at = e.size() > 1 ? std::stoull(e.substr(1)) : 0;
        const std::string tail = "tail" + e;
        if (e[0] == 'P') core.piece();
        if (e[0] == 'p' || e[0] == 's') core.point(at, tail, e[0] == 's');
        if (e[0] == 'o') core.own_read(at, tail);
    }
}

struct StandCase {
    std::vector<std::string> events;
    std::uint64_t offset;
    std::string held;
    bool line_start;
    std::size_t skip;
};

// Where the tool's own reader would stand: after the point passed since the last piece, or
// read again from the last point before it, as many pieces on as were handed out since.
TEST(PieceCore, TheToolReadsOnFromWhereItsOwnReaderWouldStand)
{
    const StandCase cases[] = {
        {{}, 0, "", false, 0},
        {{"P", "P"}, 0, "", false, 2},
        {{"p100", "P"}, 100, "tailp100", false, 1},
        {{"p100", "P", "p200", "p300"}, 300, "tailp300", false, 0},
        {{"p100", "P", "p200", "P", "P", "P"}, 200, "tailp200", false, 3},
        {{"s4096", "P", "P"}, 4096, "tails4096", true, 2},
        {{"s4096", "P", "p8192"}, 8192, "tailp8192", false, 0},
        {{"P", "o131072", "P"}, 131072, "tailo131072", false, 1},
    };
    for (const StandCase& c : cases) {
        PieceCore core;
        core.from_the_start();
        play(core, c.events);
        const PieceCore::Point& at = core.read_on_point();
        const std::string what = ::testing::PrintToString(c.events);
        EXPECT_EQ(at.offset, c.offset) << what;
        EXPECT_EQ(std::string(at.held()), c.held) << what;
        EXPECT_EQ(at.line_start, c.line_start) << what;
        EXPECT_EQ(core.read_on_skip(), c.skip) << what;
    }
}

// Reading on from a point leaves the tool there, whichever of the core's points it was.
TEST(PieceCore, ReadingOnFromAPointStandsThere)
{
    PieceCore core;
    core.from_the_start();
    play(core, {"s4096", "P", "P"});
    const PieceCore::Point from = core.read_on_point();
    core.reading_on_from(from);
    EXPECT_EQ(core.read_on_skip(), 0U);
    core.piece();
    EXPECT_EQ(core.read_on_point().offset, 4096U);
    EXPECT_TRUE(core.read_on_point().line_start);
    EXPECT_EQ(core.read_on_skip(), 1U);
}

// The file is looked at again only once report bytes went out since the last look, and only
// where the tool holds it; a change found switches at the next point of the whole file's
// reader, never at a stretch's start; none found, the worker's pieces go on.
TEST(PieceCore, AChangeSwitchesAtTheNextPointOfTheWholeFilesReader)
{
    PieceCore core;
    core.at_turn({true, false, false, false, 1, 1});
    EXPECT_FALSE(core.look_again(1, true)) << "nothing written since the turn";
    EXPECT_FALSE(core.look_again(2, false)) << "a file the tool does not hold";
    EXPECT_TRUE(core.look_again(2, true));
    EXPECT_FALSE(core.look_again(2, true)) << "looked at already for that write";
    core.looked(false);
    EXPECT_FALSE(core.point(100, "", false)) << "unchanged";
    EXPECT_TRUE(core.look_again(3, true));
    core.looked(true);
    EXPECT_FALSE(core.look_again(4, true)) << "a change found is not looked for again";
    EXPECT_FALSE(core.point(131072, "", true)) << "a stretch's start is no point to switch at";
    EXPECT_TRUE(core.point(262144, "", false));
    core.forget();
    EXPECT_FALSE(core.point(100, "", false)) << "the next file starts afresh";
}

TEST(PieceCore, AWorkersStretchStandsOnlyIfItReadTheFileFirstOpenedUnchanged)
{
    struct Case {
        bool own, worker, opened, changed;
        Stretch want;
    };
    const Case cases[] = {
        {true, false, false, false, Stretch::Own},   {false, false, false, false, Stretch::Over},
        {false, true, false, false, Stretch::Over},  {false, true, true, true, Stretch::Over},
        {false, true, true, false, Stretch::Served},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PieceCore::next_stretch(c.own, c.worker, c.opened, c.changed), c.want)
            << c.own << c.worker << c.opened << c.changed;
}

}  // namespace
