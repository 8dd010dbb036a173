// What sign-in and session restore share: filling and emptying the held session, and the start
// of the services in a task of their own.
#pragma once

#include <string>

#include "commands/dispatcher.hpp"
#include "storage/secure_store.hpp"
#include "storage/storage.hpp"
#include "utils/async.hpp"

namespace pelorin_agent::commands {

// Sets the five session texts under one hold of the lock; is_paused is left alone.
utils::async::Task<void> fill_session(storage::AppStateHandle state,
                                      storage::secure_store::SessionData session);

// Empties the five session texts; is_paused is left alone. The caller holds the lock.
void forget_session(storage::AppState& state);

// Starts the background services in a detached task; the caller does not wait for it.
void spawn_service_start(const CommandContext& context, std::string task_name);

}  // namespace pelorin_agent::commands
