// harness.h - runs a built program in a fresh folder and captures what it did.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace run {

struct File {
    std::string name;
    std::string bytes;
    mode_t mode = 0644;
};

enum class Stdout { File, DevFull, ClosedPipe };

struct Options {
    Stdout out = Stdout::File;
    bool no_words = false;   // start the program with an empty argument vector
    bool as_nobody = false;  // when run as root, drop to the unprivileged user first
    int timeout_s = 120;     // killed after this long
};

struct Result {
    std::string out;  // standard output, byte for byte
    std::string err;  // standard error: the tool has none, so it must stay empty
    int status = -1;  // exit status, or -1 if the program did not exit by itself
};

/// A fresh folder under the system's temp folder, removed with everything in it.
class Folder {
public:
    Folder();
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void add(const std::vector<File>& files) const;

    /// Runs program in this folder with args after its own name, stdin empty.
    Result run(const std::string& program, const std::vector<std::string>& args,
               const Options& options = {}) const;

private:
    std::filesystem::path path_;
};

/// Content, size, mode and modification time of every entry below dir, as one text.
std::string snapshot(const std::filesystem::path& dir);

/// bytes with CR, LF, NUL and bytes outside printable ASCII shown as escapes.
std::string visible(const std::string& bytes);

}  // namespace run
