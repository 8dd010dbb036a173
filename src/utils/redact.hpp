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
// it is (an echoed header, a plain-text echo) and under up to three layers of escapes, each
// JSON's (\" \\ \/, \u00e9 or \u00E9, surrogate pairs), a query's or a form's (%3C or %3c, "+"
// or %20 for a blank) or HTML's (&lt; &#60; &#x3C;): the JSON body echoed as JSON, or as a
// string inside a JSON echo, or on an HTML page. Each escape is read wherever it stands, so a
// writer may mix them. Empty secrets are skipped. Time is linear in the text and the secrets;
// a few pieces of the text are held at a time, whatever its length.
std::string redact(std::string_view text, const std::vector<std::string>& secrets);

// The same for every string of a JSON value from outside, its keys included.
void redact_strings(nlohmann::json& value, const std::vector<std::string>& secrets);

}  // namespace pelorin_agent::utils::redact
