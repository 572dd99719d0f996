// SPDX-License-Identifier: MIT
// memory_files.cpp - a folder of files in memory (memory_files.h).
#include "memory_files.h"

#include <algorithm>
#include <cstring>

void MemoryFiles::write(const std::string& name, std::string bytes)
{
    File* file = named(name);
    if (file == nullptr) {
        all_.push_back(std::make_shared<File>());
        all_.back()->number = all_.size();
        names_[name] = all_.back();
        file = all_.back().get();
    }
    file->bytes = std::move(bytes);
    touch(*file, true);
}

MemoryFiles::File* MemoryFiles::named(const std::string& name)
{
    const auto it = names_.find(name);
    return it == names_.end() ? nullptr : it->second.get();
}

std::vector<std::string> MemoryFiles::names() const
{
    std::vector<std::string> out;
    for (const auto& entry : names_) out.push_back(entry.first);
    return out;
}

// A rename changes the file's change time, as on POSIX.
void MemoryFiles::rename(const std::string& from, const std::string& to)
{
    const auto it = names_.find(from);
    if (it == names_.end() || from == to) return;
    std::shared_ptr<File> file = it->second;
    names_.erase(it);
    names_[to] = file;
    touch(*file, false);
}

void MemoryFiles::remove(const std::string& name) { names_.erase(name); }

void MemoryFiles::append(File& file, const std::string& bytes)
{
    file.bytes += bytes;
    touch(file, true);
}

void MemoryFiles::truncate(File& file, std::size_t size)
{
    file.bytes.resize(size);
    touch(file, true);
}

void MemoryFiles::rewrite(File& file, std::size_t at, const std::string& bytes)
{
    if (file.bytes.size() < at + bytes.size()) file.bytes.resize(at + bytes.size());
    file.bytes.replace(at, bytes.size(), bytes);
    touch(file, true);
}

void MemoryFiles::set_read_only(File& file, bool read_only)
{
    file.read_only = read_only;
    touch(file, false);
}

void MemoryFiles::touch(File& file, bool content)
{
    ++clock_;
    if (content) file.modified = clock_;
    file.changed = clock_;
}

const MemoryFiles::File* MemoryFiles::openable(const std::string& host_name, bool for_writing) const
{
    const auto it = names_.find(host_name);
    if (it == names_.end() || it->second->denied) return nullptr;
    if (for_writing && it->second->read_only) return nullptr;
    return it->second.get();
}

dos::host::FileIdentity MemoryFiles::identity_of(const File& file)
{
    dos::host::FileIdentity id;
    id.volume = 1;
    id.file = file.number;
    id.size = file.bytes.size();
    id.modified = file.modified;
    id.changed = file.changed;
    id.read_only = file.read_only;
    return id;
}

MemoryFiles::Handle MemoryFiles::open_listed(const std::string& host_name, bool for_writing,
                                             dos::host::FileIdentity* identity)
{
    ++opens_;
    lacked_ = handles_.size() >= handle_limit ||
              (faults_on && worker_open_fails != 0 && ++worker_opens_ % worker_open_fails == 0);
    const File* file = openable(host_name, for_writing);
    if (lacked_ || file == nullptr) return dos::host::kNoHandle;
    if (identity != nullptr) *identity = identity_of(*file);
    const Handle handle = next_handle_++;
    handles_[handle] = Open{names_.at(host_name), 0};
    return handle;
}

bool MemoryFiles::identify_listed(const std::string& host_name, bool for_writing,
                                  dos::host::FileIdentity* identity)
{
    const File* file = openable(host_name, for_writing);
    if (file == nullptr) return false;
    *identity = identity_of(*file);
    return true;
}

bool MemoryFiles::identify_open(Handle file, dos::host::FileIdentity* identity)
{
    const auto it = handles_.find(file);
    if (it == handles_.end()) return false;
    *identity = identity_of(*it->second.file);
    return true;
}

long MemoryFiles::read(Handle file, char* dst, std::size_t n)
{
    ++reads_;
    const auto it = handles_.find(file);
    if (it == handles_.end()) return -1;
    Open& open = it->second;
    const File& f = *open.file;
    const std::uint64_t size = f.bytes.size();
    if (open.at >= size) return 0;  // the end is told as the end, as by a disk
    if (open.at >= f.fail_at) return -1;
    const std::uint64_t end = std::min(size, f.fail_at);
    const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(
        {static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(read_step), end - open.at}));
    std::memcpy(dst, f.bytes.data() + open.at, got);
    open.at += got;
    return static_cast<long>(got);
}

bool MemoryFiles::seek(Handle file, std::uint64_t offset)
{
    const auto it = handles_.find(file);
    if (it == handles_.end()) return false;
    it->second.at = offset;
    return true;
}

void MemoryFiles::close(Handle file)
{
    if (handles_.erase(file) == 0 && file != dos::host::kNoHandle) ++bad_closes_;
}

std::size_t MemoryFiles::spare_handles(Handle in_use)
{
    (void)in_use;
    return handle_limit == SIZE_MAX ? 1 << 20
                                    : handle_limit - std::min(handle_limit, handles_.size());
}
