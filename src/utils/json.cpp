#include "utils/json.hpp"

#include <fmt/format.h>

namespace pelorin_agent::utils::json {
namespace {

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
    bool start_object(std::size_t) { return event(depth_++, Json::parse_event_t::object_start); }
    bool start_array(std::size_t) { return event(depth_++, Json::parse_event_t::array_start); }
    bool end_object() { return event(--depth_, Json::parse_event_t::object_end); }
    bool end_array() { return event(--depth_, Json::parse_event_t::array_end); }

  private:
    bool value(Json v) { return watch_(depth_, Json::parse_event_t::value, v); }
    bool event(int depth, Json::parse_event_t event) {
        Json none(Json::value_t::discarded);
        return watch_(depth, event, none);
    }

    const Json::parser_callback_t& watch_;
    int depth_ = 0;
};

template <class J, class Inner>
Result<bool> read(std::string_view text, Inner& inner) {
    detail::DepthLimited<Inner, J> limited(inner);
    const Result<bool> took_all = detail::run_sax<J>(text, limited);
    if (!took_all) return took_all.error();
    if (!*took_all) return detail::unreadable();
    return true;
}

template <class J>
Result<J> parse_as(std::string_view text) {
    ValueBuilder<J> builder;
    if (auto read_all = read<J>(text, builder); !read_all) return read_all.error();
    return builder.take();
}

thread_local std::size_t readings = 0;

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

void count_reading() {
    ++readings;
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

// The value as parse() builds it; `watch` sees the events only, its answers change nothing.
Result<Json> parse_watched(std::string_view text, const Json::parser_callback_t& watch) {
    auto parsed = parse(text);
    if (!parsed) return parsed;
    Watcher watcher(watch);
    if (auto watched = read<Json>(text, watcher); !watched) return watched.error();
    return parsed;
}

std::string describe_parse_error(const nlohmann::json::parse_error& e) {
    return detail::syntax_error(e.byte).message();
}

std::size_t readings_on_this_thread() {
    return readings;
}

}  // namespace pelorin_agent::utils::json
