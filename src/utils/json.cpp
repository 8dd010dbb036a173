#include "utils/json.hpp"

#include <fmt/format.h>

namespace pelorin_agent::utils::json {
namespace {

// nlohmann's own value builders, the ones its parse() runs, here behind the depth limit.
template <class J>
using Builder = nlohmann::detail::json_sax_dom_parser<J>;
template <class J>
using WatchedBuilder = nlohmann::detail::json_sax_dom_callback_parser<J>;

template <class J, class Inner>
Result<J> build(std::string_view text, J& value, Inner& inner) {
    detail::DepthLimited<Inner, J> limited(inner);
    Result<bool> read = detail::run_sax<J>(text, limited);
    if (!read) return read.error();
    if (!*read) return detail::unreadable();
    return std::move(value);
}

template <class J>
Result<J> parse_as(std::string_view text) {
    J value;
    Builder<J> builder(value, false);
    return build(text, value, builder);
}

template <class J>
Result<J> parse_watched_as(std::string_view text, const typename J::parser_callback_t& watch) {
    J value;
    WatchedBuilder<J> builder(value, watch, false);
    auto built = build(text, value, builder);
    // As nlohmann's parse(): a top-level value the callback dropped reads as null.
    if (built && built->is_discarded()) return J(nullptr);
    return built;
}

}  // namespace

namespace detail {

Error syntax_error(std::size_t position) {
    return Error::json(fmt::format("invalid JSON at byte {}", position));
}

Error number_out_of_range(std::size_t position) {
    return Error::json(fmt::format("invalid JSON at byte {}: number out of range", position));
}

Error too_deep() {
    return Error::json(fmt::format("invalid JSON: nested deeper than {} levels", kMaxDepth));
}

Error unreadable() {
    return Error::json("invalid JSON");
}

}  // namespace detail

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

Result<Json> parse_watched(std::string_view text, const Json::parser_callback_t& watch) {
    return parse_watched_as<Json>(text, watch);
}

Result<OrderedJson> parse_ordered_watched(std::string_view text,
                                          const OrderedJson::parser_callback_t& watch) {
    return parse_watched_as<OrderedJson>(text, watch);
}

std::string describe_parse_error(const nlohmann::json::parse_error& e) {
    return detail::syntax_error(e.byte).message();
}

}  // namespace pelorin_agent::utils::json
