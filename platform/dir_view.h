// SPDX-License-Identifier: MIT
// dir_view.h - the current directory as MS-DOS shows a long-name volume: every ordinary file
// under a unique 8.3 name, in ascending order of those names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dos {

/// One snapshot of a folder's ordinary files, taken in one pass and never refreshed.  Names
/// that begin with a dot, directories, FIFOs, sockets, devices and dangling or looping links
/// are not part of it.  Clean 8.3 names keep their upper-cased form (the first in byte order
/// wins a clash); every other name gets an alias "BASE~N.EXT".
class DirView {
public:
    struct Entry {
        std::string dos_name;   // at most 12 characters, unique
        std::string host_name;  // the name in the host folder
    };

    /// Reads the current directory once; nothing if it cannot be listed (no read permission,
    /// removed, a read error part-way), which an empty directory is not.
    static std::optional<DirView> read_current();

    /// Builds the view of a folder whose ordinary files have these host names, listed in any
    /// order.
    static DirView from_names(std::vector<std::string> listed);

    /// The entries, in ascending byte order of their DOS names.
    const std::vector<Entry>& entries() const { return entries_; }

    /// The entry whose DOS name is dos_name, a to z taken as A to Z; null if none.
    const Entry* find(std::string_view dos_name) const;
    /// The same, trying the entry at `likely` first (the one a walk has just yielded).
    const Entry* find(std::string_view dos_name, std::size_t likely) const;

private:
    std::vector<Entry> entries_;
};

}  // namespace dos
