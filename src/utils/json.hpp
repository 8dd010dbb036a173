// JSON writing and reading with the program's fixed settings.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace pelorin_agent::utils::json {

// Objects built key by key for the backend: keys go out sorted.
using Json = nlohmann::json;
// The program's own records: keys in field order.
using OrderedJson = nlohmann::ordered_json;

// Compact text (no blanks or line breaks); invalid UTF-8 inside strings is replaced.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);

// Strict reading of a whole text. The error names the position, never the input: a record can
// hold a token.
Result<Json> parse(std::string_view text);
Result<OrderedJson> parse_ordered(std::string_view text);

// The reader's error text for a parse failure, without input excerpts.
std::string describe_parse_error(const nlohmann::json::parse_error& e);

}  // namespace pelorin_agent::utils::json
