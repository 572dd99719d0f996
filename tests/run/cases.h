// SPDX-License-Identifier: MIT
// cases.h - the two programs, the banner zorpf prints, and how a run is checked.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace run {

inline const std::string kZorpf = ZORPF_PATH;
inline const std::string kMundavel = MUNDAVEL_PATH;

// The six rows zorpf prints ahead of everything else.
inline const std::string kBanner =
    "   \xf8\xf8\xf8\xf8          ZORPF   1.07    Date: 04.09.92\r\n"
    " \xf8\xf8    \xf8\xf8        Free software   Keyword search in the current folder      \r\n"
    "\xf8\xf8      \xf8\xf8            \r\n"
    " \xf8\xf8    \xf8\xf8        ->   Tells file names with keyword(s) inside  \r\n"
    "   \xf8\xf8\xf8\xf8 \xf8\xf8       JOB: Checks for Keywords depending on SCANTAB or direct "
    "\r\n"
    "         \xf8\xf8\xf8\xf8         \r\n";

struct Case {
    const char* name;
    const std::string& program;
    std::vector<File> files;
    std::vector<std::string> args;
    std::string out;  // after the banner, for zorpf
    int status;
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

/// The whole stdout (with the banner for zorpf), an empty stderr and the status, exactly.
inline void expect_run(const Result& got, const std::string& program, std::string out, int status)
{
    if (program == kZorpf) out = kBanner + out;
    EXPECT_EQ(visible(got.out), visible(out));
    EXPECT_EQ(got.out, out);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, status);
}

// Runs a case and checks the folder is as it was.
inline void check_case(const Case& c)
{
    Folder folder;
    folder.add(c.files);
    const std::string before = snapshot(folder.path());
    expect_run(folder.run(c.program, c.args), c.program, c.out, c.status);
    EXPECT_EQ(snapshot(folder.path()), before) << "the run changed a file";
}

}  // namespace run
