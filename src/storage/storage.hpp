// The signed-in session held in memory: the one AppState of the process and the set-once cell
// through which code outside the command layer reaches it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "utils/async.hpp"
#include "utils/error.hpp"

namespace pelorin_agent::storage {

struct AppState {
    std::optional<std::string> device_token;
    std::optional<std::string> device_id;
    std::optional<std::string> email;
    // Stored as given at sign-in: a trailing "/" is kept.
    std::optional<std::string> server_url;
    std::optional<std::string> employee_id;
    bool is_paused = false;
};

// The state behind its lock. The lock is not re-entrant: whoever holds it must not call the
// operations below, and must not take any other lock while holding it.
struct SharedAppState {
    utils::async::AsyncMutex mutex;
    AppState state;
};

using AppStateHandle = std::shared_ptr<SharedAppState>;

// A cell that takes one handle, once, and keeps it for the life of the process.
class GlobalAppStateCell {
  public:
    constexpr GlobalAppStateCell() = default;
    GlobalAppStateCell(const GlobalAppStateCell&) = delete;
    GlobalAppStateCell& operator=(const GlobalAppStateCell&) = delete;

    // False when the cell already holds (or is being given) a handle.
    bool set(AppStateHandle handle);
    // A new reference to the handle, or null while the cell is empty.
    AppStateHandle get() const;

  private:
    enum : int { kEmpty, kSetting, kSet };
    std::atomic<int> phase_{kEmpty};
    AppStateHandle handle_;
};

extern constinit GlobalAppStateCell GLOBAL_APP_STATE;

// Publishes the shared state. A second call is a fault of the caller: it prints "Failed to set
// global app state" to standard error and aborts the process.
void set_global_app_state(AppStateHandle handle);

// The shared state, or "Global app state not initialized" while it has not been published.
Result<AppStateHandle> get_global_app_state();

// Sets the five session texts of the shared state (is_paused is left alone). Always succeeds:
// before the state is published it changes nothing and logs a warning.
utils::async::Task<Status> sync_device_token_to_global(std::string device_token,
                                                       std::string device_id, std::string email,
                                                       std::string server_url,
                                                       std::optional<std::string> employee_id);

// The held server address unchanged (even when empty), or the built-in default address when the
// state is not published or holds none.
utils::async::Task<std::string> get_server_url();

// The held device token; an error when there is none or it is empty, which every caller takes
// to mean "not signed in".
utils::async::Task<Result<std::string>> get_device_token();

}  // namespace pelorin_agent::storage
