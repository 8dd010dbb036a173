// JSON texts from outside that every reader must refuse as a parse error (or, at the nesting
// limit, take), with the reader's message for each.
#pragma once

#include <string>
#include <vector>

#include "utils/json.hpp"

namespace pelorin_agent::testing {

// `depth` arrays, each holding the next.
inline std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// `depth` objects {"a":{"a":...}}.
inline std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

struct BadJson {
    std::string label;
    std::string text;
    // The parser's message; empty: the parser takes the text.
    std::string error;
};

inline const std::vector<BadJson>& bad_json_cases() {
    static const std::vector<BadJson> cases = {
        {"huge number", "1e400", "invalid JSON at byte 5: number out of range"},
        {"huge negative number", "-1e400", "invalid JSON at byte 6: number out of range"},
        {"huge number in an object", R"({"jobs":[],"n":1e400})",
         "invalid JSON at byte 20: number out of range"},
        {"400-digit integer", std::string("[").append(400, '9').append("]"),
         "invalid JSON at byte 401: number out of range"},
        {"129 arrays", nested_arrays(utils::json::kMaxDepth + 1),
         "invalid JSON: nested deeper than 128 levels"},
        {"129 objects", nested_objects(utils::json::kMaxDepth + 1),
         "invalid JSON: nested deeper than 128 levels"},
        {"128 arrays", nested_arrays(utils::json::kMaxDepth), ""},
        {"100 000 deep", nested_arrays(100'000), "invalid JSON: nested deeper than 128 levels"},
        {"100 000 deep, never closed", std::string(100'000, '['),
         "invalid JSON: nested deeper than 128 levels"},
        {"truncated", R"({"cmd":"x","args":{"a":[1,)", "invalid JSON at byte 27"},
        {"trailing garbage", R"({"cmd":"x"} secret)", "invalid JSON at byte 13"},
    };
    return cases;
}

}  // namespace pelorin_agent::testing
