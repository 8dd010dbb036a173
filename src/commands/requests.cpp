#include "commands/requests.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <unordered_set>
#include <variant>

namespace pelorin_agent::commands {
namespace {

using utils::json::Json;
using utils::json::OrderedJson;
using utils::json::ValueBuilder;

// The reader's events of a call's message. The message, its "args" and the arguments' objects
// are walked here; each other value is built by a builder of its own (or, for a member of the
// message that no call reads, only read), which gets its events until it is whole.
class CallReader {
  public:
    bool null() {
        return scalar([](auto& b) { return b.null(); });
    }
    bool boolean(bool v) {
        return scalar([v](auto& b) { return b.boolean(v); });
    }
    bool number_integer(Json::number_integer_t v) {
        return scalar([v](auto& b) { return b.number_integer(v); });
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        return scalar([v](auto& b) { return b.number_unsigned(v); });
    }
    bool number_float(Json::number_float_t v, const Json::string_t& s) {
        return scalar([&](auto& b) { return b.number_float(v, s); });
    }
    bool string(Json::string_t& v) {
        return scalar([&v](auto& b) { return b.string(v); });
    }
    bool binary(Json::binary_t& v) {
        return scalar([&v](auto& b) { return b.binary(v); });
    }
    bool key(Json::string_t& k) {
        if (inside_ > 0) return forward([&k](auto& b) { return b.key(k); });
        walked_key(std::move(k));
        return true;
    }
    bool start_object(std::size_t n) {
        if (inside_ == 0 && walk_into_object()) return true;
        return open([n](auto& b) { return b.start_object(n); });
    }
    bool start_array(std::size_t n) {
        return open([n](auto& b) { return b.start_array(n); });
    }
    bool end_object() {
        if (inside_ > 0) return close([](auto& b) { return b.end_object(); });
        walk_out_of_object();
        return true;
    }
    bool end_array() {
        return close([](auto& b) { return b.end_array(); });
    }

    CallMessage take() { return std::move(message_); }

  private:
    // Where the walk is: before the message, in its members, in those of "args", in those of
    // an argument's object.
    enum class Level { Top, Message, Args, Argument };

    template <class Event>
    bool forward(Event event) {
        return std::visit(
            [&](auto& builder) {
                if constexpr (std::is_same_v<std::decay_t<decltype(builder)>, std::monostate>)
                    return true;
                else
                    return event(builder);
            },
            value_);
    }
    template <class Event>
    bool scalar(Event event) {
        if (inside_ > 0) return forward(event);
        begin_value();
        const bool go_on = forward(event);
        end_value();
        return go_on;
    }
    template <class Event>
    bool open(Event event) {
        if (inside_++ == 0) begin_value();
        return forward(event);
    }
    template <class Event>
    bool close(Event event) {
        const bool go_on = forward(event);
        if (--inside_ == 0) end_value();
        return go_on;
    }

    void walked_key(std::string k) {
        switch (level_) {
            case Level::Message:
                if (k == "args") message_.repeated.clear();
                message_key_ = std::move(k);
                break;
            case Level::Args:
                message_.repeated.erase(k);
                argument_ = std::move(k);
                break;
            case Level::Argument:
                repeats_ = !seen_.insert(k).second || repeats_;
                members_.emplace_back(std::move(k), Json());
                break;
            case Level::Top:
                break;
        }
    }
    bool walk_into_object() {
        switch (level_) {
            case Level::Top:
                message_.is_object = true;
                level_ = Level::Message;
                return true;
            case Level::Message:
                if (message_key_ != "args") return false;
                args_ = Json::object();
                level_ = Level::Args;
                return true;
            case Level::Args:
                repeats_ = false;
                seen_.clear();
                members_.clear();
                level_ = Level::Argument;
                return true;
            case Level::Argument:
                break;
        }
        return false;
    }
    void walk_out_of_object() {
        switch (level_) {
            case Level::Argument:
                end_argument();
                level_ = Level::Args;
                break;
            case Level::Args:
                take_args(std::move(args_));
                level_ = Level::Message;
                break;
            case Level::Message:
            case Level::Top:
                level_ = Level::Top;
                break;
        }
    }
    // The object keeps the last value of a repeated key; its members as sent are kept beside.
    void end_argument() {
        Json object = Json::object();
        if (repeats_) {
            for (const auto& [k, v] : members_) object[k] = v;
            message_.repeated[argument_] = std::move(members_);
        } else {
            for (auto& [k, v] : members_) object[k] = std::move(v);
        }
        members_.clear();
        args_[argument_] = std::move(object);
    }
    void take_args(Json args) {
        if (args.is_null())
            message_.args = Json::object();
        else if (args.is_object())
            message_.args = std::move(args);
        else
            message_.args = Error("arguments must be an object");
    }

    void begin_value() {
        const bool kept =
            level_ != Level::Top && (level_ != Level::Message || message_key_ == "cmd" ||
                                     message_key_ == "args" || message_key_ == "id");
        if (!kept)
            value_.emplace<std::monostate>();
        else if (level_ == Level::Message && message_key_ == "id")
            value_.emplace<ValueBuilder<OrderedJson>>();
        else
            value_.emplace<ValueBuilder<Json>>();
    }
    void end_value() {
        if (auto* ordered = std::get_if<ValueBuilder<OrderedJson>>(&value_)) {
            message_.id = ordered->take();
            return;
        }
        auto* built = std::get_if<ValueBuilder<Json>>(&value_);
        if (!built) return;
        Json value = built->take();
        if (level_ == Level::Argument)
            members_.back().second = std::move(value);
        else if (level_ == Level::Args)
            args_[argument_] = std::move(value);
        else if (message_key_ == "args")
            take_args(std::move(value));
        else if (value.is_string())
            message_.cmd = value.get<std::string>();
        else
            message_.cmd.reset();
    }

    CallMessage message_;
    Level level_ = Level::Top;
    std::string message_key_;
    Json args_;
    std::string argument_;
    Members members_;
    std::unordered_set<std::string> seen_;
    bool repeats_ = false;
    // The value being built, and how deep the reader is inside it.
    std::variant<std::monostate, ValueBuilder<Json>, ValueBuilder<OrderedJson>> value_;
    int inside_ = 0;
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
    CallReader reader;
    Result<bool> read = utils::json::sax_parse(text, reader);
    if (!read) return read.error();
    return reader.take();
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
