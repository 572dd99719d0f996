// SPDX-License-Identifier: MIT
// cases.h - the two programs, the banner zorpf prints, and how a run is checked.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace run {

inline std::string from_env_or(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

// The programs under test: those of this build, or those of a cross build (Windows, ARM64),
// which the harness then starts through the launcher (Wine, qemu-aarch64).
inline const std::string kZorpf = from_env_or("ZORPF_UNDER_TEST", ZORPF_PATH);
inline const std::string kMundavel = from_env_or("MUNDAVEL_UNDER_TEST", MUNDAVEL_PATH);
inline const std::string kLauncher = from_env_or("ZORPF_LAUNCHER", "");
inline bool windows_programs() { return kZorpf.ends_with(".exe"); }
// The DOS programs (ZORPF.COM): the launcher is DOSBox then.
inline bool dos_programs() { return dos_program(kZorpf); }
inline bool emulated_linux_programs()
{
    return !kLauncher.empty() && !windows_programs() && !dos_programs();
}

// For a test that only makes sense on Linux (FIFOs, devices, links, owner-only modes, names
// that are no UTF-8, pseudo-terminals, signals, other users): skipped for the Windows and the
// DOS programs.
#define ONLY_ON_LINUX(why) \
    if (run::windows_programs() || run::dos_programs()) GTEST_SKIP() << "only on Linux: " << (why)

// For a test of what an emulator of Linux programs (qemu-aarch64) does not show as the
// system would: skipped for the ARM64 programs under it.
#define NOT_UNDER_EMULATION(why) \
    if (run::emulated_linux_programs()) GTEST_SKIP() << "not under emulation: " << (why)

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
    const char* linux_only = nullptr;  // why the row only makes sense on Linux, if it does
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

/// Every row of every table, for the DOS programs, whose rows all run in one DOSBox start.
inline std::vector<const Case*>& table_rows()
{
    static std::vector<const Case*> rows;
    return rows;
}

template <std::size_t N>
bool enrol(const Case (&rows)[N])
{
    for (const Case& row : rows) table_rows().push_back(&row);
    return true;
}

/// Instantiates the test of a table, Run/<Suite>.<test>/<row name>, and enrols its rows.
#define RUN_TABLE(Suite, rows)                                                             \
    INSTANTIATE_TEST_SUITE_P(Run, Suite, testing::ValuesIn(rows),                          \
                             [](const auto& row) { return std::string(row.param.name); }); \
    [[maybe_unused]] const bool k##Suite##Enrolled = run::enrol(rows)

/// A row's run by the DOS programs: in DOSBox, with every row of table_rows() at once (the
/// first row that asks starts it), or the reason a DOS volume cannot hold the row.
struct DosRun {
    std::string skipped;
    Result result;
    std::string before;  // snapshots of the row's folder
    std::string after;
};
const DosRun& dos_run(const Case& c);

/// The whole stdout (with the banner for zorpf), an empty stderr and the status, exactly.
inline void expect_run(const Result& got, const std::string& program, std::string out, int status)
{
    if (program == kZorpf) out = kBanner + out;
    EXPECT_EQ(visible(got.out), visible(out));
    EXPECT_EQ(got.out, out);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, status);
    EXPECT_EQ(got.trouble, "");
}

// Runs a case and checks the folder is as it was.
inline void check_case(const Case& c)
{
    if (c.linux_only != nullptr) ONLY_ON_LINUX(c.linux_only);
    if (dos_programs()) {
        const DosRun& got = dos_run(c);
        if (!got.skipped.empty()) GTEST_SKIP() << "not on a DOS volume: " << got.skipped;
        expect_run(got.result, c.program, c.out, c.status);
        EXPECT_EQ(got.after, got.before) << "the run changed a file";
        return;
    }
    Folder folder;
    folder.add(c.files);
    const std::string before = snapshot(folder.path());
    expect_run(folder.run(c.program, c.args), c.program, c.out, c.status);
    EXPECT_EQ(snapshot(folder.path()), before) << "the run changed a file";
}

}  // namespace run
