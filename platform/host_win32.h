// SPDX-License-Identifier: MIT
// host_win32.h - the part of the Windows host that its tests look at beside host.h.
#pragma once

#include <string>

namespace dos::host::win32 {

/// The path by which the file name of folder is opened: behind the \\?\ prefix, which the
/// system takes as it stands, so that a file named like a device (aux.c, com1.txt, nul.txt)
/// is that file and never the device.  (GetFullPathNameW would make such a name the device.)
/// A folder in the \\?\ or the \\.\ form keeps it: the system knows no device names under
/// either.  A network folder \\server\share becomes \\?\UNC\server\share.
std::wstring verbatim_path(const std::wstring& folder, const std::wstring& name);

}  // namespace dos::host::win32
