// SPDX-License-Identifier: MIT
// same_run.h - what the read-ahead's run tests share: whether there are CPUs to read ahead
// with, and a run with every CPU held against the run on one.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace run {

inline bool one_cpu_only()
{
    cpu_set_t cpus;
    return sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2;
}

/// Where got first differs from want, with both made visible around that byte; empty if they
/// are the same.
inline std::string first_difference(const std::string& got, const std::string& want)
{
    if (got == want) return "";
    const auto at = static_cast<std::size_t>(
        std::mismatch(got.begin(),
                      got.begin() + static_cast<long>(std::min(got.size(), want.size())),
                      want.begin())
            .first -
        got.begin());
    constexpr std::size_t kBefore = 80;
    constexpr std::size_t kAfter = 120;
    const std::size_t from = at > kBefore ? at - kBefore : 0;
    return "first difference at byte " + std::to_string(at) + " of " + std::to_string(got.size()) +
           " (wanted " + std::to_string(want.size()) + ")\n--- got from byte " +
           std::to_string(from) + ":\n" + visible(got.substr(from, kBefore + kAfter)) +
           "\n--- wanted:\n" + visible(want.substr(from, kBefore + kAfter));
}

/// The run with every CPU is the one-CPU run: the same bytes and status, stderr empty, and
/// both ended by themselves.
inline void expect_same_as_one_cpu(const Result& all, const Result& one, const std::string& what)
{
    EXPECT_EQ(all.trouble, "") << what << ", every CPU";
    EXPECT_EQ(one.trouble, "") << what << ", one CPU";
    EXPECT_TRUE(all.out == one.out) << what << ": " << first_difference(all.out, one.out);
    EXPECT_EQ(all.status, one.status) << what;
    EXPECT_EQ(all.err, "") << what << ", every CPU";
    EXPECT_EQ(one.err, "") << what << ", one CPU";
}

/// Runs program in folder with one CPU and with every CPU: the same run.
inline void expect_same_run(const Folder& folder, const std::string& program,
                            const std::vector<std::string>& args, Options options,
                            const std::string& what)
{
    options.one_cpu = true;
    const Result one = folder.run(program, args, options);
    options.one_cpu = false;
    const Result all = folder.run(program, args, options);
    expect_same_as_one_cpu(all, one, what);
}

/// stem and i as a name of four digits, ".txt": the walk takes them in the order of i.
inline std::string numbered(const char* stem, int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "%s%04d.txt", stem, i);
    return name;
}

}  // namespace run
