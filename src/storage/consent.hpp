// The user's acceptance of the privacy notice: row 1 of the consent table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace pelorin_agent::storage::consent {

// The version a record has before anything was accepted.
inline constexpr const char* kDefaultVersion = "1.0.0";

struct ConsentRecord {
    bool accepted = false;
    std::string version = kDefaultVersion;
    std::optional<utils::clock::UtcTime> accepted_at;
};

// Creates or replaces row 1: accepted, this version, accepted now.
Status save_consent(std::string_view version);

// Row 1 as read, or the default record when there is none. An acceptance time that cannot be
// read gives none rather than an error.
Result<ConsentRecord> get_consent();

}  // namespace pelorin_agent::storage::consent
