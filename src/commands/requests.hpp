// How a call reaches the command layer as text: the arguments of one call, read alike for the
// window's page and for the headless runner, and the runner's request lines.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::commands {

// An object's members in the order sent, a repeated key included.
using Members = std::vector<std::pair<std::string, utils::json::Json>>;
// By argument key, the members as sent of each argument whose value is an object that repeats
// a key: a parsed object keeps only the last of a repeated key, and a record argument must
// refuse the repeat.
using RepeatedKeys = std::map<std::string, Members, std::less<>>;

// A call's message text read as utils::json::parse (or parse_ordered) reads it, with the
// repeats of its argument objects (the object under "args", the members of its values).
template <class J>
struct CallMessage {
    J message;
    RepeatedKeys repeated;
};
Result<CallMessage<utils::json::Json>> read_call_message(std::string_view text);
Result<CallMessage<utils::json::OrderedJson>> read_ordered_call_message(std::string_view text);

// The "args" member of a call's message: an object, or none (absent or null) for an empty
// object. Anything else: "arguments must be an object".
Result<utils::json::Json> read_call_args(const utils::json::Json& message);
Result<utils::json::Json> read_call_args(const utils::json::OrderedJson& message);

// One command the runner was asked for.
struct RunnerCall {
    std::string cmd;
    utils::json::Json args;  // an object
    RepeatedKeys repeated;
};

// One request line of the runner, {"cmd": text, "args": object (optional), "id": any
// (optional)}. The id comes back whenever the line was a JSON object holding one, also with
// a refusal: "Invalid request: " followed by the JSON reader's message, "\"cmd\" must be a
// text" or the arguments' refusal.
struct RunnerRequest {
    std::optional<utils::json::OrderedJson> id;
    Result<RunnerCall> call;
};
RunnerRequest read_runner_request(std::string_view line);

}  // namespace pelorin_agent::commands
