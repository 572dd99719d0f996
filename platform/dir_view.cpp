// SPDX-License-Identifier: MIT
// dir_view.cpp - one pass over the folder, DOS names for what it lists.
#include "dir_view.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "dos_name.h"
#include "host.h"

namespace dos {
namespace {

std::string upper_copy(std::string_view s)
{
    std::string out(s);
    for (char& c : out) c = upper(c);
    return out;
}

// A name's first 8 bytes as one number, which orders names as their bytes do as far as it
// goes; names that share it are told apart by the rest.
std::uint64_t prefix_key(std::string_view name)
{
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i)
        key = (key << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    return key;
}

// Sorts `which` (indices into names) into the byte order of their names, as std::string's <
// has it, comparing whole names only where the first 8 bytes are the same: most compares of a
// big folder's names are then one of two numbers (20,000 names: half the time).
void sort_by_name(std::vector<std::uint32_t>& which, const std::vector<std::string>& names)
{
    struct Keyed {
        std::uint64_t key;
        std::uint32_t index;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(which.size());
    for (const std::uint32_t i : which) keyed.push_back({prefix_key(names[i]), i});
    std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        return a.key != b.key ? a.key < b.key : names[a.index] < names[b.index];
    });
    for (std::size_t k = 0; k < keyed.size(); ++k) which[k] = keyed[k].index;
}

}  // namespace

std::optional<DirView> DirView::read_current()
{
    auto names = host::list_current_folder();
    if (!names) return std::nullopt;
    return from_names(std::move(*names));
}

DirView DirView::from_names(std::vector<std::string> listed)
{
    std::vector<std::uint32_t> order(listed.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    sort_by_name(order, listed);
    std::vector<std::string> host_names;
    host_names.reserve(listed.size());
    for (const std::uint32_t i : order) host_names.push_back(std::move(listed[i]));
    // The names taken so far, as views of dos_names, which never moves meanwhile.
    std::vector<std::string> dos_names(host_names.size());
    std::unordered_set<std::string_view> taken;
    taken.reserve(host_names.size() * 2);
    const auto take = [&](std::size_t i, std::string name) {
        dos_names[i] = std::move(name);
        if (taken.insert(dos_names[i]).second) return true;
        dos_names[i].clear();
        return false;
    };

    for (std::size_t i = 0; i < host_names.size(); ++i)
        if (auto clean = clean_83(host_names[i])) take(i, std::move(*clean));
    // Names that share the first base and extension characters run through the same alias
    // numbers; remembering the last number per such stem keeps 20,000 look-alikes linear.
    std::unordered_map<std::string, unsigned long> last_number;
    for (std::size_t i = 0; i < host_names.size(); ++i) {
        if (!dos_names[i].empty()) continue;
        const AliasParts parts = alias_parts(host_names[i]);
        const std::string stem = parts.base.substr(0, 6) + "." + parts.ext.substr(0, 3);
        unsigned long n = last_number[stem];
        while (auto alias = alias_name(parts, ++n))
            if (take(i, std::move(*alias))) break;
        last_number[stem] = n;  // an entry out of numbers stays unnamed and is not listed
    }

    // In DOS-name order; the names are moved once, in that order.
    order.clear();
    for (std::size_t i = 0; i < host_names.size(); ++i)
        if (!dos_names[i].empty()) order.push_back(static_cast<std::uint32_t>(i));
    sort_by_name(order, dos_names);
    DirView view;
    view.entries_.reserve(order.size());
    for (const std::uint32_t i : order)
        view.entries_.push_back({std::move(dos_names[i]), std::move(host_names[i])});
    return view;
}

const DirView::Entry* DirView::find(std::string_view dos_name) const
{
    const std::string wanted = upper_copy(dos_name);
    const auto it =
        std::lower_bound(entries_.begin(), entries_.end(), wanted,
                         [](const Entry& e, const std::string& name) { return e.dos_name < name; });
    return (it != entries_.end() && it->dos_name == wanted) ? &*it : nullptr;
}

const DirView::Entry* DirView::find(std::string_view dos_name, std::size_t likely) const
{
    if (likely < entries_.size()) {
        const std::string& name = entries_[likely].dos_name;
        if (name.size() == dos_name.size() &&
            std::equal(name.begin(), name.end(), dos_name.begin(),
                       [](char a, char b) { return a == upper(b); }))
            return &entries_[likely];
    }
    return find(dos_name);
}

}  // namespace dos
