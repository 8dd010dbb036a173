#include "shell/bridge.hpp"

#include <gtest/gtest.h>

namespace pelorin_agent::shell {
namespace {

TEST(Bridge, ReadsMessagesFromThePage) {
    auto call = parse_bridge_message(R"({"cmd":"login","args":{"request":{"email":"a"}}})");
    ASSERT_TRUE(call.ok());
    EXPECT_EQ(call->cmd, "login");
    EXPECT_EQ(call->args["request"]["email"], "a");
    auto bare = parse_bridge_message(R"({"cmd":"get_app_info"})");
    ASSERT_TRUE(bare.ok());
    EXPECT_TRUE(bare->args.is_object() && bare->args.empty());
    for (const char* bad : {R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"x","args":[1]})", "[]",
                            R"({"cmd":"x","args":{"password":"hunter2"})"}) {
        auto parsed = parse_bridge_message(bad);
        ASSERT_FALSE(parsed.ok()) << bad;
        EXPECT_EQ(parsed.error().message().find("hunter2"), std::string::npos);
    }
}

TEST(Bridge, AnswersAreOneJsonTextKeepingKeyOrder) {
    utils::json::OrderedJson value;
    value["zeta"] = 1;
    value["alpha"] = nullptr;
    EXPECT_EQ(bridge_answer_text(value), R"({"ok":true,"value":{"zeta":1,"alpha":null}})");
    EXPECT_EQ(bridge_answer_text(utils::json::OrderedJson()), R"({"ok":true,"value":null})");
    EXPECT_EQ(bridge_answer_text(Error("Not authenticated. Please login first.")),
              R"({"ok":false,"error":"Not authenticated. Please login first."})");
}

TEST(Bridge, OnlyOurOwnPageIsOurOrigin) {
    struct Case {
        const char* uri;
        bool own;
    } cases[] = {{"pelorin://localhost/index.html", true},
                 {"pelorin://localhost/", true},
                 {"pelorin://localhost.evil/index.html", false},
                 {"pelorin://localhost:8080/index.html", false},
                 {"https://localhost/index.html", false},
                 {"about:blank", false},
                 {"", false}};
    for (const auto& c : cases) EXPECT_EQ(is_own_origin(c.uri), c.own) << c.uri;
}

}  // namespace
}  // namespace pelorin_agent::shell
