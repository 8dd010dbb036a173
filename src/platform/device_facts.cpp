#include "platform/device_facts.hpp"

#include <cstdlib>

#include "utils/text.hpp"

namespace pelorin_agent::platform {

std::string device_name_fallback() {
    if (const char* hostname = std::getenv("HOSTNAME");
        hostname && utils::text::is_valid_utf8(hostname))
        return hostname;
    return "macOS Device";
}

}  // namespace pelorin_agent::platform
