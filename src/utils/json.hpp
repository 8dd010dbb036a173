// JSON writing and reading with the program's fixed settings.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "utils/error.hpp"

namespace pelorin_agent::utils::json {

// Objects built key by key for the backend: keys go out sorted.
using Json = nlohmann::json;
// The program's own records: keys in field order.
using OrderedJson = nlohmann::ordered_json;

// Compact text (no blanks or line breaks); invalid UTF-8 inside strings is replaced.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);

// Arrays and objects nested deeper than this are refused while reading: copying, writing or
// comparing a value recurses once per level.
inline constexpr std::size_t kMaxDepth = 128;

// Strict reading of a whole text. Every failure (syntax, a number out of range such as 1e400,
// nesting deeper than kMaxDepth, anything else the reader throws) is an error of kind Json whose
// text names at most the position, never the input: a record can hold a token.
Result<Json> parse(std::string_view text);
Result<OrderedJson> parse_ordered(std::string_view text);
// The same, and `watch` sees every event of the text in order, at the depths and with the values
// that the reader's own parser callback gives: keys and values with their value, the starts of
// objects and arrays with a discarded one, their ends with the object or array read. It must
// leave the value as it is, return true and throw nothing.
Result<Json> parse_watched(std::string_view text, const Json::parser_callback_t& watch);
Result<OrderedJson> parse_ordered_watched(std::string_view text,
                                          const OrderedJson::parser_callback_t& watch);

// Streams a whole text to a SAX handler (the events of nlohmann::json_sax<Json> except
// parse_error) under the same limits. An error: the text is not JSON the reader accepts. Else
// whether the handler took every event (false: one of its events returned false).
template <class Handler>
Result<bool> sax_parse(std::string_view text, Handler& handler);

// The reader's error text for a parse failure, without input excerpts.
std::string describe_parse_error(const nlohmann::json::parse_error& e);

namespace detail {

// Error texts for what the depth-limited reader met.
Error syntax_error(std::size_t position);
Error number_out_of_range(std::size_t position);
Error too_deep();
Error unreadable();

// Forwards the events to `inner` and counts the nesting, refusing the level past kMaxDepth
// before anything of it is built; a parse error of the reader is recorded, not thrown.
template <class Inner, class J = nlohmann::json>
class DepthLimited {
  public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    explicit DepthLimited(Inner& inner) : inner_(inner) {}

    bool null() { return inner_.null(); }
    bool boolean(bool v) { return inner_.boolean(v); }
    bool number_integer(number_integer_t v) { return inner_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return inner_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return inner_.number_float(v, s); }
    bool string(string_t& v) { return inner_.string(v); }
    bool binary(binary_t& v) { return inner_.binary(v); }
    bool key(string_t& v) { return inner_.key(v); }
    bool start_object(std::size_t n) { return open() && inner_.start_object(n); }
    bool start_array(std::size_t n) { return open() && inner_.start_array(n); }
    bool end_object() {
        --depth_;
        return inner_.end_object();
    }
    bool end_array() {
        --depth_;
        return inner_.end_array();
    }

    template <class Exception>
    bool parse_error(std::size_t position, const std::string& /*token: input*/, const Exception&) {
        if constexpr (std::is_base_of_v<nlohmann::json::out_of_range, Exception>)
            error_ = number_out_of_range(position);
        else
            error_ = syntax_error(position);
        return false;
    }

    // Set when the reader, not the handler, ended the parse.
    const std::optional<Error>& error() const { return error_; }

  private:
    bool open() {
        if (++depth_ <= kMaxDepth) return true;
        error_ = too_deep();
        return false;
    }

    Inner& inner_;
    std::size_t depth_ = 0;
    std::optional<Error> error_;
};

// Runs nlohmann's SAX parser over the whole text with `limited`; nothing it throws escapes.
template <class J, class Limited>
Result<bool> run_sax(std::string_view text, Limited& limited) {
    try {
        const bool took_all = J::sax_parse(text.begin(), text.end(), &limited,
                                           nlohmann::json::input_format_t::json, true);
        if (limited.error()) return *limited.error();
        return took_all;
    } catch (...) {
        return unreadable();
    }
}

}  // namespace detail

template <class Handler>
Result<bool> sax_parse(std::string_view text, Handler& handler) {
    detail::DepthLimited<Handler> limited(handler);
    return detail::run_sax<nlohmann::json>(text, limited);
}

}  // namespace pelorin_agent::utils::json
