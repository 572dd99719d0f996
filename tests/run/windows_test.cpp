// SPDX-License-Identifier: MIT
// What only the Windows programs meet: files named like devices, hidden and system files,
// and the command line in the console's code page.  Skipped for the Linux programs.
#include <sys/xattr.h>

#include <cstring>

#include <gtest/gtest.h>

#include "cases.h"

namespace {

using run::expect_run;
using run::kMundavel;
using run::kZorpf;

#define ONLY_ON_WINDOWS() \
    if (!run::windows_programs()) GTEST_SKIP() << "only for the Windows programs"

// Wine keeps a file's DOS attributes beside it, as Samba does: 0x2 hidden, 0x4 system.
bool set_dos_attributes(const run::Folder& folder, const std::string& name, const char* value)
{
    const std::string path = (folder.path() / name).string();
    return setxattr(path.c_str(), "user.DOSATTRIB", value, std::strlen(value), 0) == 0;
}

TEST(Windows, FilesNamedLikeDevicesAreSearchedAsFiles)
{
    ONLY_ON_WINDOWS();
    run::Folder folder;
    folder.add({{"aux.c", "key\n"}, {"com1.txt", "key\n"}, {"nul.txt", "key\n"}, {"prn", "key\n"}});
    expect_run(folder.run(kZorpf, {"key", "x"}), kZorpf,
               "        AUX.C --> \r\n     COM1.TXT --> \r\n      NUL.TXT --> \r\n"
               "          PRN --> \r\n",
               255);
}

TEST(Windows, HiddenAndSystemFilesAreNotListedButSCANTABOpensByName)
{
    ONLY_ON_WINDOWS();
    run::Folder folder;
    folder.add({{"SCANTAB", "key\n"}, {"a.txt", "key\n"}, {"b.txt", "key\n"}, {"c.txt", "key\n"}});
    if (!set_dos_attributes(folder, "SCANTAB", "0x2") ||
        !set_dos_attributes(folder, "b.txt", "0x2") || !set_dos_attributes(folder, "c.txt", "0x4"))
        GTEST_SKIP() << "this file system keeps no extended attributes";
    expect_run(folder.run(kMundavel, {}), kMundavel, "        A.TXT -->  1 \r\n", 255);
    expect_run(folder.run(kZorpf, {"check"}), kZorpf, "Keywords: \r\nKEY", 100);
}

// A keyword typed with a letter of the console's code page is searched in that code page (437
// here: u-umlaut is 0x81), as DOS gave it; one that the code page cannot hold, as UTF-8.
TEST(Windows, KeywordsArriveInTheConsoleCodePage)
{
    ONLY_ON_WINDOWS();
    run::Folder folder;
    folder.add({{"dos.txt", "gr\x81n\n"}, {"utf8.txt", "gr\xc3\xbcn 5 \xe2\x82\xac\n"}});
    expect_run(folder.run(kMundavel, {"gr\xc3\xbcn"}), kMundavel,
               "      DOS.TXT --> \r\nGR\x81N\r\n", 255);
    expect_run(folder.run(kMundavel, {"5 \xe2\x82\xac"}), kMundavel,
               "     UTF8.TXT --> \r\nGR\xc3\xbcN 5 \xe2\x82\xac\r\n", 255);
}

}  // namespace
