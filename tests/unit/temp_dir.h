// SPDX-License-Identifier: MIT
// temp_dir.h - a fresh folder that a test works in, removed afterwards.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

class ScopedTempDir {
public:
    /// Makes a fresh folder and enters it.
    ScopedTempDir() : old_(std::filesystem::current_path())
    {
        std::string templ = (std::filesystem::temp_directory_path() / "zorpf-XXXXXX").string();
        path_ = mkdtemp(templ.data());
        std::filesystem::current_path(path_);
    }
    ~ScopedTempDir()
    {
        std::filesystem::current_path(old_);
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path old_;
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}
