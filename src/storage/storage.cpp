#include "storage/storage.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "build_settings.hpp"
#include "utils/logging.hpp"

namespace pelorin_agent::storage {
namespace {

constexpr const char* kTarget = "pelorin_agent::storage";

}  // namespace

constinit GlobalAppStateCell GLOBAL_APP_STATE;

bool GlobalAppStateCell::set(AppStateHandle handle) {
    int expected = kEmpty;
    if (!phase_.compare_exchange_strong(expected, kSetting, std::memory_order_acq_rel))
        return false;
    handle_ = std::move(handle);
    phase_.store(kSet, std::memory_order_release);
    return true;
}

AppStateHandle GlobalAppStateCell::get() const {
    if (phase_.load(std::memory_order_acquire) != kSet) return nullptr;
    return handle_;
}

void set_global_app_state(AppStateHandle handle) {
    if (GLOBAL_APP_STATE.set(std::move(handle))) return;
    // The message names no field: the state holds the device token.
    std::fputs("Failed to set global app state\n", stderr);
    std::fflush(stderr);
    std::abort();
}

Result<AppStateHandle> get_global_app_state() {
    AppStateHandle handle = GLOBAL_APP_STATE.get();
    if (!handle) return Error("Global app state not initialized");
    return handle;
}

utils::async::Task<Status> sync_device_token_to_global(std::string device_token,
                                                       std::string device_id, std::string email,
                                                       std::string server_url,
                                                       std::optional<std::string> employee_id) {
    Result<AppStateHandle> shared = get_global_app_state();
    if (!shared) {
        utils::logging::warn(kTarget,
                             "Global app state not initialized yet, skipping device token sync: {}",
                             shared.error().message());
        co_return Status();
    }
    AppStateHandle handle = *shared;
    auto guard = co_await handle->mutex.lock();
    AppState& state = handle->state;
    state.device_token = std::move(device_token);
    state.device_id = std::move(device_id);
    state.email = std::move(email);
    state.server_url = std::move(server_url);
    state.employee_id = std::move(employee_id);
    co_return Status();
}

utils::async::Task<std::string> get_server_url() {
    Result<AppStateHandle> shared = get_global_app_state();
    if (!shared) {
        utils::logging::warn(kTarget, "Global app state not available, using default server URL");
        co_return std::string(config::kDefaultBackendUrl);
    }
    AppStateHandle handle = *shared;
    std::optional<std::string> url;
    {
        auto guard = co_await handle->mutex.lock();
        url = handle->state.server_url;
    }
    if (!url) {
        utils::logging::warn(kTarget, "No server URL found in app state, using default");
        co_return std::string(config::kDefaultBackendUrl);
    }
    co_return std::move(*url);
}

utils::async::Task<Result<std::string>> get_device_token() {
    Result<AppStateHandle> shared = get_global_app_state();
    if (!shared) co_return Result<std::string>(Error("Global app state not available"));
    AppStateHandle handle = *shared;
    std::optional<std::string> token;
    {
        auto guard = co_await handle->mutex.lock();
        token = handle->state.device_token;
    }
    if (!token)
        co_return Result<std::string>(Error("No device token found - user not authenticated"));
    if (token->empty())
        co_return Result<std::string>(Error("Device token is empty - user not authenticated"));
    co_return Result<std::string>(std::move(*token));
}

}  // namespace pelorin_agent::storage
