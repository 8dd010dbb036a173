#include "commands/requests.hpp"

#include <set>

namespace pelorin_agent::commands {
namespace {

using utils::json::Json;
using utils::json::OrderedJson;

// Sees the reader's events and keeps the members, as sent, of each object that is the value of
// a member of the message's "args" object; of those, only the ones that repeat a key. Depths
// as the reader counts them: the message's members at 1, the arguments' at 2, theirs at 3. Of
// a repeated "args" or argument key only the last counts, as in the parsed object.
template <class J>
class RepeatWatch {
  public:
    using Event = typename J::parse_event_t;

    bool operator()(int depth, Event event, J& parsed) {
        switch (event) {
            case Event::object_start:
                if (depth == 0) top_is_object_ = true;
                if (depth == 1) in_args_ = top_is_object_ && top_key_ == "args";
                if (depth == 2 && in_args_) begin_argument();
                break;
            case Event::key:
                if (depth == 1 && top_is_object_) {
                    top_key_ = parsed.template get<std::string>();
                    if (top_key_ == "args") repeated_.clear();
                } else if (depth == 2 && in_args_) {
                    argument_ = parsed.template get<std::string>();
                    repeated_.erase(argument_);
                } else if (depth == 3 && in_argument_) {
                    std::string key = parsed.template get<std::string>();
                    repeats_ = !seen_.insert(key).second || repeats_;
                    members_.emplace_back(std::move(key), Json());
                }
                break;
            case Event::value:
                if (depth == 3 && in_argument_) members_.back().second = Json(parsed);
                break;
            case Event::array_start:
                break;
            case Event::object_end:
            case Event::array_end:
                if (depth == 3 && in_argument_)
                    members_.back().second = Json(parsed);
                else if (depth == 2 && in_argument_)
                    end_argument();
                else if (depth == 1)
                    in_args_ = false;
                break;
        }
        return true;
    }

    RepeatedKeys take() { return std::move(repeated_); }

  private:
    void begin_argument() {
        in_argument_ = true;
        repeats_ = false;
        seen_.clear();
        members_.clear();
    }
    void end_argument() {
        in_argument_ = false;
        if (repeats_) repeated_[argument_] = std::move(members_);
        members_.clear();
        seen_.clear();
    }

    bool top_is_object_ = false;
    std::string top_key_;
    bool in_args_ = false;
    std::string argument_;
    bool in_argument_ = false;
    bool repeats_ = false;
    std::set<std::string> seen_;
    Members members_;
    RepeatedKeys repeated_;
};

template <class J, class Parse>
Result<CallMessage<J>> read_message(std::string_view text, Parse parse) {
    RepeatWatch<J> watch;
    // The members are kept with their values, objects and arrays included.
    auto parsed = parse(
        text,
        [&watch](int depth, typename J::parse_event_t event, J& value) {
            return watch(depth, event, value);
        },
        utils::json::EndValue::Built);
    if (!parsed) return parsed.error();
    return CallMessage<J>{std::move(*parsed), watch.take()};
}

template <class J>
Result<Json> read_args(const J& message) {
    const auto args = message.find("args");
    if (args == message.end() || args->is_null()) return Json::object();
    if (!args->is_object()) return Error("arguments must be an object");
    return Json(*args);
}

Error invalid_request(const std::string& why) {
    return Error("Invalid request: " + why);
}

}  // namespace

Result<CallMessage<Json>> read_call_message(std::string_view text) {
    return read_message<Json>(text, utils::json::parse_watched);
}

Result<CallMessage<OrderedJson>> read_ordered_call_message(std::string_view text) {
    return read_message<OrderedJson>(text, utils::json::parse_ordered_watched);
}

Result<Json> read_call_args(const Json& message) {
    return read_args(message);
}

Result<Json> read_call_args(const OrderedJson& message) {
    return read_args(message);
}

RunnerRequest read_runner_request(std::string_view line) {
    auto read = read_ordered_call_message(line);
    if (!read) return {std::nullopt, invalid_request(read.error().message())};
    const OrderedJson& request = read->message;
    if (!request.is_object()) return {std::nullopt, invalid_request("\"cmd\" must be a text")};
    std::optional<OrderedJson> id;
    if (const auto it = request.find("id"); it != request.end()) id = *it;
    const auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string())
        return {std::move(id), invalid_request("\"cmd\" must be a text")};
    auto args = read_call_args(request);
    if (!args) return {std::move(id), invalid_request(args.error().message())};
    return {std::move(id),
            RunnerCall{cmd->get<std::string>(), std::move(*args), std::move(read->repeated)}};
}

}  // namespace pelorin_agent::commands
