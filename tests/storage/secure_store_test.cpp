#include "storage/secure_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"
#include "support/keychain.hpp"
#include "support/log_capture.hpp"

namespace pelorin_agent::storage::secure_store {
namespace {

namespace credential_store = platform::credential_store;
using pelorin_agent::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

SessionData sample(std::optional<std::string> employee_id = "emp-7") {
    return {"tok-123", "ann@example.com", "dev-9", "https://h.example/", std::move(employee_id)};
}

// ---- the record's JSON form -------------------------------------------------------------------

TEST(SessionDataJson, WritesCompactTextInFieldOrder) {
    EXPECT_EQ(to_json_text(sample()),
              R"({"device_token":"tok-123","email":"ann@example.com","device_id":"dev-9",)"
              R"("server_url":"https://h.example/","employee_id":"emp-7"})");
    EXPECT_EQ(to_json_text(sample(std::nullopt)),
              R"({"device_token":"tok-123","email":"ann@example.com","device_id":"dev-9",)"
              R"("server_url":"https://h.example/","employee_id":null})");
}

TEST(SessionDataJson, ReadsWhatItWrites) {
    SessionData odd{"t\"o\\k\n", "\xc3\xa9@example.com", "", "", std::nullopt};
    for (const SessionData& data : {sample(), sample(std::nullopt), odd}) {
        Result<SessionData> back = parse_session_data(to_json_text(data));
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(*back, data);
    }
}

TEST(SessionDataJson, AcceptsAnyKeyOrderUnknownKeysAndAbsentEmployeeId) {
    struct Case {
        const char* text;
        std::optional<std::string> employee_id;
    };
    const std::vector<Case> cases = {
        {R"({"server_url":"https://h.example/","device_id":"dev-9","email":"ann@example.com",)"
         R"("device_token":"tok-123","employee_id":"emp-7"})",
         "emp-7"},
        {R"({"device_token":"tok-123","email":"ann@example.com","device_id":"dev-9",)"
         R"("server_url":"https://h.example/"})",
         std::nullopt},
        {R"( {"device_token":"tok-123","email":"ann@example.com","device_id":"dev-9",)"
         R"("server_url":"https://h.example/","employee_id":null} )",
         std::nullopt},
        // Unknown keys of any shape, also repeated, and known names inside them, are skipped.
        {R"({"extra":{"email":1,"device_token":[null]},"device_token":"tok-123","extra":[1,{}],)"
         R"("email":"ann@example.com","n":-1.5e3,"device_id":"dev-9","b":true,)"
         R"("server_url":"https://h.example/","employee_id":"emp-7","z":null})",
         "emp-7"},
    };
    for (const Case& c : cases) {
        Result<SessionData> data = parse_session_data(c.text);
        ASSERT_TRUE(data.ok()) << c.text << ": " << data.error().message();
        EXPECT_EQ(*data, sample(c.employee_id)) << c.text;
    }
}

// Every rejected text holds the token, and no error text may repeat it.
TEST(SessionDataJson, RejectsMalformedRecordsWithoutQuotingThem) {
    struct Case {
        std::string text;
        std::string error;
        bool prefix = false;  // syntax errors: only the reader's fixed beginning is checked
    };
    const std::string rest = R"("email":"a@b.c","device_id":"d","server_url":"https://h")";
    const std::vector<Case> cases = {
        {"{}", "missing field `device_token`"},
        {R"({"device_token":"SECRET-TOKEN","email":"a@b.c","device_id":"d"})",
         "missing field `server_url`"},
        {R"({"device_token":"SECRET-TOKEN",)" + rest + R"(,"email":"x"})",
         "duplicate field `email`"},
        {R"({"device_token":"SECRET-TOKEN",)" + rest + R"(,"device_token":"SECRET-TOKEN"})",
         "duplicate field `device_token`"},
        {R"({"device_token":"SECRET-TOKEN","email":5})",
         "invalid type: expected a string for field `email`"},
        {R"({"device_token":null,"note":"SECRET-TOKEN"})",
         "invalid type: expected a string for field `device_token`"},
        {R"({"device_token":"SECRET-TOKEN","server_url":{"u":"x"}})",
         "invalid type: expected a string for field `server_url`"},
        {R"({"device_token":"SECRET-TOKEN",)" + rest + R"(,"employee_id":42})",
         "invalid type: expected a string or null for field `employee_id`"},
        {R"({"device_token":"SECRET-TOKEN",)" + rest + R"(,"employee_id":["e"]})",
         "invalid type: expected a string or null for field `employee_id`"},
        {R"(["SECRET-TOKEN"])", "invalid type: expected struct SessionData"},
        {R"("SECRET-TOKEN")", "invalid type: expected struct SessionData"},
        {"null", "invalid type: expected struct SessionData"},
        {R"({"device_token":"SECRET-TOKEN",)" + rest + "} SECRET-TOKEN", "invalid JSON", true},
        {R"({"device_token":"SECRET-TOKEN",)" + rest + "}{}", "invalid JSON", true},
        {R"({"device_token":"SECRET-TOKEN)", "invalid JSON", true},
        {"{\"device_token\":\"SECRET-TOKEN\x01\"}", "invalid JSON", true},
        {"{\"device_token\":\"SECRET-TOKEN\xff\"}", "invalid JSON", true},
        {R"({"device_token":"SECRET-TOKEN",,})", "invalid JSON", true},
        {"", "invalid JSON", true},
    };
    for (const Case& c : cases) {
        Result<SessionData> data = parse_session_data(c.text);
        ASSERT_FALSE(data.ok()) << c.text;
        const std::string& message = data.error().message();
        EXPECT_EQ(data.error().kind(), ErrorKind::Json) << c.text;
        if (c.prefix)
            EXPECT_THAT(message, StartsWith(c.error)) << c.text;
        else
            EXPECT_EQ(message, c.error) << c.text;
        EXPECT_THAT(message, Not(HasSubstr("SECRET"))) << c.text;
    }
}

// ---- the real credential store ----------------------------------------------------------------

struct Command {
    int status;
    std::string output;
};

Command run_command(const std::string& command) {
    Command result{-1, {}};
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), n);
    result.status = pclose(pipe);
    return result;
}

// What `secret-tool lookup` finds for an account of our service; none when it finds nothing.
std::optional<std::string> secret_tool_lookup(const std::string& account) {
    Command c = run_command("secret-tool lookup service com.pelorin.agent account " + account);
    if (c.status != 0) return std::nullopt;
    return c.output;
}

class SecureStore : public pelorin_agent::testing::KeychainTest {
  protected:
    void SetUp() override {
        KeychainTest::SetUp();
        if (IsSkipped()) return;
        // A session bus may start a keyring daemon on demand that has no default collection.
        Status probe = credential_store::set(kService, kDeviceTokenAccount, "probe");
        ASSERT_TRUE(probe.ok())
            << "no usable default keyring (run under scripts/lib/with-keyring): "
            << probe.error().message();
        clear_keychain();
    }
};

TEST_F(SecureStore, WritingTwiceKeepsOnlyTheSecondRecordReadableByOtherTools) {
    ASSERT_TRUE(store_session_data(sample()).ok());
    const SessionData second{"tok-2", "bo@example.com", "dev-2", "https://two", std::nullopt};
    Status stored = store_session_data(second);
    ASSERT_TRUE(stored.ok()) << stored.error().message();

    LogCapture log;
    Result<std::optional<SessionData>> got = get_session_data();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, second);
    EXPECT_THAT(log.records(), IsEmpty());

