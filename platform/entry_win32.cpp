// SPDX-License-Identifier: MIT
// entry_win32.cpp - the entry of a Windows program: the command line as DOS gave it.
//
// Windows passes the command line as UTF-16.  Each word is handed to the tool in the code
// page of the console's input (the OEM code page when there is no console), the bytes DOS
// gave a program for what was typed at its prompt, so that a keyword with an accented letter
// finds it in a file written under DOS.  A word that code page cannot hold is handed over as
// its UTF-8 bytes instead, never with a '?' that would match what the user did not type.
// The tool's own entry is compiled as dos_main for Windows (see CMakeLists.txt).
#include <windows.h>

#include <shellapi.h>  // after windows.h, which it needs

#include <string>
#include <vector>

int dos_main(int argc, char* argv[]);

namespace {

std::string in_code_page(const wchar_t* word, UINT code_page)
{
    BOOL lossy = FALSE;
    // UTF-8 and a few other code pages take no best-fit flag and no default character.
    const bool plain = code_page == CP_UTF8 || code_page == CP_UTF7 || code_page >= 50000;
    const DWORD flags = plain ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL* const lossy_out = plain ? nullptr : &lossy;
    int n = WideCharToMultiByte(code_page, flags, word, -1, nullptr, 0, nullptr, lossy_out);
    if (n <= 0 || lossy) {
        code_page = CP_UTF8;
        n = WideCharToMultiByte(CP_UTF8, 0, word, -1, nullptr, 0, nullptr, nullptr);
        if (n <= 0) return {};
    }
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(code_page, code_page == CP_UTF8 ? 0 : flags, word, -1, out.data(), n,
                        nullptr, nullptr);
    out.pop_back();  // the terminator
    return out;
}

}  // namespace

int main()
{
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) count = 0;
    UINT code_page = GetConsoleCP();
    if (code_page == 0) code_page = GetOEMCP();
    std::vector<std::string> words;
    for (int i = 0; i < count; ++i) words.push_back(in_code_page(wide[i], code_page));
    if (wide != nullptr) LocalFree(wide);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return dos_main(count, argv.data());
}
