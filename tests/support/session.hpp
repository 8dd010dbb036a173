// Publishes the process's shared session state for a test, as a sign-in would fill it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "storage/storage.hpp"

namespace pelorin_agent::testing {

// Once per process (each test runs in a process of its own).
inline storage::AppStateHandle publish_session(std::optional<std::string> server_url,
                                               std::optional<std::string> device_token) {
    auto handle = std::make_shared<storage::SharedAppState>();
    handle->state.server_url = std::move(server_url);
    handle->state.device_token = std::move(device_token);
    handle->state.device_id = "device-1";
    handle->state.email = "ada@example.com";
    handle->state.employee_id = "employee-1";
    storage::set_global_app_state(handle);
    return handle;
}

}  // namespace pelorin_agent::testing
