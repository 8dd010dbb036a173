#include "api/app_rules.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "api/answer_limits.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/pump.hpp"
#include "support/run_task.hpp"
#include "support/session.hpp"

namespace pelorin_agent::api::app_rules {
namespace {

using testing::Answer;
using testing::FakeBackend;
using testing::run_task;
using utils::productivity::ProductivityCategory;
using namespace std::chrono_literals;

std::string rule(const std::string& value, const std::string& category, int priority,
                 const std::string& extra = "") {
    return R"({"id":"r-)" + value + R"(","matcher_type":"EXACT","value":")" + value +
           R"(","category":")" + category + R"(","priority":)" + std::to_string(priority) +
           R"(,"is_active":true,"created_at":"c","updated_at":"u")" + extra + "}";
}

TEST(RemoteRules, ReaderAcceptsObjectsAndPositionalArrays) {
    const auto rules =
        parse_remote_rules("[" + rule("a.exe", "PRODUCTIVE", 5, R"(,"extra":{"x":1,"x":2})") + "," +
                           R"(["r2","GLOB","*.exe","productive",-2147483648,false,"c","u"])" + "]");
    ASSERT_TRUE(rules.ok()) << rules.error().message();
    ASSERT_EQ(rules->size(), 2u);
    EXPECT_EQ((*rules)[0].value, "a.exe");
    EXPECT_EQ((*rules)[1].priority, -2147483648);
    EXPECT_FALSE((*rules)[1].is_active);
    EXPECT_TRUE(parse_remote_rules("[]").ok());
}

// A rule object from raw JSON texts of its fields; an empty text leaves the field out.
std::string rule_with(std::vector<std::pair<std::string, std::string>> overrides) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {"id", R"("1")"},         {"matcher_type", R"("EXACT")"},
        {"value", R"("v")"},      {"category", R"("NEUTRAL")"},
        {"priority", "1"},        {"is_active", "true"},
        {"created_at", R"("c")"}, {"updated_at", R"("u")"}};
    for (auto& [key, raw] : overrides) {
        bool replaced = false;
        for (auto& f : fields)
            if (f.first == key && !replaced) f.second = raw, replaced = true;
        if (!replaced) fields.emplace_back(key, raw);
    }
    std::string out = "{";
    for (const auto& [key, raw] : fields) {
        if (raw.empty()) continue;
        if (out.size() > 1) out += ",";
        out += "\"" + key + "\":" + raw;
    }
    return out + "}";
}

TEST(RemoteRules, ReaderRejectsAnyMalformedRule) {
    const std::string good = rule_with({});
    ASSERT_TRUE(parse_remote_rules("[" + good + "]").ok());
    const std::string cases[] = {
        "[" + rule_with({{"created_at", ""}}) + "]",
        "[" + good.substr(0, good.size() - 1) + R"(,"value":"again"})" + "]",
        "[" + rule_with({{"id", "null"}}) + "]",
        "[" + rule_with({{"id", "7"}}) + "]",
        "[" + rule_with({{"is_active", "1"}}) + "]",
        "[" + rule_with({{"priority", "2147483648"}}) + "]",
        "[" + rule_with({{"priority", "-2147483649"}}) + "]",
        "[" + rule_with({{"priority", "1.0"}}) + "]",
        "[" + rule_with({{"priority", "\"1\""}}) + "]",
        R"([["r2","GLOB","*.exe","NEUTRAL",1,false,"c"]])",
        R"([["r2","GLOB","*.exe","NEUTRAL",1,false,"c","u","extra"]])",
        "[" + good + "] trailing",
        "{\"rules\":[" + good + "]}",
        "[" + good + ",5]",
        "",
    };
    for (const auto& body : cases) {
        const auto parsed = parse_remote_rules(body);
        EXPECT_FALSE(parsed.ok()) << body;
        if (!parsed.ok()) {
            EXPECT_EQ(parsed.error().kind(), ErrorKind::Json);
        }
    }
    // A repeated key that is not a field of the rule is ignored with the rest of it.
    EXPECT_TRUE(
        parse_remote_rules("[" + good.substr(0, good.size() - 1) + R"(,"note":1,"note":2}])").ok());
}

TEST(RemoteRules, CategoryTextsMapExactly) {
    struct Case {
        const char* text;
        ProductivityCategory want;
    } cases[] = {{"PRODUCTIVE", ProductivityCategory::PRODUCTIVE},
                 {"UNPRODUCTIVE", ProductivityCategory::UNPRODUCTIVE},
                 {"NEUTRAL", ProductivityCategory::NEUTRAL},
                 {"productive", ProductivityCategory::NEUTRAL},
                 {"", ProductivityCategory::NEUTRAL}};
    for (const auto& c : cases) {
        RemoteAppRule r;
        r.category = c.text;
        EXPECT_EQ(to_app_rule(r).category, c.want) << c.text;
    }
}

class RulesManager : public ::testing::Test {
  protected:
    FakeBackend backend_;
    storage::AppStateHandle state_ = testing::publish_session(backend_.url(), "tok");
};

