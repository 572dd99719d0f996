// SPDX-License-Identifier: MIT
// device_name.h - the names DOS takes for its devices, whatever their extension.
#pragma once

namespace dos::dos16 {

/// Whether DOS opens a device for name (a bare file name, any case): CON, PRN, AUX, NUL, COM1
/// to COM4, LPT1 to LPT3 or CLOCK$, with or without an extension.  A file of such a name, on a
/// disk that another system wrote or in a folder DOSBox mounts, is listed by the directory
/// search but cannot be opened as the file it is: reading the device instead may never end.
bool is_device_name(const char* name);

}  // namespace dos::dos16