    EXPECT_EQ(secret_tool_lookup(kSessionDataAccount), to_json_text(second));
    Command search =
        run_command("secret-tool search --all service com.pelorin.agent account session_data");
    ASSERT_EQ(search.status, 0);
    EXPECT_THAT(search.output, HasSubstr("label = Pelorin Agent: session_data"));
    size_t items = 0;
    for (size_t at = 0; (at = search.output.find("\nlabel = ", at)) != std::string::npos; ++at)
        ++items;
    EXPECT_EQ(items, 1u) << search.output;
}

TEST_F(SecureStore, MissingEntriesAreAbsentAndDeleteSilently) {
    LogCapture log;
    Result<std::optional<SessionData>> got = get_session_data();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_FALSE(got->has_value());
    EXPECT_TRUE(delete_session_data().ok());
    EXPECT_TRUE(delete_device_token().ok());
    EXPECT_THAT(log.records(), IsEmpty());
}

TEST_F(SecureStore, UnreadableRecordIsAnErrorLoggedAndLeftInPlace) {
    struct Case {
        std::string stored;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"{}", "missing field `device_token`"},
        {R"({"device_token":"SECRET-TOKEN","email":1})",
         "invalid type: expected a string for field `email`"},
        // A sound record, one byte over the bound.
        {R"({"device_token":"SECRET-TOKEN","email":")" + std::string(kMaxRecordBytes - 110, 'a') +
             R"(","device_id":"d","server_url":"https://h.example/","employee_id":null})",
         "session record longer than 262144 bytes"},
    };
    ASSERT_EQ(cases.back().stored.size(), kMaxRecordBytes + 1);
    for (const Case& c : cases) {
        ASSERT_TRUE(credential_store::set(kService, kSessionDataAccount, c.stored).ok());
        LogCapture log;
        Result<std::optional<SessionData>> got = get_session_data();
        ASSERT_FALSE(got.ok()) << c.stored;
        EXPECT_EQ(got.error().message(), c.error);
        EXPECT_THAT(log.records(), ElementsAre("[ERROR] Failed to parse session data: " + c.error));
        EXPECT_FALSE(log.contains("SECRET"));
        EXPECT_EQ(secret_tool_lookup(kSessionDataAccount), c.stored);
    }
}

