#include "utils/json.hpp"

#include <fmt/format.h>

namespace pelorin_agent::utils::json {
namespace {

// nlohmann's own value builder, the one its parse() runs, here behind the depth limit.
template <class J>
using Builder = nlohmann::detail::json_sax_dom_parser<J>;

// Gives `watch` the events of a text at the depths nlohmann's callback parser gives them. That
// parser is not used: at the end of every object it looks through the whole of the enclosing
// array, so an answer of many small objects would take quadratic time.
class Watcher {
  public:
    explicit Watcher(const Json::parser_callback_t& watch) : watch_(watch) {}

    bool null() { return value(Json(nullptr)); }
    bool boolean(bool v) { return value(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return value(Json(v)); }
    bool string(Json::string_t& v) { return value(Json(v)); }
    bool binary(Json::binary_t& v) { return value(Json(v)); }
    bool key(Json::string_t& v) {
        Json key(v);
        return watch_(depth_, Json::parse_event_t::key, key);
    }
    bool start_object(std::size_t) { return open(Json::parse_event_t::object_start); }
    bool start_array(std::size_t) { return open(Json::parse_event_t::array_start); }
    bool end_object() { return close(Json::parse_event_t::object_end); }
    bool end_array() { return close(Json::parse_event_t::array_end); }

  private:
    bool value(Json v) { return watch_(depth_, Json::parse_event_t::value, v); }
    bool open(Json::parse_event_t event) {
        Json none(Json::value_t::discarded);
        return watch_(depth_++, event, none);
    }
    bool close(Json::parse_event_t event) {
        Json none(Json::value_t::discarded);
        return watch_(--depth_, event, none);
    }

    const Json::parser_callback_t& watch_;
    int depth_ = 0;
};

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
    auto parsed = parse(text);
    if (!parsed) return parsed;
    Watcher watcher(watch);
    const Result<bool> watched = sax_parse(text, watcher);
    if (!watched) return watched.error();
    if (!*watched) return detail::unreadable();
    return parsed;
}

std::string describe_parse_error(const nlohmann::json::parse_error& e) {
    return detail::syntax_error(e.byte).message();
}

}  // namespace pelorin_agent::utils::json
