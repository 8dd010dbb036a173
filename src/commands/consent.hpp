// The privacy consent of the page's wizard: recording the acceptance and reading it back. Both
// commands can come before the start-up task has made the database, so each makes it first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::commands {

struct ConsentStatus {
    bool accepted = false;
    // "2025-03-04T09:15:02.125+00:00"; none when nothing readable is stored.
    std::optional<std::string> accepted_at;
    std::string version;

    bool operator==(const ConsentStatus&) const = default;
};

// {"accepted":…,"accepted_at":…,"version":…} in this order.
utils::json::OrderedJson to_json(const ConsentStatus& status);

// Stores the version as given, accepted now. "Failed to initialize database: " or "Failed to
// accept consent: " and the cause, logged at error level as well.
Status accept_consent(std::string_view version);

// What is stored; not accepted, version "1.0.0", when nothing is. "Failed to initialize
// database: " or "Failed to get consent status: " and the cause, logged as well.
Result<ConsentStatus> get_consent_status();

// accept_consent (argument `version`), get_consent_status.
CommandList consent_commands();

}  // namespace pelorin_agent::commands
