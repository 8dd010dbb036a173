#include "utils/json.hpp"

#include <fmt/format.h>

#include <vector>

namespace pelorin_agent::utils::json {
namespace {

// nlohmann's own value builder, the one its parse() runs, here behind the depth limit.
template <class J>
using Builder = nlohmann::detail::json_sax_dom_parser<J>;

// Gives `watch` the events of a text at the depths nlohmann's callback parser gives them. That
// parser is not used: at the end of every object it looks through the whole of the enclosing
// array, so an answer of many small objects would take quadratic time.
template <class J>
class Watcher {
  public:
    Watcher(const typename J::parser_callback_t& watch, EndValue end)
        : watch_(watch), build_(end == EndValue::Built) {}

    bool null() { return value(J(nullptr)); }
    bool boolean(bool v) { return value(J(v)); }
    bool number_integer(typename J::number_integer_t v) { return value(J(v)); }
    bool number_unsigned(typename J::number_unsigned_t v) { return value(J(v)); }
    bool number_float(typename J::number_float_t v, const typename J::string_t&) {
        return value(J(v));
    }
    bool string(typename J::string_t& v) { return value(J(v)); }
    bool binary(typename J::binary_t& v) { return value(J(v)); }
    bool key(typename J::string_t& v) {
        if (build_ && !open_.empty()) open_.back().key = v;
        J key(v);
        return watch_(depth_, J::parse_event_t::key, key);
    }
    bool start_object(std::size_t) { return start(J::parse_event_t::object_start, J::object()); }
    bool start_array(std::size_t) { return start(J::parse_event_t::array_start, J::array()); }
    bool end_object() { return end(J::parse_event_t::object_end); }
    bool end_array() { return end(J::parse_event_t::array_end); }

  private:
    // An object or array being built, with the key of its member to come.
    struct Open {
        J value;
        typename J::string_t key;
    };

    bool value(J v) {
        const bool go_on = watch_(depth_, J::parse_event_t::value, v);
        add(std::move(v));
        return go_on;
    }
    bool start(typename J::parse_event_t event, J empty) {
        if (build_) open_.push_back({std::move(empty), {}});
        J none(J::value_t::discarded);
        return watch_(depth_++, event, none);
    }
    bool end(typename J::parse_event_t event) {
        J done(J::value_t::discarded);
        if (build_) {
            done = std::move(open_.back().value);
            open_.pop_back();
        }
        const bool go_on = watch_(--depth_, event, done);
        add(std::move(done));
        return go_on;
    }
    void add(J v) {
        if (!build_ || open_.empty()) return;
        Open& into = open_.back();
        if (into.value.is_object())
            into.value[into.key] = std::move(v);
        else
            into.value.push_back(std::move(v));
    }

    const typename J::parser_callback_t& watch_;
    const bool build_;
    int depth_ = 0;
    std::vector<Open> open_;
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

// The value as parse() builds it; `watch` sees the events only, its answers change nothing.
template <class J>
Result<J> parse_watched_as(std::string_view text, const typename J::parser_callback_t& watch,
                           EndValue end) {
    auto parsed = parse_as<J>(text);
    if (!parsed) return parsed;
    Watcher<J> watcher(watch, end);
    detail::DepthLimited<Watcher<J>, J> limited(watcher);
    const Result<bool> watched = detail::run_sax<J>(text, limited);
    if (!watched) return watched.error();
    if (!*watched) return detail::unreadable();
    return parsed;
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

Result<Json> parse_watched(std::string_view text, const Json::parser_callback_t& watch,
                           EndValue end) {
    return parse_watched_as<Json>(text, watch, end);
}

Result<OrderedJson> parse_ordered_watched(std::string_view text,
                                          const OrderedJson::parser_callback_t& watch,
                                          EndValue end) {
    return parse_watched_as<OrderedJson>(text, watch, end);
}

std::string describe_parse_error(const nlohmann::json::parse_error& e) {
    return detail::syntax_error(e.byte).message();
}

}  // namespace pelorin_agent::utils::json
