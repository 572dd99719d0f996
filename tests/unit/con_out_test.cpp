// SPDX-License-Identifier: MIT
// Console output: CR LF line ends, and a failed write that is never lost.
#include "con_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// The bytes written through a ConOut on a pipe, read back.
std::string through_pipe(const std::string& text)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    auto out = std::make_unique<dos::ConOut>(fds[1]);
    EXPECT_TRUE(out->put(text.data(), text.size()));
    EXPECT_TRUE(out->flush());
    close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    return got;
}

TEST(ConOut, LineFeedsBecomeCrLfAndOtherBytesPass)
{
    EXPECT_EQ(through_pipe("a\nb\r\xf8\n\n"), "a\r\nb\r\xf8\r\n\r\n");
    EXPECT_EQ(through_pipe(std::string("x\0y", 3)), std::string("x\0y", 3));
}

TEST(ConOut, MoreThanOneBufferFullArrivesWhole)
{
    std::string text;
    for (int i = 0; i < 30000; ++i) text += "line " + std::to_string(i) + "\n";
    std::string expected;
    for (char c : text) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(through_pipe(text), expected);
    EXPECT_EQ(through_pipe(std::string(dos::ConOut::kBuffer * 2 + 1, '\n')).size(),
              (dos::ConOut::kBuffer * 2 + 1) * 2);
}

TEST(ConOut, FailedWriteIsKeptAndNotRetried)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // nobody reads: the write fails with EPIPE, and no signal may kill us
    auto out = std::make_unique<dos::ConOut>(fds[1]);
    EXPECT_TRUE(out->put("abc\n", 4));
    EXPECT_FALSE(out->flush());
    EXPECT_FALSE(out->put("more", 4));
    EXPECT_FALSE(out->flush());
    close(fds[1]);
}

TEST(ConOut, UncheckedFlushForgetsItsFailure)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int reader = fds[0];
    const int closed = dup(fds[1]);
    close(fds[1]);
    close(closed);  // fd number now invalid: writes fail with EBADF
    auto out = std::make_unique<dos::ConOut>(closed);
    EXPECT_TRUE(out->put("banner\n", 7));
    out->flush_unchecked();
    EXPECT_TRUE(out->put("x", 1));
    EXPECT_FALSE(out->flush());
    close(reader);
}

}  // namespace
