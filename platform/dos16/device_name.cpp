// SPDX-License-Identifier: MIT
// device_name.cpp - DOS's own devices, by name.
#include "device_name.h"

#include "c_string.h"

namespace dos::dos16 {

bool is_device_name(const char* name)
{
    static const char* const kDevices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",
                                           "COM3", "COM4", "LPT1", "LPT2", "LPT3", "CLOCK$"};
    char base[9];
    std::size_t n = 0;
    for (; name[n] != '\0' && name[n] != '.'; ++n) {
        if (n == sizeof base - 1) return false;
        const char c = name[n];
        base[n] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    base[n] = '\0';
    for (const char* device : kDevices)
        if (compare(base, device) == 0) return true;
    return false;
}

}  // namespace dos::dos16
