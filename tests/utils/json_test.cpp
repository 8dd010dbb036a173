#include "utils/json.hpp"

#include <gtest/gtest.h>

namespace pelorin_agent::utils::json {
namespace {

TEST(Json, CompactTextKeepsOrderOrSortsByType) {
    OrderedJson ordered;
    ordered["zeta"] = 1;
    ordered["alpha"] = "x";
    EXPECT_EQ(to_compact(ordered), R"({"zeta":1,"alpha":"x"})");
    Json sorted;
    sorted["zeta"] = 1;
    sorted["alpha"] = nullptr;
    EXPECT_EQ(to_compact(sorted), R"({"alpha":null,"zeta":1})");
    // Invalid UTF-8 inside a string is replaced, not thrown.
    EXPECT_EQ(to_compact(Json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

TEST(Json, ParseErrorsNeverQuoteTheInput) {
    for (const char* text : {R"({"device_token":"secret-token-123",})", "secret-token-123",
                             R"({"a":1} secret-token-123)", ""}) {
        auto parsed = parse(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error().kind(), ErrorKind::Json);
        EXPECT_EQ(parsed.error().message().find("secret"), std::string::npos)
            << parsed.error().message();
    }
    EXPECT_TRUE(parse("null").ok());
    EXPECT_EQ(parse_ordered(R"({"b":1,"a":2})")->begin().key(), "b");
}

}  // namespace
}  // namespace pelorin_agent::utils::json
