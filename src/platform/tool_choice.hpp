// Whether the platform services run the command-line tools instead of the native interfaces.
#pragma once

#include <cstdlib>

#include "platform/front_app.hpp"

namespace pelorin_agent::platform {

// kToolsVariable set to kChildProcessTools. Read on every call.
inline bool use_child_process_tools() {
    const char* value = std::getenv(kToolsVariable);
    return value && kChildProcessTools == value;
}

}  // namespace pelorin_agent::platform
