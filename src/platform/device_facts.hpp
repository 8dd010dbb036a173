// What the device registration tells the backend about this computer: its name and the version
// of its operating system. Both are worked out afresh on every call and block while a tool runs.
#pragma once

#include <string>

namespace pelorin_agent::platform {

// The computer's name as its user knows it. Never fails.
std::string query_device_name();

// The operating system's name and version, e.g. "macOS 14.2.1". Never fails.
std::string query_os_version();

// The name when the system gives none: HOSTNAME unchanged when it is set and valid UTF-8, else
// "macOS Device".
std::string device_name_fallback();

}  // namespace pelorin_agent::platform
