// The computer's name and system version as a Linux system keeps them: the pretty host name of
// machine-info(5), else the kernel's host name, and PRETTY_NAME of os-release(5).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin_agent::platform::linux_host {

inline const std::filesystem::path kMachineInfo = "/etc/machine-info";
// The first of these that exists is read, as os-release(5) says.
inline const std::vector<std::filesystem::path> kOsReleaseFiles = {"/etc/os-release",
                                                                   "/usr/lib/os-release"};

// The last assignment of `key` in a file of KEY=value lines (comments with "#", values in
// double or single quotes or bare, backslash escapes inside double quotes); none when the file
// cannot be read, has no such line, or the value is not valid UTF-8.
std::optional<std::string> read_assignment(const std::filesystem::path& file, std::string_view key);

// PRETTY_HOSTNAME trimmed when not empty; else gethostname(); else device_name_fallback().
std::string device_name(const std::filesystem::path& machine_info = kMachineInfo);

// PRETTY_NAME of the first os-release file that exists; "Linux" (the format's default) when it
// names none.
std::string os_version(
    const std::vector<std::filesystem::path>& os_release_files = kOsReleaseFiles);

}  // namespace pelorin_agent::platform::linux_host
