#include "utils/json.hpp"

#include <fmt/format.h>

namespace pelorin_agent::utils::json {
namespace {

template <class J>
Result<J> parse_as(std::string_view text) {
    try {
        return J::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        return Error::json(describe_parse_error(e));
    }
}

}  // namespace

std::string to_compact(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_compact(const OrderedJson& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Json> parse(std::string_view text) {
    return parse_as<Json>(text);
}

Result<OrderedJson> parse_ordered(std::string_view text) {
    return parse_as<OrderedJson>(text);
}

std::string describe_parse_error(const nlohmann::json::parse_error& e) {
    return fmt::format("invalid JSON at byte {}", e.byte);
}

}  // namespace pelorin_agent::utils::json
