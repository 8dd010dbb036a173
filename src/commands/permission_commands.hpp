// The screen-recording permission as the page's set-up view sees it: whether it is granted, and
// a request that has the system ask the user. Accessibility is never asked for and always
// reported granted.
#pragma once

#include <atomic>

#include "commands/dispatcher.hpp"
#include "utils/async.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::commands {

struct PermissionsStatus {
    bool screen_recording = false;
    bool accessibility = true;

    bool operator==(const PermissionsStatus&) const = default;
};

// {"screen_recording":…,"accessibility":…} in this order.
utils::json::OrderedJson to_json(const PermissionsStatus& status);

// Set while a request runs, so a later one does not prompt again. Read with acquire and written
// with release ordering; testing and setting it are two steps, so two requests arriving at the
// same moment may both run.
inline std::atomic<bool> PERMISSION_REQUEST_IN_PROGRESS{false};

// What the system reports at this moment. Never fails, never logs.
PermissionsStatus get_permissions_status();

// Unless a request is running already: asks the system when the permission is missing (then
// waits 100 ms), starts `ffmpeg` to list the capture devices without waiting for it, and waits
// 1 s. Never fails, never logs.
utils::async::Task<void> request_permissions();

// get_permissions_status, request_permissions.
CommandList permission_commands();

}  // namespace pelorin_agent::commands
