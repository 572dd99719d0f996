// SPDX-License-Identifier: MIT
// memory_files.h - a folder of files in memory beneath the read-ahead and the piece source, as
// host::Files, for a simulation that drives them on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host.h"

/// Files that any step may rename over, remove, truncate, append to or rewrite, by name or by
/// the file itself once no name is left to it (as through a descriptor held elsewhere); every
/// change moves the file's times on.  Opens fail where a file is denied, where this process
/// holds `handle_limit` descriptors, and on a worker's side (`faults_on`) once in
/// `worker_open_fails` for want of memory; reads come at most `read_step` bytes at a time, and
/// fail from a file's `fail_at` on, but for a read at the end.  Not for threads.
class MemoryFiles final : public dos::host::Files {
public:
    using Handle = dos::host::Handle;
    struct File {
        std::uint64_t number = 0;
        std::string bytes;
        std::uint64_t modified = 0, changed = 0;
        bool read_only = false;
        bool denied = false;
        std::uint64_t fail_at = UINT64_MAX;
        bool in_stretches = false;  // for a simulation: read in stretches, once big enough
    };

    // ---- the folder
    /// Writes name anew, as a new file or in place of the one it names.
    void write(const std::string& name, std::string bytes);
    bool exists(const std::string& name) const { return names_.count(name) != 0; }
    File* named(const std::string& name);
    /// Every file that ever was, named or not, in the order they were made.
    const std::vector<std::shared_ptr<File>>& files() const { return all_; }
    std::vector<std::string> names() const;
    void rename(const std::string& from, const std::string& to);
    void remove(const std::string& name);
    // ---- a file itself, whatever its name
    void append(File& file, const std::string& bytes);
    void truncate(File& file, std::size_t size);
    void rewrite(File& file, std::size_t at, const std::string& bytes);
    void set_read_only(File& file, bool read_only);

    // ---- what may fail
    std::size_t handle_limit = SIZE_MAX;
    std::size_t read_step = SIZE_MAX;
    std::uint64_t worker_open_fails = 0;  // 0: never; n: every n-th open on the workers' side
    bool faults_on = false;

    /// Descriptors this process holds now, and opens and reads it made so far.
    std::size_t handles_held() const { return handles_.size(); }
    std::size_t opens() const { return opens_; }
    std::size_t reads() const { return reads_; }
    /// Closes of a descriptor that was not open.
    std::size_t bad_closes() const { return bad_closes_; }

    // ---- host::Files
    Handle open_listed(const std::string& host_name, bool for_writing,
                       dos::host::FileIdentity* identity) override;
    bool open_lacked_resources() override { return lacked_; }
    bool identify_listed(const std::string& host_name, bool for_writing,
                         dos::host::FileIdentity* identity) override;
    bool identify_open(Handle file, dos::host::FileIdentity* identity) override;
    long read(Handle file, char* dst, std::size_t n) override;
    bool seek(Handle file, std::uint64_t offset) override;
    void close(Handle file) override;
    std::size_t spare_handles(Handle in_use) override;

private:
    struct Open {
        std::shared_ptr<File> file;
        std::uint64_t at = 0;
    };
    void touch(File& file, bool content);
    const File* openable(const std::string& host_name, bool for_writing) const;
    static dos::host::FileIdentity identity_of(const File& file);

    std::map<std::string, std::shared_ptr<File>> names_;
    std::vector<std::shared_ptr<File>> all_;
    std::map<Handle, Open> handles_;
    Handle next_handle_ = 3;
    std::uint64_t clock_ = 1;
    std::size_t opens_ = 0;
    std::size_t reads_ = 0;
    std::size_t bad_closes_ = 0;
    std::uint64_t worker_opens_ = 0;
    bool lacked_ = false;
};