TEST_F(SecureStore, RecordWrittenByAnotherToolWithoutEmployeeIdReadsAbsent) {
    const std::string text = R"({"device_token":"tok-123","email":"ann@example.com",)"
                             R"("device_id":"dev-9","server_url":"https://h.example/"})";
    Command stored = run_command("printf '%s' '" + text +
                                 "' | secret-tool store --label=x service com.pelorin.agent "
                                 "account session_data");
    ASSERT_EQ(stored.status, 0);
    Result<std::optional<SessionData>> got = get_session_data();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, sample(std::nullopt));
}

TEST_F(SecureStore, DeviceTokenIsStoredPlainAndDeletedOnItsOwn) {
    ASSERT_TRUE(store_session_data(sample()).ok());
    ASSERT_TRUE(store_device_token("tok-plain").ok());
    ASSERT_TRUE(store_device_token("tok-plain-2").ok());
    EXPECT_EQ(secret_tool_lookup(kDeviceTokenAccount), "tok-plain-2");

    LogCapture log;
    EXPECT_TRUE(delete_device_token().ok());
    EXPECT_EQ(secret_tool_lookup(kDeviceTokenAccount), std::nullopt);
    EXPECT_TRUE(secret_tool_lookup(kSessionDataAccount).has_value());

    EXPECT_TRUE(delete_session_data().ok());
    EXPECT_EQ(secret_tool_lookup(kSessionDataAccount), std::nullopt);
    Result<std::optional<SessionData>> got = get_session_data();
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->has_value());
    EXPECT_THAT(log.records(), IsEmpty());
}

// The number of items that `secret-tool search --all` lists for these attributes.
size_t items_found(const std::string& attributes) {
    Command search = run_command("secret-tool search --all " + attributes);
    size_t items = 0;
    for (size_t at = 0; (at = search.output.find("\nlabel = ", at)) != std::string::npos; ++at)
        ++items;
    return items;
}

TEST_F(SecureStore, StoringReplacesEveryItemOfTheSameServiceAndAccount) {
    // Items of other tools carry no schema name; one even has an attribute more.
    for (const char* extra : {"", " note other-tool"}) {
        Command stored = run_command(
            "printf old | secret-tool store --label=x service com.pelorin.agent account "
            "session_data" +
            std::string(extra));
        ASSERT_EQ(stored.status, 0);
    }
    ASSERT_EQ(run_command("printf keep | secret-tool store --label=y service com.pelorin.agent "
                          "account other")
                  .status,
              0);
    ASSERT_EQ(items_found("service com.pelorin.agent account session_data"), 2u);

    for (const char* value : {"new", "newer"}) {
        Status set = credential_store::set(kService, kSessionDataAccount, value);
        ASSERT_TRUE(set.ok()) << set.error().message();
        Result<std::optional<std::string>> got =
            credential_store::get(kService, kSessionDataAccount);
        ASSERT_TRUE(got.ok()) << got.error().message();
        EXPECT_EQ(*got, value);
        EXPECT_EQ(secret_tool_lookup(kSessionDataAccount), value);
        EXPECT_EQ(items_found("service com.pelorin.agent account session_data"), 1u);
    }
    EXPECT_EQ(secret_tool_lookup("other"), "keep");
    Result<bool> removed = credential_store::remove(kService, "other");
    ASSERT_TRUE(removed.ok());
    EXPECT_TRUE(*removed);
}

TEST_F(SecureStore, CredentialStoreTellsRemovedFromNothingToRemove) {
    ASSERT_TRUE(credential_store::set(kService, kDeviceTokenAccount, "x").ok());
    Result<bool> first = credential_store::remove(kService, kDeviceTokenAccount);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(*first);
    Result<bool> second = credential_store::remove(kService, kDeviceTokenAccount);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(*second);

    Status with_nul = credential_store::set(kService, kDeviceTokenAccount, std::string("a\0b", 3));
    EXPECT_FALSE(with_nul.ok());
    EXPECT_EQ(secret_tool_lookup(kDeviceTokenAccount), std::nullopt);
}

// Without a Secret Service every call fails (never a silent fallback); reading and deleting log.
// In a fresh process: the bus connection of this one is cached.
TEST(SecureStoreDeathTest, NoSecretServiceIsAnErrorNotAHang) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pelorin-test-bus", 1);
            LogCapture log;
            Status stored = store_session_data(sample());
            Result<std::optional<SessionData>> got = get_session_data();
            Status deleted = delete_session_data();
            Status deleted_token = delete_device_token();
            const bool all_failed = !stored.ok() && !got.ok() && !deleted.ok() &&
                                    !deleted_token.ok() &&
                                    got.error().kind() == ErrorKind::Credential;
            const auto records = log.records();
            const bool logged =
                records.size() == 3 &&
                records[0].starts_with("[ERROR] Failed to retrieve session data: ") &&
                records[1].starts_with("[ERROR] Failed to delete session data: ") &&
                records[2].starts_with("[ERROR] Failed to delete device token: ");
            for (const auto& r : records) std::fprintf(stderr, "%s\n", r.c_str());
            std::exit(all_failed && logged ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Failed to retrieve session data");
}

}  // namespace
}  // namespace pelorin_agent::storage::secure_store
