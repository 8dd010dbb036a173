// How a call reaches the command layer as text: the message of one call, read alike for the
// window's page and for the headless runner, and the runner's request lines.
#pragma once

#include <cstddef>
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

// The longest message of one call, from the page or on a runner's line. The largest argument a
// command takes is login's request of three texts: an e-mail address (254 bytes at most), a
// password and the backend's address (servers refuse request lines over 8 KiB); the others take
// one or two short texts. This holds such a request with texts of kilobytes each even when every
// character is sent as a \u escape, and keeps what one message costs to read small.
inline constexpr std::size_t kMaxCallMessageBytes = 64 * 1024;

// An object's members in the order sent, a repeated key included.
using Members = std::vector<std::pair<std::string, utils::json::Json>>;
// By argument key, the members as sent of each argument whose value is an object that repeats
// a key: a parsed object keeps only the last of a repeated key, and a record argument must
// refuse the repeat.
using RepeatedKeys = std::map<std::string, Members, std::less<>>;

// One command as a message asks for it.
struct Call {
    std::string cmd;
    utils::json::Json args;  // an object; {} when the message sent none
    RepeatedKeys repeated;
};

// What a call's message is made of: its "cmd", its "args" and its "id" (in the order sent: an
// answer gives it back). Of a repeated key of the message, the arguments or their objects only
// the last counts, as in a parsed object.
struct CallMessage {
    bool is_object = false;
    std::optional<std::string> cmd;  // when "cmd" is a text
    // An object ({} when "args" is absent or null), else "arguments must be an object".
    Result<utils::json::Json> args = utils::json::Json::object();
    std::optional<utils::json::OrderedJson> id;
    // Of the objects that are arguments' values.
    RepeatedKeys repeated;
};
// A text longer than kMaxCallMessageBytes is refused unread ("message longer than 65536 bytes");
// any other that is no JSON, with utils::json::parse's error.
Result<CallMessage> read_call_message(std::string_view text);

// One request line of the runner, {"cmd": text, "args": object (optional), "id": any
// (optional)}. The id comes back whenever the line was a JSON object holding one, also with
// a refusal: "Invalid request: " followed by the message's refusal, "\"cmd\" must be a text"
// or the arguments' refusal.
struct RunnerRequest {
    std::optional<utils::json::OrderedJson> id;
    Result<Call> call;
};
RunnerRequest read_runner_request(std::string_view line);
// What read_runner_request answers for a line longer than kMaxCallMessageBytes, for a reader
// that does not hold such a line.
RunnerRequest overlong_runner_request();

}  // namespace pelorin_agent::commands
