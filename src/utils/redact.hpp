// Secrets taken out of outside text before it becomes a log line or an error text: a backend or a
// proxy that echoes a request back gives us our own token and password in its answer.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace pelorin_agent::utils::redact {

// What stands where a secret was: it says something was taken out, tells nothing of the secret
// (not even its length), and needs no escape, so a JSON body it stands in stays JSON.
inline constexpr std::string_view kMark = "[redacted]";

// `text` with every place that holds one of `secrets` replaced by kMark. A secret is found as
// it is (an echoed header, a plain-text echo) and inside JSON strings one or two levels deep
// (the JSON body echoed as JSON, or as a string inside a JSON echo), whatever escapes the echo
// chose: \" \\ \/, \u00e9 or \u00E9, surrogate pairs. Empty secrets are skipped. Time and
// memory are linear in the text and the secrets.
std::string redact(std::string_view text, const std::vector<std::string>& secrets);

// The same for every string of a JSON value from outside, its keys included.
void redact_strings(nlohmann::json& value, const std::vector<std::string>& secrets);

}  // namespace pelorin_agent::utils::redact
