#include "commands/rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/command_call.hpp"
#include "support/fake_backend.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/session.hpp"

namespace pelorin_agent::commands {
namespace {

using testing::Answer;
using testing::value_text;

const std::string kBuiltInStatistics =
    R"({"total_rules":35,"active_rules":35,"productive_rules":19,"neutral_rules":1,)"
    R"("unproductive_rules":15,"exact_matchers":22,"glob_matchers":1,"regex_matchers":0,)"
    R"("domain_matchers":12})";

class RulesCommands : public ::testing::Test {
  protected:
    std::string call(const std::string& name) {
        return value_text(testing::call_command(io_, name));
    }
    void set_token(std::optional<std::string> token) { state_->state.device_token = token; }
    size_t rule_count() {
        auto rules = testing::call_command(io_, "get_app_rules");
        return rules ? rules->size() : 0;
    }
    bool synced() { return api::app_rules::APP_RULES_MANAGER().manager.last_sync.has_value(); }

    testing::FakeBackend backend_;
    storage::AppStateHandle state_ = testing::publish_session(backend_.url(), "tok");
    boost::asio::io_context io_;
};

TEST_F(RulesCommands, BuiltInRulesBeforeAnySync) {
    auto rules = testing::call_command(io_, "get_app_rules", utils::json::Json{{"x", 1}});
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), 35u);
    EXPECT_EQ(utils::json::to_compact(rules->at(0)),
              R"({"matcher_type":"EXACT","value":"code.exe","category":"PRODUCTIVE",)"
              R"("priority":100,"is_active":true})");
    EXPECT_EQ(rules->at(34).at("priority"), 50);  // the one glob rule comes last
    EXPECT_EQ(call("get_rule_statistics"), kBuiltInStatistics);
}

// A sync that does not replace the rules answers an error and changes nothing; a refusal is
// one of them, with the module's warning kept.
TEST_F(RulesCommands, FailedOrRefusedSyncIsAnErrorAndChangesNothing) {
    const struct {
        const char* label;
        std::optional<std::string> token;
        Answer answer;
        std::string error;  // empty: the HTTP client's own message
        std::vector<std::string> log;
    } cases[] = {
        {"signed out", std::nullopt, Answer{200, "[]"}, "No device token available", {}},
        {"empty token", "", Answer{200, "[]"}, "No device token available", {}},
        {"refused",
         "tok",
         Answer{404, "nope"},
         "Failed to sync app rules from server: 404 Not Found",
         {"[WARN] Failed to sync app rules from server: 404 Not Found"}},
        {"server error",
         "tok",
         Answer{500},
         "Failed to sync app rules from server: 500 Internal Server Error",
         {"[WARN] Failed to sync app rules from server: 500 Internal Server Error"}},
        {"not a list", "tok", Answer{200, "{}"}, "error decoding app rules: expected an array", {}},
        {"rule without its fields",
         "tok",
         Answer{200, R"([{"id":"1"}])"},
         "error decoding app rules: rule 0: missing field `matcher_type`",
         {}},
        {"connection closed", "tok", Answer{.close = true}, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        set_token(c.token);
        backend_.on("GET", "/api/app-rules", c.answer);
        std::string error = c.error;
        if (error.empty()) {
            // Passed on as the module gives it.
            auto direct = testing::run_task(api::app_rules::sync_app_rules());
            ASSERT_FALSE(direct.ok());
            error = direct.error().message();
        }
        testing::LogCapture capture;
        EXPECT_EQ(call("sync_app_rules"), "error: " + error);
        EXPECT_EQ(capture.records(), c.log);
        EXPECT_EQ(rule_count(), 35u);
        EXPECT_FALSE(synced());
    }
    EXPECT_EQ(call("get_rule_statistics"), kBuiltInStatistics);
    // No request went out without a token.
    EXPECT_EQ(backend_.requests().size(), 6u);
}

TEST_F(RulesCommands, SyncReplacesTheRulesWhichAreListedAndCounted) {
    backend_.on("GET", "/api/app-rules",
                Answer{200, R"([["1","exact","a.exe","PRODUCTIVE",1,true,"c","u"],)"
                            R"(["2","GLOB","*b*","UNPRODUCTIVE",5,false,"c","u"],)"
                            R"({"id":"3","matcher_type":"DOMAIN","value":"c.com",)"
                            R"("category":"OTHER","priority":5,"is_active":true,)"
                            R"("created_at":"c","updated_at":"u","extra":null},)"
                            R"(["4","REGEX","^d$","NEUTRAL",9,true,"c","u"]])"});
    EXPECT_EQ(call("sync_app_rules"), "null");
    EXPECT_TRUE(synced());
    EXPECT_EQ(call("get_app_rules"),
              R"([{"matcher_type":"REGEX","value":"^d$","category":"NEUTRAL","priority":9,)"
              R"("is_active":true},)"
              R"({"matcher_type":"GLOB","value":"*b*","category":"UNPRODUCTIVE","priority":5,)"
              R"("is_active":false},)"
              R"({"matcher_type":"DOMAIN","value":"c.com","category":"NEUTRAL","priority":5,)"
              R"("is_active":true},)"
              R"({"matcher_type":"exact","value":"a.exe","category":"PRODUCTIVE","priority":1,)"
              R"("is_active":true}])");
    // "exact" is no matcher type; the inactive glob rule still counts as a glob matcher.
    EXPECT_EQ(call("get_rule_statistics"),
              R"({"total_rules":4,"active_rules":3,"productive_rules":1,"neutral_rules":2,)"
              R"("unproductive_rules":1,"exact_matchers":0,"glob_matchers":1,)"
              R"("regex_matchers":1,"domain_matchers":1})");

    backend_.on("GET", "/api/app-rules", Answer{200, "[]"});
    EXPECT_EQ(call("sync_app_rules"), "null");
    EXPECT_EQ(call("get_app_rules"), "[]");
    EXPECT_EQ(call("get_rule_statistics"),
              R"({"total_rules":0,"active_rules":0,"productive_rules":0,"neutral_rules":0,)"
              R"("unproductive_rules":0,"exact_matchers":0,"glob_matchers":0,)"
              R"("regex_matchers":0,"domain_matchers":0})");
}

}  // namespace
}  // namespace pelorin_agent::commands