TEST_F(RulesManager, SuccessfulSyncReplacesEveryRuleInPriorityOrder) {
    backend_.on("GET", "/api/app-rules",
                Answer{200, "[" + rule("low.exe", "UNPRODUCTIVE", 1) + "," +
                                rule("first.exe", "PRODUCTIVE", 9) + "," +
                                rule("second.exe", "NEUTRAL", 9) + "]"});
    EXPECT_EQ(run_task(get_app_rules()).size(), 35u);  // built-in rules before any sync
    const auto outcome = run_task(sync_app_rules());
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_TRUE(outcome->replaced);
    const auto rules = run_task(get_app_rules());
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].value, "first.exe");
    EXPECT_EQ(rules[1].value, "second.exe");
    EXPECT_EQ(rules[2].value, "low.exe");
    EXPECT_TRUE(APP_RULES_MANAGER().manager.last_sync.has_value());
    EXPECT_EQ(backend_.requests().at(0).target, "/api/app-rules");
}

TEST_F(RulesManager, RefusalOrBadBodyChangesNothing) {
    testing::LogCapture capture;
    backend_.on("GET", "/api/app-rules", Answer{401, "nope"});
    const auto refused = run_task(sync_app_rules());
    ASSERT_TRUE(refused.ok());
    EXPECT_FALSE(refused->replaced);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(capture.records(),
              std::vector<std::string>{"[WARN] Failed to sync app rules from server: 401 "
                                       "Unauthorized"});
    backend_.on("GET", "/api/app-rules",
                Answer{200, "[" + rule("a", "NEUTRAL", 1) + R"(,{"id":"x"}])"});
    EXPECT_FALSE(run_task(sync_app_rules()).ok());
    EXPECT_EQ(run_task(get_app_rules()).size(), 35u);
    EXPECT_FALSE(APP_RULES_MANAGER().manager.last_sync.has_value());
}

// Rules of some 150 bytes each: far more of them than 1 MB holds sync, and an answer past the
// rules' limit fails the sync with a text that says what was too large.
TEST_F(RulesManager, ALargeOrganisationsRulesSyncAndATooLargeAnswerSaysSo) {
    std::string body = "[";
    constexpr int kMany = 20'000;
    for (int i = 0; i < kMany; ++i) {
        if (i) body += ',';
        body += rule("app-" + std::to_string(i) + ".exe", "PRODUCTIVE", i % 10);
    }
    body += "]";
    ASSERT_GT(body.size(), 1u << 20);
    backend_.on("GET", "/api/app-rules", Answer{200, body});
    const auto synced = run_task(sync_app_rules());
    ASSERT_TRUE(synced.ok()) << synced.error().message();
    EXPECT_EQ(run_task(get_rule_statistics()).total_rules, std::uint64_t(kMany));

    const std::string over(answer_limits::kRules + 1, ' ');
    for (const Answer& answer :
         {Answer{200, over}, Answer{200, over, {{"Transfer-Encoding", "chunked"}}}}) {
        backend_.on("GET", "/api/app-rules", answer);
        const auto refused = run_task(sync_app_rules());
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message(),
                  "error reading response body: rules answer too large (" +
                      backend_.url().substr(7) + ")");
        EXPECT_EQ(run_task(get_rule_statistics()).total_rules, std::uint64_t(kMany));
    }
}

TEST_F(RulesManager, EmptyListEmptiesTheRulesAndTheStatistics) {
    backend_.on("GET", "/api/app-rules", Answer{200, "[]"});
    ASSERT_TRUE(run_task(sync_app_rules()).ok());
    EXPECT_TRUE(run_task(get_app_rules()).empty());
    EXPECT_EQ(utils::json::to_compact(to_json(run_task(get_rule_statistics()))),
              R"({"total_rules":0,"active_rules":0,"productive_rules":0,"neutral_rules":0,)"
              R"("unproductive_rules":0,"exact_matchers":0,"glob_matchers":0,)"
              R"("regex_matchers":0,"domain_matchers":0})");
}

TEST_F(RulesManager, StatisticsCountInactiveRulesAndOnlyExactMatcherTexts) {
    backend_.on("GET", "/api/app-rules",
                Answer{200, R"([["1","EXACT","a","PRODUCTIVE",1,false,"c","u"],)"
                            R"(["2","exact","b","UNPRODUCTIVE",1,true,"c","u"],)"
                            R"(["3","DOMAIN","c.com","NEUTRAL",1,true,"c","u"],)"
                            R"(["4","REGEX","d","PRODUCTIVE",1,true,"c","u"]])"});
    ASSERT_TRUE(run_task(sync_app_rules()).ok());
    const RuleStatistics s = run_task(get_rule_statistics());
    EXPECT_EQ(s, (RuleStatistics{4, 3, 2, 1, 1, 1, 0, 1, 1}));
}

