#include "utils/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/json.hpp"

namespace pelorin_agent::utils::redact {
namespace {

using utils::json::Json;

// Quotes, a backslash, "/", "<" and letters beyond ASCII, one of them beyond the first plane.
const std::string kSecret = "p\"w\\d/<\xc3\xa9\xf0\x9f\x94\x91";

std::string json_string(const std::string& text, bool ascii = false) {
    return Json(text).dump(-1, ' ', ascii);
}

TEST(Redact, FindsTheSecretInEveryFormAnEchoGivesIt) {
    const std::string once = json_string(kSecret);
    const std::string ascii = json_string(kSecret, true);
    struct Case {
        const char* form;
        std::string text, expected;
    };
    const std::vector<Case> cases = {
        {"as it is, in a header line", "Authorization: Bearer " + kSecret + "\r\nHost: x",
         "Authorization: Bearer [redacted]\r\nHost: x"},
        {"a JSON string", R"({"password":)" + once + "}", R"({"password":"[redacted]"})"},
        {"ASCII-only JSON", R"({"password":)" + ascii + "}", R"({"password":"[redacted]"})"},
        {"other escapes: \\/, \\u003C, upper-case hex",
         R"({"p":"p\"w\\d\/\u003C\u00E9\uD83D\uDD11"})", R"({"p":"[redacted]"})"},
        {"a JSON string inside a JSON string", R"({"body":)" + json_string(once) + "}",
         R"({"body":"\"[redacted]\""})"},
        {"ASCII-only, twice", R"({"body":)" + json_string(ascii, true) + "}",
         R"({"body":"\"[redacted]\""})"},
        {"several times, in several forms", kSecret + " " + once + kSecret,
         R"([redacted] "[redacted]"[redacted])"},
        {"nowhere", R"({"error":"p\"w\\d/ no"})", R"({"error":"p\"w\\d/ no"})"},
        // Not JSON escapes: taken as they stand.
        {"broken escapes around it", R"(\x \u12 \ud800 )" + once, R"(\x \u12 \ud800 "[redacted]")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(redact(c.text, {kSecret}), c.expected);
    }
}

TEST(Redact, OverlappingAndEmptySecrets) {
    struct Case {
        std::string text;
        std::vector<std::string> secrets;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // Occurrences that overlap are taken out together, leaving no part of either.
        {"xaaay", {"aa"}, "x[redacted]y"},
        {"abcde", {"bc", "cd"}, "a[redacted]e"},
        {"token and pass", {"token", "pass"}, "[redacted] and [redacted]"},
        {"kept as it is", {""}, "kept as it is"},
        {"kept as it is", {}, "kept as it is"},
        {"short", {"longer than the text"}, "short"},
        {"", {"x"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact(c.text, c.secrets), c.expected);
    }
}

TEST(Redact, EveryStringOfAJsonValueKeysIncluded) {
    Json value = {{"echo",
                   {{"headers", {{"authorization", "Bearer " + kSecret}}},
                    {"body", json_string(kSecret)},
                    {kSecret, {1, kSecret, nullptr}},
                    {"count", 2}}}};
    redact_strings(value, {kSecret});
    EXPECT_EQ(value.dump(), R"({"echo":{"[redacted]":[1,"[redacted]",null],)"
                            R"("body":"\"[redacted]\"","count":2,)"
                            R"("headers":{"authorization":"Bearer [redacted]"}}})");
}

}  // namespace
}  // namespace pelorin_agent::utils::redact
