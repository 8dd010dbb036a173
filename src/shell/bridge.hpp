// The page's side of the command bridge as plain data: what a message from the page says, and
// the one JSON text that answers it.
#pragma once

#include <string>
#include <string_view>

#include "commands/requests.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::shell {

// The page is served from this origin only; nothing else may call the core.
inline constexpr const char* kScheme = "pelorin";
inline constexpr const char* kHost = "localhost";
inline constexpr const char* kStartUrl = "pelorin://localhost/index.html";
// The pages the bridge script is given to, as a WebKit URL pattern.
inline constexpr const char* kOwnPages = "pelorin://localhost/*";
// The script world of the bridge script and the core's message handler.
inline constexpr const char* kBridgeWorld = "pelorin-bridge";

using BridgeCall = commands::Call;

// {"cmd": text, "args": object (optional)}, at most commands::kMaxCallMessageBytes long.
Result<BridgeCall> parse_bridge_message(std::string_view json_text);

// {"ok":true,"value":…} or {"ok":false,"error":"…"}.
std::string bridge_answer_text(const Result<utils::json::OrderedJson>& answer);

// Whether a URI belongs to our own page ("pelorin://localhost/…").
bool is_own_origin(std::string_view uri);

}  // namespace pelorin_agent::shell