TEST_F(RulesManager, BuiltInStatistics) {
    const RuleStatistics s = run_task(get_rule_statistics());
    EXPECT_EQ(s, (RuleStatistics{35, 35, 19, 1, 15, 22, 1, 0, 12}));
}

// The timer ticks at once and then hourly, and syncs only when the last success is at least an
// hour old. A sync ends a moment after its tick, so the next tick finds it too young: with
// every sync succeeding, every second tick syncs.
TEST_F(RulesManager, TimerSkipsTheTickAfterASuccess) {
    boost::asio::io_context io;
    testing::FakeClock clock(utils::clock::UtcTime{std::chrono::seconds{1741079702}});
    backend_.on("GET", "/api/app-rules", [&](const testing::RecordedRequest&) {
        clock.advance(1s);  // the sync's own duration
        return Answer{200, "[]"};
    });
    testing::LogCapture capture;
    // A sync holds the manager's lock until its answer is in, and the answer comes from the
    // backend's thread. A pass is over when the timer sleeps on the clock again with the lock
    // free; fake time stands still meanwhile, as it would for a sync that takes 1 s.
    const auto back_at_its_timer = [&] {
        return clock.sleeping() == 1 && APP_RULES_MANAGER().mutex.try_lock().owns_lock();
    };
    boost::asio::co_spawn(io, initialize_app_rules(), boost::asio::detached);
    ASSERT_TRUE(testing::pump_until(io, back_at_its_timer));
    ASSERT_EQ(backend_.requests().size(), 1u);  // the first sync; the first tick skipped
    // A second on which no tick falls wakes nothing, and the timer stays asleep.
    const auto settled = [&] {
        return back_at_its_timer() || testing::pump_until(io, back_at_its_timer);
    };
    for (int second = 0; second < 4 * 3600 + 10; ++second) {
        clock.advance(1s);
        ASSERT_TRUE(settled()) << second;
    }
    EXPECT_EQ(backend_.requests().size(), 3u);  // the first and the third hourly tick
    EXPECT_TRUE(capture.lines().empty());

    // A clock set back a day makes the last sync look young: no timer sync for a day.
    clock.jump_wall_clock(-24h);
    for (int second = 0; second < 2 * 3600; ++second) {
        clock.advance(1s);
        ASSERT_TRUE(settled()) << second;
    }
    EXPECT_EQ(backend_.requests().size(), 3u);
}

// An answer the reader refuses (a number beyond the range) fails that sync only: the start-up
// sync warns, and the timer logs each failed tick and goes on ticking.
TEST_F(RulesManager, UnreadableAnswerLeavesTheTimerTicking) {
    boost::asio::io_context io;
    testing::FakeClock clock(utils::clock::UtcTime{std::chrono::seconds{1741079702}});
    backend_.on("GET", "/api/app-rules", Answer{200, "[1e400]"});
    testing::LogCapture capture;
    // Each pass ends with the timer asleep on the clock again: nothing more can come until the
    // clock moves, so each count is final for its hour.
    const auto asleep_again = [&] {
        return testing::pump_until(io, [&] { return clock.sleeping() == 1; });
    };
    boost::asio::co_spawn(io, initialize_app_rules(), boost::asio::detached);
    ASSERT_TRUE(asleep_again());
    EXPECT_EQ(backend_.requests().size(), 2u);  // the start-up sync, then the first tick at once
    clock.advance(3600s);
    ASSERT_TRUE(asleep_again());
    EXPECT_EQ(backend_.requests().size(), 3u);
    clock.advance(3600s);
    ASSERT_TRUE(asleep_again());
    EXPECT_EQ(backend_.requests().size(), 4u);
    const std::string error =
        "error decoding app rules: invalid JSON at byte 6: number out of range";
    EXPECT_EQ(capture.records(),
              (std::vector<std::string>{
                  "[WARN] Failed to sync app rules from server, using defaults: " + error,
                  "[ERROR] Failed to auto-sync app rules: " + error,
                  "[ERROR] Failed to auto-sync app rules: " + error,
                  "[ERROR] Failed to auto-sync app rules: " + error}));
    EXPECT_EQ(run_task(get_app_rules()).size(), 35u);
}

TEST(RulesManagerSignedOut, StartUpSyncFailsAndTheTimerLogsItsError) {
    boost::asio::io_context io;
    testing::FakeClock clock(utils::clock::UtcTime{});
    testing::LogCapture capture;
    boost::asio::co_spawn(io, initialize_app_rules(), boost::asio::detached);
    // The timer asleep on the clock has made its first tick; the next is an hour away.
    ASSERT_TRUE(testing::pump_until(io, [&] { return clock.sleeping() == 1; }));
    EXPECT_EQ(capture.records(),
              (std::vector<std::string>{
                  "[WARN] Global app state not available, using default server URL",
                  "[WARN] Failed to sync app rules from server, using defaults: No device "
                  "token available",
                  "[WARN] Global app state not available, using default server URL",
                  "[ERROR] Failed to auto-sync app rules: No device token available"}));
}

}  // namespace
}  // namespace pelorin_agent::api::app_rules
