#include "utils/redact.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <chrono>
#include <functional>
#include <map>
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

// Every sign the writers below treat each in their own way: quotes, a backslash, "/", "<" and
// ">", "&", a blank, "+", "%", "=", a letter beyond ASCII and one beyond the first plane.
const std::string kEverySign = "p\"w\\d/<>& +%'=\xc3\xa9\xf0\x9f\x94\x91";

// Each character of `text` given to `write` as its code point and its bytes.
std::string each_character(const std::string& text,
                           const std::function<std::string(UChar32, std::string_view)>& write) {
    std::string out;
    for (std::int32_t i = 0, at = 0; i < std::int32_t(text.size()); at = i) {
        UChar32 cp = 0;
        U8_NEXT(text.data(), i, std::int32_t(text.size()), cp);
        out += write(cp, std::string_view(text).substr(std::size_t(at), std::size_t(i - at)));
    }
    return out;
}

// The contents of a JSON string, as nlohmann writes them.
std::string json_inside(const std::string& text, bool ascii) {
    const std::string quoted = Json(text).dump(-1, ' ', ascii);
    return quoted.substr(1, quoted.size() - 2);
}

// A writer met in the wild: "\/", "<" as "\u003C" but ">" as it is, and everything beyond
// ASCII as \u escapes in upper case.
std::string mixed_json_inside(const std::string& text) {
    return each_character(text, [](UChar32 cp, std::string_view bytes) -> std::string {
        if (cp == '"' || cp == '\\' || cp == '/') return fmt::format("\\{}", bytes);
        if (cp == '<') return "\\u003C";
        if (cp < 0x80) return std::string(bytes);
        if (cp < 0x10000) return fmt::format("\\u{:04X}", cp);
        return fmt::format("\\u{:04X}\\u{:04X}", unsigned(U16_LEAD(cp)), unsigned(U16_TRAIL(cp)));
    });
}

// Percent-encoded: letters, digits and `keep` as they are, a blank as "+" or "%20".
std::string percent_encoded(const std::string& text, std::string_view keep, bool plus, bool upper) {
    std::string out;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || keep.find(c) != std::string::npos)
            out += c;
        else if (c == ' ' && plus)
            out += '+';
        else
            out += fmt::format(fmt::runtime(upper ? "%{:02X}" : "%{:02x}"),
                               static_cast<unsigned char>(c));
    }
    return out;
}

enum class Entities { Named, Decimal, Hex, UpperHex };

// On an HTML page: by name where HTML has one, or every sign by its number.
std::string html_escaped(const std::string& text, Entities style) {
    return each_character(text, [style](UChar32 cp, std::string_view bytes) -> std::string {
        if (cp < 0x80 && std::isalnum(cp)) return std::string(bytes);
        switch (style) {
            case Entities::Named: {
                static const std::map<UChar32, std::string> kNames = {
                    {'&', "amp"},  {'<', "lt"},    {'>', "gt"},
                    {'"', "quot"}, {'\'', "apos"}, {0xe9, "eacute"}};
                const auto name = kNames.find(cp);
                return name == kNames.end() ? std::string(bytes) : "&" + name->second + ";";
            }
            case Entities::Decimal:
                return fmt::format("&#{};", cp);
            case Entities::Hex:
                return fmt::format("&#x{:x};", cp);
            case Entities::UpperHex:
                return fmt::format("&#X{:X};", cp);
        }
        return std::string(bytes);
    });
}

TEST(Redact, FindsTheSecretHoweverAnEchoEscapesIt) {
    const std::string s = kEverySign;
    const auto json = [](const std::string& text, int levels, bool ascii) {
        std::string out = text;
        for (int i = 0; i < levels; ++i) out = json_inside(out, ascii);
        return out;
    };
    const auto mixed = [](const std::string& text, int levels) {
        std::string out = text;
        for (int i = 0; i < levels; ++i) out = mixed_json_inside(out);
        return out;
    };
    const std::string form = percent_encoded(s, "*-._", true, true);
    struct Case {
        const char* form;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"as it is", s},
        {"JSON", json(s, 1, false)},
        {"JSON, twice", json(s, 2, false)},
        {"JSON, three times", json(s, 3, false)},
        {"ASCII-only JSON, three times", json(s, 3, true)},
        {"mixed escapes", mixed(s, 1)},
        {"mixed escapes, twice", mixed(s, 2)},
        {"mixed escapes, three times", mixed(s, 3)},
        {"mixed escapes inside ASCII-only JSON", json(mixed(s, 1), 2, true)},
        {"percent-encoded, %20 for a blank", percent_encoded(s, "-._~", false, true)},
        {"percent-encoded, lower-case hex", percent_encoded(s, "-._~", false, false)},
        {"percent-encoded, \"+\" and \"/\" kept", percent_encoded(s, "+/", false, true)},
        {"form-encoded, \"+\" for a blank", form},
        {"form-encoded, lower-case hex", percent_encoded(s, "*-._", true, false)},
        {"percent-encoded twice", percent_encoded(form, "", false, true)},
        {"HTML, named entities", html_escaped(s, Entities::Named)},
        {"HTML, decimal entities", html_escaped(s, Entities::Decimal)},
        {"HTML, hex entities", html_escaped(s, Entities::Hex)},
        {"HTML, upper-case hex entities", html_escaped(s, Entities::UpperHex)},
        {"JSON on an HTML page", html_escaped(json(s, 1, false), Entities::Named)},
        {"a form body in a JSON echo", json(form, 1, false)},
        {"JSON in a form field", percent_encoded(mixed(s, 1), "", true, false)},
        {"a form body in JSON on an HTML page", html_escaped(json(form, 1, true), Entities::Hex)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(redact("{\"echo\":\"password=" + c.written + "&x=1\"}", {kEverySign}),
                  "{\"echo\":\"password=[redacted]&x=1\"}");
    }
}

TEST(Redact, TakesTimeInProportionToTheText) {
    // Each form of a secret but for its last character, and runs of what begins escapes: every
    // reading's search goes far and falls back, every reader waits on a full window.
    const std::string secret = "aa\"/<&+ " + kSecret;
    std::string near;
    for (const std::string& form :
         {secret, json_inside(secret, false), json_inside(json_inside(secret, true), true),
          percent_encoded(secret, "", true, true), html_escaped(secret, Entities::Hex)})
        near += form.substr(0, form.size() - 1) + "\\\\\\\\%25%2&amp;&#x;";
    struct Case {
        const char* text;
        std::string repeated;
        std::vector<std::string> secrets;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"near matches", near, {secret, kSecret}, ""},
        // Each place a hit, overlapping the one before.
        {"the secret over and over", "a", {"aaaa"}, "[redacted]"},
    };
    const auto seconds_for = [](const Case& c, std::size_t size) {
        std::string text;
        while (text.size() < size) text += c.repeated;
        const auto start = std::chrono::steady_clock::now();
        const std::string out = redact(text, c.secrets);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(out, c.expected.empty() ? text : c.expected);
        return took.count();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Twice the longest answer read, and an eighth of it: eight times the time, or 64
        // times if each near match went back over the text. Half a second for a busy core.
        const double small = seconds_for(c, 64 << 10), large = seconds_for(c, 512 << 10);
        EXPECT_LT(large, 24 * small + 0.5) << small << " s for the eighth";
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
