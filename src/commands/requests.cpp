#include "commands/requests.hpp"

#include <fmt/format.h>

#include <functional>
#include <unordered_set>

namespace pelorin_agent::commands {
namespace {

using utils::json::Json;
using utils::json::OrderedJson;
using Event = OrderedJson::parse_event_t;

// Keeps the members, as sent, of each argument object (the value of a member of the message's
// "args" object) that repeats a key. Depths as the parser callback gives them: the message's
// members at 1, the arguments at 2, their members at 3. Of a repeated "args" or argument key
// only the last counts, as in the parsed object.
class RepeatWatch {
  public:
    bool operator()(int depth, Event event, OrderedJson& parsed) {
        if (depth < 3 && (event == Event::object_start || event == Event::array_start))
            is_object_[depth] = event == Event::object_start;
        const bool in_args = depth >= 2 && is_object_[1] && message_key_ == "args";
        const bool in_argument = depth == 3 && in_args && is_object_[2];
        if (event == Event::key && depth == 1) {
            message_key_ = parsed.get<std::string>();
            if (message_key_ == "args") repeated_.clear();
        } else if (event == Event::key && depth == 2 && in_args) {
            argument_ = parsed.get<std::string>();
            repeated_.erase(argument_);
        } else if (event == Event::key && in_argument) {
            members_.emplace_back(parsed.get<std::string>(), Json());
        } else if (in_argument && (event == Event::value || event == Event::object_end ||
                                   event == Event::array_end)) {
            members_.back().second = Json(parsed);
        } else if (event == Event::object_start && depth == 2 && in_args) {
            members_.clear();
        } else if (event == Event::object_end && depth == 2 && in_args && repeats()) {
            repeated_[argument_] = std::move(members_);
        }
        return true;
    }

    RepeatedKeys take() { return std::move(repeated_); }

  private:
    bool repeats() const {
        std::unordered_set<std::string_view> keys;
        for (const auto& member : members_)
            if (!keys.insert(member.first).second) return true;
        return false;
    }

    bool is_object_[3] = {};  // of the containers open at depths 0 to 2
    std::string message_key_;
    std::string argument_;
    Members members_;
    RepeatedKeys repeated_;
};

Error invalid_request(const std::string& why) {
    return Error("Invalid request: " + why);
}

Error too_long() {
    return Error::json(fmt::format("message longer than {} bytes", kMaxCallMessageBytes));
}

}  // namespace

Result<CallMessage> read_call_message(std::string_view text) {
    if (text.size() > kMaxCallMessageBytes) return too_long();
    RepeatWatch watch;
    // Read in the order sent: the id goes back as it came.
    auto read = utils::json::parse_ordered_watched(text, std::ref(watch));
    if (!read) return read.error();
    CallMessage message;
    message.is_object = read->is_object();
    if (!message.is_object) return message;
    if (const auto cmd = read->find("cmd"); cmd != read->end() && cmd->is_string())
        message.cmd = cmd->get<std::string>();
    if (const auto args = read->find("args"); args != read->end() && !args->is_null()) {
        if (args->is_object())
            message.args = Json(*args);
        else
            message.args = Error("arguments must be an object");
    }
    message.repeated = watch.take();
    if (const auto id = read->find("id"); id != read->end()) message.id = std::move(*id);
    return message;
}

RunnerRequest read_runner_request(std::string_view line) {
    auto read = read_call_message(line);
    if (!read) return {std::nullopt, invalid_request(read.error().message())};
    CallMessage& message = *read;
    if (!message.is_object || !message.cmd)
        return {std::move(message.id), invalid_request("\"cmd\" must be a text")};
    if (!message.args)
        return {std::move(message.id), invalid_request(message.args.error().message())};
    return {std::move(message.id),
            Call{std::move(*message.cmd), std::move(*message.args), std::move(message.repeated)}};
}

RunnerRequest overlong_runner_request() {
    return {std::nullopt, invalid_request(too_long().message())};
}

}  // namespace pelorin_agent::commands
