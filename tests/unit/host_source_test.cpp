// SPDX-License-Identifier: MIT
// An open file as a reader's bytes: reads that come short before the end are asked on, and
// the last read of a file is asked again later, for bytes appended meanwhile.
#include "host_source.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_files.h"

namespace {

enum class Reader { Plain, Tool, Worker };  // knows no size, the size at open and its end

constexpr std::size_t kWhole = SIZE_MAX;      // reads give all they are asked for
constexpr std::uint64_t kNever = UINT64_MAX;  // no read fails

struct Case {
    Reader reader;
    std::size_t size;
    std::size_t read_step;
    std::uint64_t fail_at;
    std::size_t appended_after_first;
    std::vector<long> gets;  // of reads of 64 bytes
    long host_reads;         // -1: any
    const char* what;
};

TEST(HostSource, ReadsComeWholeTillTheEndAndTheLastIsAskedAgainLater)
{
    const Case cases[] = {
        {Reader::Plain, 150, 7, kNever, 0, {64, 64, 22, 0}, -1, "short reads asked on"},
        {Reader::Worker, 150, 7, kNever, 0, {64, 64, 22, 0}, -1, "a worker's asked on too"},
        {Reader::Plain, 150, 7, 100, 0, {64, 36, -1}, -1, "an error comes at the next read"},
        {Reader::Plain, 20, kWhole, kNever, 0, {20, 0}, 3, "no size: a short read asked on"},
        {Reader::Tool, 20, kWhole, kNever, 0, {20, 0}, 2, "short at the size: not asked on"},
        {Reader::Tool, 20, 7, kNever, 30, {20, 30, 0}, -1, "the tool reads what was appended"},
        {Reader::Worker, 20, 7, kNever, 30, {20, 0}, -1, "a worker: short at its size, the end"},
    };
    for (const Case& c : cases) {
        MemoryFiles files;
        files.write("f", std::string(c.size, 'x'));
        files.named("f")->fail_at = c.fail_at;
        files.read_step = c.read_step;
        const dos::host::Handle handle = files.open_listed("f", false, nullptr);
        const std::atomic<bool> stop{false};
        std::optional<dos::HostSource> bytes;
        if (c.reader == Reader::Worker) {
            bytes.emplace(files, handle, &stop, c.size);
        } else {
            bytes.emplace();
            bytes->attach(handle, files);
            if (c.reader == Reader::Tool) bytes->knows_size(c.size, 0);
        }
        std::vector<long> gets;
        char buf[64];
        for (std::size_t i = 0; i < c.gets.size(); ++i) {
            gets.push_back(bytes->read(buf, sizeof buf));
            if (i == 0 && c.appended_after_first > 0)
                files.append(*files.named("f"), std::string(c.appended_after_first, 'y'));
        }
        EXPECT_EQ(gets, c.gets) << c.what;
        if (c.host_reads >= 0) {
            EXPECT_EQ(files.reads(), static_cast<std::size_t>(c.host_reads)) << c.what;
        }
        files.close(handle);
    }
}

}  // namespace
