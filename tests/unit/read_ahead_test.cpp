// SPDX-License-Identifier: MIT
// The read-ahead: what it prepares is exactly what the reader hands out, and it is used only
// for the file that was read, unchanged.
#include "read_ahead.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dos.h"
#include "host_source.h"
#include "keyword_filter.h"
#include "temp_dir.h"

namespace {

constexpr std::size_t kPiece = 254;

// The flagged pieces of a file as the tool's own reader hands them out.
std::vector<std::string> read_directly(const std::string& name, const KeywordFilter& filter)
{
    dos::HostSource bytes;
    bytes.attach(dos::host::open_listed(name, false));
    EXPECT_NE(bytes.handle(), dos::host::kNoHandle) << name;
    auto reader = std::make_unique<dos::TextReader>();
    reader->start(&bytes);
    std::vector<std::string> pieces;
    char piece[kPiece + 1];
    std::size_t len = 0;
    while (reader->next_candidate(piece, kPiece, &len, filter)) pieces.emplace_back(piece, len);
    dos::host::close(bytes.handle());
    return pieces;
}

std::vector<std::string> pieces_of(dos::ReadAhead& ahead, dos::ReadAhead::Job& job)
{
    std::vector<std::string> pieces;
    char piece[kPiece + 1];
    std::size_t len = 0;
    for (;;) {
        const auto next = ahead.next_piece(job, piece, &len);
        EXPECT_NE(next, dos::ReadAhead::Next::Broken);
        if (next != dos::ReadAhead::Next::Piece) break;
        pieces.emplace_back(piece, len);
    }
    ahead.release(job);
    return pieces;
}

dos::host::FileIdentity identity_of(const std::string& name)
{
    dos::host::FileIdentity id{};
    const dos::host::Handle h = dos::host::open_listed(name, false, &id);
    EXPECT_NE(h, dos::host::kNoHandle) << name;
    dos::host::close(h);
    return id;
}

std::string text(int lines, const std::string& line)
{
    std::string s;
    for (int i = 0; i < lines; ++i) s += line;
    return s;
}

struct Folder {
    ScopedTempDir dir;
    KeywordFilter filter;
    std::vector<std::string> names;

