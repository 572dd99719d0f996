// SPDX-License-Identifier: MIT
// The DOS facade: a walk over one snapshot, files opened by DOS name, never blocking.
#include "dos.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

std::vector<std::string> walk(const char* pattern)
{
    std::vector<std::string> names;
    dos::ffblk block{};
    for (int rc = dos::findfirst(pattern, &block, 0); rc == 0; rc = dos::findnext(&block))
        names.emplace_back(block.ff_name);
    EXPECT_EQ(dos::findnext(&block), -1);  // stays at its end
    return names;
}

TEST(Dos, WalkFollowsThePattern)
{
    ScopedTempDir dir;
    for (const char* name : {"b.txt", "a.TXT", "notes.tx", "scantab", "scantab.txt"})
        write_file(name, "x");
    EXPECT_EQ(walk("*.*"),
              (std::vector<std::string>{"A.TXT", "B.TXT", "NOTES.TX", "SCANTAB", "SCANTAB.TXT"}));
    EXPECT_EQ(walk("*.TXT"), (std::vector<std::string>{"A.TXT", "B.TXT", "SCANTAB.TXT"}));
    EXPECT_EQ(walk("*.zip"), std::vector<std::string>{});
}

TEST(Dos, ReadWriteOpenNeedsTheOwnersWriteBit)
{
    ScopedTempDir dir;
    write_file("ro", "x\n");
    chmod("ro", 0444);
    write_file("rw", "x\n");
    EXPECT_EQ(dos::fopen("RO", "r+t"), nullptr);
    dos::FILE* ro = dos::fopen("ro", "rt");
    ASSERT_NE(ro, nullptr);
    dos::fclose(ro);
    dos::FILE* rw = dos::fopen("Rw", "r+t");
    ASSERT_NE(rw, nullptr);
    char piece[255];
    EXPECT_STREQ(dos::fgets(piece, sizeof piece, rw), "x\n");
    EXPECT_EQ(dos::fgets(piece, sizeof piece, rw), nullptr);
    dos::fclose(rw);
    EXPECT_EQ(dos::fopen("rw", "w"), nullptr);
    EXPECT_EQ(dos::fopen("missing", "r"), nullptr);
}

std::string read_all(const char* dos_name)
{
    dos::FILE* f = dos::fopen(dos_name, "rt");
    if (f == nullptr) return "(none)";
    std::string text;
    char piece[255];
    while (dos::fgets(piece, sizeof piece, f) != nullptr) text += piece;
    dos::fclose(f);
    return text;
}

// Outside a walk a name is the folder's as it is now: of the host names that clean to it, the
// first in byte order (the one in capitals, where there is one), and only a listed file.
TEST(Dos, NameOutsideAWalkIsTheFirstHostNameThatCleansToIt)
{
    ScopedTempDir dir;
    write_file("scantab", "small\n");
    write_file("ScanTab", "mixed\n");
    EXPECT_EQ(read_all("SCANTAB"), "mixed\n");
    write_file("SCANTAB", "capitals\n");
    EXPECT_EQ(read_all("scantab"), "capitals\n");
    std::filesystem::remove("SCANTAB");
    std::filesystem::create_directory("SCANTAB");
    EXPECT_EQ(read_all("SCANTAB"), "mixed\n") << "a directory is never listed";
    std::filesystem::remove("ScanTab");
    std::filesystem::remove("scantab");
    EXPECT_EQ(read_all("SCANTAB"), "(none)");
    write_file("long file name.txt", "by its alias\n");
    EXPECT_EQ(read_all("LONGFI~1.TXT"), "by its alias\n");
}

TEST(Dos, FileThatVanishedOrTurnedIntoAFifoAfterTheListingFailsAtOnce)
{
    ScopedTempDir dir;
    write_file("gone.txt", "x\n");
    write_file("fifo.txt", "x\n");
    dos::ffblk block{};
    ASSERT_EQ(dos::findfirst("*.*", &block, 0), 0);
    std::filesystem::remove("gone.txt");
    std::filesystem::remove("fifo.txt");
    ASSERT_EQ(mkfifo("fifo.txt", 0644), 0);
    EXPECT_EQ(dos::fopen("GONE.TXT", "r+t"), nullptr);
    EXPECT_EQ(dos::fopen("FIFO.TXT", "r+t"), nullptr);  // would block a plain open
    while (dos::findnext(&block) == 0) {
    }
}

TEST(Dos, FilesAreNeverWritten)
{
    ScopedTempDir dir;
    write_file("a.txt",
               "some\r\ntext\x1a"
               "tail");
    struct stat before {};
    stat("a.txt", &before);
    dos::FILE* f = dos::fopen("A.TXT", "r+t");
    ASSERT_NE(f, nullptr);
    char piece[255];
    while (dos::fgets(piece, sizeof piece, f) != nullptr) {
    }
    dos::fclose(f);
    struct stat after {};
    stat("a.txt", &after);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

}  // namespace
