#include "storage/secure_store.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <utility>

#include "platform/credential_store.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace pelorin_agent::storage::secure_store {
namespace {

namespace credential_store = platform::credential_store;

constexpr const char* kTarget = "pelorin_agent::storage::secure_store";

enum Field : std::size_t { kDeviceToken, kEmail, kDeviceId, kServerUrl, kEmployeeId, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "device_token", "email", "device_id", "server_url", "employee_id"};

// Reads the record as the parser streams it, so a duplicate key is seen (a parsed json object
// would silently keep the last one) and no value is ever copied into an error text.
class SessionDataReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    bool null() override { return scalar(Kind::Null, nullptr); }
    bool boolean(bool) override { return scalar(Kind::Other, nullptr); }
    bool number_integer(number_integer_t) override { return scalar(Kind::Other, nullptr); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Other, nullptr); }
    bool number_float(number_float_t, const string_t&) override {
        return scalar(Kind::Other, nullptr);
    }
    bool string(string_t& value) override { return scalar(Kind::String, &value); }
    bool binary(binary_t&) override { return scalar(Kind::Other, nullptr); }

    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        return open_container();
    }
    bool end_object() override { return close_container(); }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return fail("invalid type: expected struct SessionData");
        return open_container();
    }
    bool end_array() override { return close_container(); }

    bool key(string_t& name) override {
        if (depth_ != 1) return true;
        current_.reset();
        for (std::size_t f = 0; f < kFieldCount; ++f) {
            if (name != kFieldNames[f]) continue;
            if (seen_[f]) return fail(fmt::format("duplicate field `{}`", kFieldNames[f]));
            seen_[f] = true;
            current_ = static_cast<Field>(f);
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        // The exception's own text quotes the input near the fault.
        const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e);
        error_ = parse ? utils::json::describe_parse_error(*parse) : std::string("invalid JSON");
        return false;
    }

    const std::string& error() const { return error_; }
    SessionData take() { return std::move(data_); }

  private:
    enum class Kind { Null, String, Other };

    bool scalar(Kind kind, string_t* value) {
        if (depth_ == 0) return fail("invalid type: expected struct SessionData");
        if (depth_ > 1 || !current_) return true;
        const Field field = *current_;
        current_.reset();
        if (kind == Kind::String) {
            std::string& text = *value;
            switch (field) {
                case kDeviceToken:
                    data_.device_token = std::move(text);
                    break;
                case kEmail:
                    data_.email = std::move(text);
                    break;
                case kDeviceId:
                    data_.device_id = std::move(text);
                    break;
                case kServerUrl:
                    data_.server_url = std::move(text);
                    break;
                case kEmployeeId:
                    data_.employee_id = std::move(text);
                    break;
                case kFieldCount:
                    break;
            }
            return true;
        }
        if (field == kEmployeeId && kind == Kind::Null) return true;
        return type_error(field);
    }

    bool open_container() {
        if (depth_ == 1 && current_) return type_error(*current_);
        ++depth_;
        return true;
    }

    bool close_container() {
        if (--depth_ != 0) return true;
        for (std::size_t f = 0; f < kEmployeeId; ++f)
            if (!seen_[f]) return fail(fmt::format("missing field `{}`", kFieldNames[f]));
        return true;
    }

    bool type_error(Field field) {
        const char* expected = field == kEmployeeId ? "a string or null" : "a string";
        return fail(
            fmt::format("invalid type: expected {} for field `{}`", expected, kFieldNames[field]));
    }

    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    std::size_t depth_ = 0;
    std::optional<Field> current_;
    std::array<bool, kFieldCount> seen_{};
    SessionData data_;
    std::string error_;
};

}  // namespace

utils::json::OrderedJson to_json(const SessionData& data) {
    utils::json::OrderedJson json = utils::json::OrderedJson::object();
    json["device_token"] = data.device_token;
    json["email"] = data.email;
    json["device_id"] = data.device_id;
    json["server_url"] = data.server_url;
    json["employee_id"] = data.employee_id ? utils::json::OrderedJson(*data.employee_id)
                                           : utils::json::OrderedJson(nullptr);
    return json;
}

std::string to_json_text(const SessionData& data) {
    return utils::json::to_compact(to_json(data));
}

Result<SessionData> parse_session_data(std::string_view text) {
    if (text.size() > kMaxRecordBytes)
        return Error::json(fmt::format("session record longer than {} bytes", kMaxRecordBytes));
    SessionDataReader reader;
    Result<bool> read = utils::json::sax_parse(text, reader);
    if (!read) return read.error();
    if (!*read) return Error::json(reader.error());
    return reader.take();
}

Status store_session_data(const SessionData& data) {
    return credential_store::set(kService, kSessionDataAccount, to_json_text(data));
}

Status store_device_token(const std::string& token) {
    return credential_store::set(kService, kDeviceTokenAccount, token);
}

Result<std::optional<SessionData>> get_session_data() {
    Result<std::optional<std::string>> stored =
        credential_store::get(kService, kSessionDataAccount);
    if (!stored) {
        utils::logging::error(kTarget, "Failed to retrieve session data: {}",
                              utils::text::escape_control(stored.error().message()));
        return stored.error();
    }
    if (!stored->has_value()) return std::optional<SessionData>();
    Result<SessionData> data = parse_session_data(**stored);
    if (!data) {
        utils::logging::error(kTarget, "Failed to parse session data: {}", data.error().message());
        return data.error();
    }
    // Nothing can be signed in with it, and no backend must be asked to accept it.
    if (data->device_token.empty()) return std::optional<SessionData>();
    return std::optional<SessionData>(std::move(*data));
}

Status delete_session_data() {
    Result<bool> removed = credential_store::remove(kService, kSessionDataAccount);
    if (!removed) {
        utils::logging::error(kTarget, "Failed to delete session data: {}",
                              utils::text::escape_control(removed.error().message()));
        return removed.error();
    }
    return {};
}

Status delete_device_token() {
    Result<bool> removed = credential_store::remove(kService, kDeviceTokenAccount);
    if (!removed) {
        utils::logging::error(kTarget, "Failed to delete device token: {}",
                              utils::text::escape_control(removed.error().message()));
        return removed.error();
    }
    return {};
}

}  // namespace pelorin_agent::storage::secure_store