    Folder()
    {
        const std::string_view words[] = {"key", "other"};
        filter.build(words);
        const std::vector<std::pair<std::string, std::string>> files = {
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
            names.push_back(name);
        }
    }
};

// Waits until the workers are done with everything they may take.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

class ReadAheadWorkers : public testing::TestWithParam<unsigned> {};
TEST_P(ReadAheadWorkers, PreparesExactlyWhatTheReaderHandsOut)
{
    Folder f;
    dos::ReadAhead ahead;
    ahead.start(f.names, 0, &f.filter, kPiece, GetParam());
    ASSERT_TRUE(ahead.running());
    settle();
    int taken = 0;
    for (std::size_t i = 0; i < f.names.size(); ++i) {
        // A file no worker got to yet is read by the tool; one a worker read must match.
        const auto job = ahead.take(i, identity_of(f.names[i]));
        if (!job) continue;
        ++taken;
        EXPECT_EQ(pieces_of(ahead, *job), read_directly(f.names[i], f.filter)) << f.names[i];
    }
    EXPECT_GT(taken, 0);
}
INSTANTIATE_TEST_SUITE_P(ReadAhead, ReadAheadWorkers, testing::Values(1U, 3U));

TEST(ReadAhead, FileChangedSinceItWasReadIsLeftToTheTool)
{
    Folder f;
    dos::ReadAhead ahead;
    ahead.start(f.names, 0, &f.filter, kPiece, 2);
    settle();
    const auto before = identity_of("few");
    std::filesystem::resize_file("few", 5);  // truncated
    EXPECT_EQ(ahead.take(2, identity_of("few")), nullptr);
    EXPECT_EQ(ahead.take(3, before), nullptr) << "taken for another file's identity";
    std::filesystem::remove("crlf");
    write_file("crlf", "key\n");  // replaced by another file
    EXPECT_EQ(ahead.take(4, identity_of("crlf")), nullptr);
    const auto sub = ahead.take(5, identity_of("sub"));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(pieces_of(ahead, *sub), std::vector<std::string>{"key\n"});
}

TEST(ReadAhead, FileReadInFullIsTakenOnceWithTheIdentityItWasReadAs)
{
    Folder f;
    dos::ReadAhead ahead;
    ahead.start(f.names, 0, &f.filter, kPiece, 2);
    settle();
    dos::host::FileIdentity read{};
    const auto few = ahead.take_finished(2, &read);
    ASSERT_NE(few, nullptr);
    EXPECT_EQ(read, identity_of("few"));
    EXPECT_EQ(pieces_of(ahead, *few), read_directly("few", f.filter));
    EXPECT_EQ(ahead.take_finished(2, &read), nullptr) << "taken twice";
    EXPECT_EQ(ahead.take(2, identity_of("few")), nullptr) << "taken twice";
    EXPECT_EQ(ahead.take_finished(1, &read), nullptr) << "behind the tool";
    // More pieces than a worker may hold: it waits for the tool, so it is not done.
    EXPECT_EQ(ahead.take_finished(7, &read), nullptr);
    const auto many = ahead.take(7, identity_of("many"));
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(pieces_of(ahead, *many), read_directly("many", f.filter));
}

// Through the DOS services: files read ahead in full are not opened again, yet each is found
// as it is at its turn, whatever happened to it after its worker read it.
TEST(ReadAhead, WalkFindsEveryFileAsItIsAtItsTurn)
{
    if (dos::ReadAhead::workers_that_pay() == 0) GTEST_SKIP() << "one CPU: nothing reads ahead";
    ScopedTempDir dir;
    KeywordFilter filter;
    const std::string_view words[] = {"key"};
    filter.build(words);
    const auto name = [](int i) {
        char text[16];
        std::snprintf(text, sizeof text, "f%03d.txt", i);
        return std::string(text);
    };
    constexpr int kFiles = 400;  // enough for read-ahead to start at the first
    for (int i = 0; i < kFiles; ++i)
        write_file(name(i), "no\nkey " + std::to_string(i % 100) + "\n");
    const auto pieces_of_walk_file = [&](const char* dos_name) {
        dos::FILE* file = dos::fopen(dos_name, "r+t");
        if (file == nullptr) return std::vector<std::string>{"(cannot open)"};
        std::vector<std::string> pieces;
        char piece[kPiece + 1];
        while (dos::fgets_flagged(piece, sizeof piece, file, filter) != nullptr)
            pieces.emplace_back(piece);
        dos::fclose(file);
        return pieces;
    };
    dos::ffblk block{};
    ASSERT_EQ(dos::findfirst("*.*", &block, 0), 0);
    EXPECT_EQ(pieces_of_walk_file(block.ff_name), std::vector<std::string>{"key 0\n"});
    settle();  // the workers have read what the window lets them
    write_file(name(10), "key grew\nkey\n");
    write_file(name(11), "key\nno 11\n");  // the same size
    chmod(name(20).c_str(), 0444);
    std::filesystem::remove(name(30));
    std::filesystem::resize_file(name(40), 3);
    std::map<std::string, std::vector<std::string>> expected = {
        {"F010.TXT", {"key grew\n", "key\n"}},
        {"F011.TXT", {"key\n"}},
        {"F020.TXT", {"(cannot open)"}},
        {"F030.TXT", {"(cannot open)"}},
        {"F040.TXT", {}}};
    for (int i = 1; dos::findnext(&block) == 0; ++i) {
        const auto want = expected.count(block.ff_name) != 0
                              ? expected[block.ff_name]
                              : std::vector<std::string>{"key " + std::to_string(i % 100) + "\n"};
        EXPECT_EQ(pieces_of_walk_file(block.ff_name), want) << block.ff_name;
    }
}

TEST(ReadAhead, FilesThePastToolLeftAreGivenUpAndNothingIsTakenTwice)
{
    Folder f;
    dos::ReadAhead ahead;
    ahead.start(f.names, 0, &f.filter, kPiece, 2);
    settle();
    const auto last = ahead.take(6, identity_of("last"));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(ahead.take(2, identity_of("few")), nullptr);   // behind: given up
    EXPECT_EQ(ahead.take(6, identity_of("last")), nullptr);  // once only
    EXPECT_EQ(pieces_of(ahead, *last), std::vector<std::string>{"no line feed key"});
    ahead.stop();
    EXPECT_FALSE(ahead.running());
}

}  // namespace
