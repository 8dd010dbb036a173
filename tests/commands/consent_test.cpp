#include "commands/consent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "command_harness.hpp"
#include "support/sql.hpp"

namespace pelorin_agent::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::query_rows;
using ::testing::StartsWith;

class ConsentCommands : public testing::CommandHarness {
  protected:
    std::string accept(const Json& version) {
        return run("accept_consent", {{"version", version}});
    }
    std::string status() { return run("get_consent_status"); }
};

TEST_F(ConsentCommands, AFreshInstallMakesTheDatabaseAndAnswersNotAccepted) {
    EXPECT_FALSE(std::filesystem::exists(home_.db_path()));
    EXPECT_EQ(status(), R"({"accepted":false,"accepted_at":null,"version":"1.0.0"})");
    EXPECT_THAT(query_rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
                           "('consent', 'event_queue', 'heartbeat_queue', 'app_usage_sessions', "
                           "'work_sessions') ORDER BY name"),
                ElementsAre("app_usage_sessions", "consent", "event_queue", "heartbeat_queue",
                            "work_sessions"));
    EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(ConsentCommands, AcceptingStoresTheVersionAndTheTimeAndAgainMovesBoth) {
    // The acceptance command alone also makes the database.
    EXPECT_EQ(accept("1.0.0"), "null");
    EXPECT_EQ(status(), R"({"accepted":true,"accepted_at":"2025-03-04T09:15:02.125431+00:00",)"
                        R"("version":"1.0.0"})");
    clock_.set_utc(testing::kCommandStart + std::chrono::hours(26) -
                   std::chrono::microseconds(431));
    EXPECT_EQ(accept("2.0"), "null");
    EXPECT_EQ(status(),
              R"({"accepted":true,"accepted_at":"2025-03-05T11:15:02.125+00:00","version":"2.0"})");
    EXPECT_THAT(query_rows("SELECT id, accepted, version, accepted_at FROM consent"),
                ElementsAre("1|1|2.0|2025-03-05T11:15:02.125+00:00"));
    EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(ConsentCommands, VersionTextsAreStoredAndReturnedExactlyAsGiven) {
    const std::string cases[] = {
        "",
        "1.0.0'); DROP TABLE consent; --",
        "\" OR 1=1 --",
        std::string("1.0\0tail", 8),
        "line\nbreak\r\t\x1b[31m",
        "%s%n{}{0}",
        "\xe5\x90\x8c\xe6\x84\x8f \xf0\x9f\x91\x8d",
        std::string(100000, 'v'),
    };
    for (const std::string& version : cases) {
        SCOPED_TRACE(version.substr(0, 40));
        ASSERT_EQ(accept(version), "null");
        call("get_consent_status");
        auto answer = finish();
        ASSERT_TRUE(answer.ok()) << answer.error().message();
        EXPECT_EQ(answer->at("version").get<std::string>(), version);
        EXPECT_EQ(answer->at("accepted"), true);
    }
    EXPECT_THAT(query_rows("SELECT COUNT(*) FROM consent"), ElementsAre("1"));
    EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(ConsentCommands, AVersionThatIsNotATextIsRefusedBeforeAnythingIsStored) {
    EXPECT_EQ(accept(1),
              "error: invalid args `version` for command `accept_consent`: "
              "invalid type: number, expected a string");
    EXPECT_EQ(run("accept_consent"),
              "error: invalid args `version` for command `accept_consent`: missing required key");
    // The command did not run, so not even the database was made.
    EXPECT_FALSE(std::filesystem::exists(home_.db_path()));
    EXPECT_EQ(status(), R"({"accepted":false,"accepted_at":null,"version":"1.0.0"})");
}

TEST_F(ConsentCommands, StoredTimesComeBackInUtcOrAsNull) {
    const struct {
        const char* stored;  // SQL value of accepted_at
        const char* answered;
    } cases[] = {
        {"'2025-03-04T11:15:02.5+02:00'", R"("2025-03-04T09:15:02.500+00:00")"},
        {"'2025-03-04T09:15:02Z'", R"("2025-03-04T09:15:02+00:00")"},
        {"'yesterday'", "null"},
        {"''", "null"},
        {"NULL", "null"},
        {"42", "null"},
    };
    ASSERT_EQ(accept("1.0.0"), "null");
    for (const auto& c : cases) {
        query_rows(std::string("UPDATE consent SET accepted_at = ") + c.stored);
        EXPECT_EQ(status(), std::string(R"({"accepted":true,"accepted_at":)") + c.answered +
                                R"(,"version":"1.0.0"})")
            << c.stored;
    }
    query_rows("UPDATE consent SET accepted = 7");
    EXPECT_THAT(status(), StartsWith(R"({"accepted":true,)"));
    query_rows("UPDATE consent SET accepted = 0");
    EXPECT_THAT(status(), StartsWith(R"({"accepted":false,)"));
}

TEST_F(ConsentCommands, FailuresAreAnsweredWithTheirPrefixAndLoggedWithTheSameText) {
    ASSERT_EQ(accept("1.0.0"), "null");
    // A row that cannot be read as a consent record.
    query_rows("UPDATE consent SET accepted = 'yes'");
    const std::string unreadable =
        "Failed to get consent status: Invalid column type Text at index: 0, name: accepted";
    EXPECT_EQ(status(), "error: " + unreadable);

    // A database that refuses the write.
    query_rows(
        "CREATE TRIGGER refuse BEFORE INSERT ON consent BEGIN SELECT RAISE(ABORT, 'refused'); "
        "END");
    const std::string refused = "Failed to accept consent: refused";
    EXPECT_EQ(accept("3.0"), "error: " + refused);
    EXPECT_THAT(query_rows("SELECT version FROM consent"), ElementsAre("1.0.0"));

    EXPECT_THAT(log_.records(), ElementsAre("[ERROR] " + unreadable, "[ERROR] " + refused));
}

TEST_F(ConsentCommands, ADatabaseThatCannotBeMadeFailsBothCommands) {
    // The database's directory is taken by a file.
    std::filesystem::create_directories(home_.db_path().parent_path().parent_path());
    std::ofstream(home_.db_path().parent_path()) << "not a directory";
    const std::string accepted = accept("1.0.0");
    const std::string status_answer = status();
    for (const std::string& answer : {accepted, status_answer})
        EXPECT_THAT(answer, StartsWith("error: Failed to initialize database: ")) << answer;
    const auto records = log_.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], "[ERROR] " + accepted.substr(7));
    EXPECT_EQ(records[1], "[ERROR] " + status_answer.substr(7));
}

}  // namespace
}  // namespace pelorin_agent::commands
