#include "platform/linux/host_facts.hpp"

#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "platform/device_facts.hpp"
#include "utils/text.hpp"

namespace pelorin_agent::platform::linux_host {
namespace {

// The value part of one assignment, its quoting undone.
std::string unquote(std::string_view value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        return std::string(value.substr(1, value.size() - 2));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
        std::string out;
        for (size_t i = 0; i < value.size(); ++i) {
            const bool escape =
                value[i] == '\\' && i + 1 < value.size() &&
                std::string_view("\"\\$`").find(value[i + 1]) != std::string_view::npos;
            if (escape) ++i;
            out += value[i];
        }
        return out;
    }
    return std::string(value);
}

std::string_view trim_ascii(std::string_view s) {
    const size_t start = s.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return {};
    const size_t end = s.find_last_not_of(" \t\r");
    return s.substr(start, end - start + 1);
}

}  // namespace

std::optional<std::string> read_assignment(const std::filesystem::path& file,
                                           std::string_view key) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::optional<std::string> found;
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view text = trim_ascii(line);
        if (text.empty() || text.front() == '#') continue;
        const size_t eq = text.find('=');
        if (eq == std::string_view::npos || trim_ascii(text.substr(0, eq)) != key) continue;
        found = unquote(trim_ascii(text.substr(eq + 1)));
    }
    if (found && !utils::text::is_valid_utf8(*found)) return std::nullopt;
    return found;
}

std::string device_name(const std::filesystem::path& machine_info) {
    if (auto pretty = read_assignment(machine_info, "PRETTY_HOSTNAME")) {
        const std::string_view name = utils::text::trim(*pretty);
        if (!name.empty()) return std::string(name);
    }
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' &&
        utils::text::is_valid_utf8(host))
        return host;
    return device_name_fallback();
}

std::string os_version(const std::vector<std::filesystem::path>& os_release_files) {
    for (const auto& file : os_release_files) {
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) continue;
        auto name = read_assignment(file, "PRETTY_NAME");
        if (name && !name->empty()) return std::move(*name);
        break;
    }
    return "Linux";
}

}  // namespace pelorin_agent::platform::linux_host
