// SPDX-License-Identifier: MIT
// The byte routines, each of them forced, against the C library's on every length up to a few
// vectors, at every start up to 40 bytes into a buffer, with the byte sought at every place.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"

namespace {

using dos::bytes::Routines;

class Bytes : public testing::TestWithParam<Routines> {
protected:
    void SetUp() override { dos::bytes::force(GetParam()); }
    void TearDown() override { dos::bytes::force(Routines::Best); }
};

TEST_P(Bytes, FindsTheFirstOccurrenceOrNone)
{
    std::vector<char> buf(200, 'a');
    for (std::size_t start = 0; start <= 40; ++start)
        for (std::size_t n = 0; n <= 150; ++n) {
            const char* b = buf.data() + start;
            EXPECT_EQ(dos::bytes::find(b, b + n, '\n'), nullptr) << start << " " << n;
            for (std::size_t at = 0; at < n; ++at) {
                buf[start + at] = '\n';
                buf[start + n] = '\n';  // just past the end: never found
                const char* got = dos::bytes::find(b, b + n, '\n');
                buf[start + at] = 'a';
                buf[start + n] = 'a';
                ASSERT_EQ(got, b + at) << start << " " << n << " " << at;
            }
        }
}

// Another before it, and one just before the start, that must not be found.
TEST_P(Bytes, FindsTheLastOccurrenceOrNone)
{
    std::vector<char> buf(200, 'a');
    for (std::size_t start = 1; start <= 40; ++start)
        for (std::size_t n = 0; n <= 150; ++n) {
            const char* b = buf.data() + start;
            buf[start - 1] = '\n';
            EXPECT_EQ(dos::bytes::find_last(b, b + n, '\n'), nullptr) << start << " " << n;
            for (std::size_t at = 0; at < n; ++at) {
                buf[start + at / 2] = '\n';
                buf[start + at] = '\n';
                const char* got = dos::bytes::find_last(b, b + n, '\n');
                buf[start + at / 2] = 'a';
                buf[start + at] = 'a';
                ASSERT_EQ(got, b + at) << start << " " << n << " " << at;
            }
            buf[start - 1] = 'a';
        }
}

// A run of NUL bytes of every length, from every start, ended by bytes one bit away from NUL.
TEST_P(Bytes, FindsWhereARunEnds)
{
    for (const char other : {'\x01', '\x80', '\x10'})
        for (std::size_t start = 0; start <= 40; ++start)
            for (std::size_t n = 0; n <= 300; n += (n < 140 ? 1 : 17)) {
                std::vector<char> buf(start + n + 1, '\0');
                const char* b = buf.data() + start;
                buf[start + n] = other;  // just past the end: never found
                ASSERT_EQ(dos::bytes::find_other(b, b + n, '\0'), nullptr) << start << " " << n;
                for (std::size_t at = 0; at < n; at += (at < 140 ? 1 : 5)) {
                    buf[start + at] = other;
                    const char* got = dos::bytes::find_other(b, b + n, '\0');
                    buf[start + at] = '\0';
                    ASSERT_EQ(got, b + at) << start << " " << n << " " << at;
                }
            }
}

TEST_P(Bytes, FindsTheFirstOfTwo)
{
    std::vector<char> buf(120, 'a');
    for (std::size_t n = 0; n <= 100; n += (n < 70 ? 1 : 7))
        for (std::size_t i = 0; i <= n; ++i)
            for (std::size_t j = 0; j <= n; j += 3) {
                const char* b = buf.data() + 1;
                if (i < n) buf[1 + i] = '\x1a';
                if (j < n && j != i) buf[1 + j] = '\r';
                const char* want = std::min(i, j) < n ? b + std::min(i, j) : nullptr;
                const char* got = dos::bytes::find_either(b, b + n, '\r', '\x1a');
                std::fill(buf.begin(), buf.end(), 'a');
                ASSERT_EQ(got, want) << n << " " << i << " " << j;
            }
}

// Bytes that differ from the one sought by one bit, or that the word trick could take for it.
TEST_P(Bytes, TellsTheByteFromItsNeighbours)
{
    const std::string text =
        std::string("\x0b\x0a\x01\x00\xff\x8a\x80", 7) + std::string(70, '\x0b');
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        const char* want = static_cast<const char*>(std::memchr(text.data(), c, text.size()));
        EXPECT_EQ(dos::bytes::find(text.data(), text.data() + text.size(), c), want) << at;
    }
}

TEST_P(Bytes, MovesDownOverlappingOrNot)
{
    std::string ref(300, '\0');
    for (std::size_t i = 0; i < ref.size(); ++i) ref[i] = static_cast<char>(i * 7 + 1);
    for (const std::size_t shift : {0u, 1u, 7u, 8u, 31u, 32u, 33u, 64u, 200u})
        for (std::size_t n = 0; n + shift <= 260; n += (n < 70 ? 1 : 13)) {
            for (const std::size_t dst : {0u, 3u}) {
                std::string got = ref;
                std::string want = ref;
                std::memmove(&want[dst], &want[dst + shift], n);
                dos::bytes::move_down(&got[dst], &got[dst + shift], n);
                ASSERT_EQ(got, want) << "shift " << shift << " n " << n << " dst " << dst;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Routines, Bytes,
                         testing::Values(Routines::Best, Routines::Avx2, Routines::Scalar),
                         [](const auto& row) {
                             return row.param == Routines::Best   ? "Best"
                                    : row.param == Routines::Avx2 ? "Avx2"
                                                                  : "Scalar";
                         });

}  // namespace
