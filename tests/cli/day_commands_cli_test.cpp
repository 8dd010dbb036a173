// The administration, consent, permission and clock commands through the headless runner, on
// the real database of a fresh home.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/cli_runner.hpp"
#include "support/fake_desktop.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"

namespace pelorin_agent {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::query_rows;
using testing::Runner;

TEST(CommandRunnerDay, AdministrationConsentAndPermissionCommands) {
    testing::TempHome home;
    testing::FakeDesktop desktop;
    desktop.add_tool("ffmpeg",
                     "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done > \"$d/ffmpeg.args\"\n");
    Runner runner;
    ASSERT_TRUE(runner.started());

    const auto ask = [&](const std::string& request) {
        runner.send(request);
        return runner.next_answer();
    };
    EXPECT_EQ(ask(R"({"id":1,"cmd":"get_app_info","args":{"ignored":1}})"),
              R"({"id":1,"ok":true,"value":{"arch":"aarch64","name":"Pelorin Agent",)"
              R"("platform":"macos","version":"1.0.0"}})");
    EXPECT_EQ(ask(R"({"cmd":"send_diagnostics"})"), R"({"ok":true,"value":null})");

    // Consent: absent, accepted, and a hostile version kept as given.
    EXPECT_EQ(ask(R"({"cmd":"get_consent_status"})"),
              R"({"ok":true,"value":{"accepted":false,"accepted_at":null,"version":"1.0.0"}})");
    EXPECT_EQ(ask(R"({"cmd":"accept_consent","args":{"version":"1.0.0"}})"),
              R"({"ok":true,"value":null})");
    EXPECT_THAT(
        ask(R"({"cmd":"get_consent_status"})"),
        MatchesRegex(
            R"re(\{"ok":true,"value":\{"accepted":true,"accepted_at":"[0-9]{4}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9](\.[0-9]{3}|\.[0-9]{6}|\.[0-9]{9})?\+00:00","version":"1\.0\.0"\}\})re"));
    EXPECT_EQ(ask(R"({"cmd":"accept_consent","args":{"version":"1'); DROP TABLE consent; --\n"}})"),
              R"({"ok":true,"value":null})");
    EXPECT_THAT(ask(R"({"cmd":"get_consent_status"})"),
                EndsWith(R"("version":"1'); DROP TABLE consent; --\n"}})"));
    EXPECT_EQ(ask(R"({"cmd":"accept_consent","args":{"version":1}})"),
              R"({"ok":false,"error":"invalid args `version` for command `accept_consent`: )"
              R"(invalid type: number, expected a string"})");

    // Permissions: granted here; the request still starts the device listing.
    EXPECT_EQ(ask(R"({"cmd":"get_permissions_status"})"),
              R"({"ok":true,"value":{"screen_recording":true,"accessibility":true}})");
    EXPECT_EQ(ask(R"({"cmd":"request_permissions"})"), R"({"ok":true,"value":null})");
    EXPECT_EQ(desktop.read("ffmpeg.args"),
              "<-f>\n<avfoundation>\n<-list_devices>\n<true>\n<-i>\n<>\n");

    // Signed out: clock-in opens nothing, clock-out does its local steps only.
    EXPECT_EQ(ask(R"({"cmd":"clock_in"})"),
              R"({"ok":false,"error":"Not authenticated. Please login first."})");
    EXPECT_THAT(query_rows("SELECT id FROM work_sessions"), IsEmpty());
    EXPECT_EQ(ask(R"({"cmd":"clock_out"})"),
              R"({"ok":false,"error":"Not authenticated. Please login first."})");

    EXPECT_THAT(query_rows("SELECT id, is_active FROM work_sessions"), IsEmpty());

    // Clearing empties the tables and keeps the consent.
    query_rows("INSERT INTO work_sessions (started_at) VALUES ('2025-03-04 09:00:00+00:00')");
    query_rows(
        "INSERT INTO event_queue (event_type, event_data, timestamp) "
        "VALUES ('app_focus', '{}', '2025-03-04 09:00:00+00:00')");
    EXPECT_EQ(ask(R"({"cmd":"clear_local_database"})"), R"({"ok":true,"value":null})");
    EXPECT_THAT(query_rows("SELECT COUNT(*) FROM work_sessions"), ElementsAre("0"));
    EXPECT_THAT(query_rows("SELECT COUNT(*) FROM event_queue"), ElementsAre("0"));
    EXPECT_THAT(query_rows("SELECT name FROM sqlite_sequence"), IsEmpty());
    EXPECT_THAT(query_rows("SELECT accepted FROM consent"), ElementsAre("1"));

    runner.close_stdin();
    EXPECT_EQ(runner.wait_for_exit(), 0);
    const auto& logs = runner.log_lines();
    EXPECT_THAT(logs, Contains(EndsWith("] [INFO] Clock out: Ending local session")));
    EXPECT_THAT(logs, Contains(EndsWith("] [INFO] Clock out: Background services stopped")));
    EXPECT_THAT(logs, Contains(EndsWith("] [INFO] Clearing local database...")));
    EXPECT_THAT(logs, Contains(EndsWith("] [INFO] Local database cleared successfully - all "
                                        "tables and sequences reset")));
    for (const auto& line : logs)
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("Clock in")));
}

}  // namespace
}  // namespace pelorin_agent
