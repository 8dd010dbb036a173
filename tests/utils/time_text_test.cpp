#include "utils/time_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "storage/consent.hpp"
#include "storage/database.hpp"
#include "storage/offline_queue.hpp"
#include "support/log_capture.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"

namespace pelorin_agent::utils::time_text {
namespace {

using namespace std::chrono;

UtcTime at(int64_t seconds, int64_t nanos) {
    return UtcTime{std::chrono::seconds{seconds} + nanoseconds{nanos}};
}

constexpr int64_t k20250304_091502 = 1741079702;  // 2025-03-04 09:15:02 UTC

TEST(TimeText, FourFormsWithTheFewestFractionDigits) {
    struct Case {
        int64_t nanos;
        const char *db, *rfc, *z, *millis;
    } cases[] = {
        {0, "2025-03-04 09:15:02+00:00", "2025-03-04T09:15:02+00:00", "2025-03-04T09:15:02Z",
         "2025-03-04T09:15:02.000Z"},
        {125'000'000, "2025-03-04 09:15:02.125+00:00", "2025-03-04T09:15:02.125+00:00",
         "2025-03-04T09:15:02.125Z", "2025-03-04T09:15:02.125Z"},
        {125'431'000, "2025-03-04 09:15:02.125431+00:00", "2025-03-04T09:15:02.125431+00:00",
         "2025-03-04T09:15:02.125431Z", "2025-03-04T09:15:02.125Z"},
        {125'431'007, "2025-03-04 09:15:02.125431007+00:00", "2025-03-04T09:15:02.125431007+00:00",
         "2025-03-04T09:15:02.125431007Z", "2025-03-04T09:15:02.125Z"},
        {999'999'999, "2025-03-04 09:15:02.999999999+00:00", "2025-03-04T09:15:02.999999999+00:00",
         "2025-03-04T09:15:02.999999999Z", "2025-03-04T09:15:02.999Z"},
        {5'000'000, "2025-03-04 09:15:02.005+00:00", "2025-03-04T09:15:02.005+00:00",
         "2025-03-04T09:15:02.005Z", "2025-03-04T09:15:02.005Z"},
    };
    for (const auto& c : cases) {
        const UtcTime t = at(k20250304_091502, c.nanos);
        EXPECT_EQ(format_db(t), c.db);
        EXPECT_EQ(format_rfc3339(t), c.rfc);
        EXPECT_EQ(format_rfc3339_z(t), c.z);
        EXPECT_EQ(format_millis_z(t), c.millis);
    }
}

TEST(TimeText, ReadsStoredTimesBack) {
    const UtcTime base = at(k20250304_091502, 0);
    struct Case {
        const char* text;
        std::optional<UtcTime> want;
    } cases[] = {
        {"2025-03-04 09:15:02+00:00", base},
        {"2025-03-04T09:15:02+00:00", base},
        {"2025-03-04 09:15:02.125431+00:00", base + microseconds{125431}},
        {"2025-03-04 11:15:02+02:00", base},
        {"2025-03-04 04:45:02-04:30", base},
        {"2025-03-04 09:15:02Z", base},
        {"2025-03-04 09:15:02", base},  // CURRENT_TIMESTAMP
        {"2025-03-04T09:15:02.5", base + milliseconds{500}},
        {"2025-03-04 09:15", std::nullopt},
        {"2025-02-30 09:15:02+00:00", std::nullopt},
        {"2025-03-04 24:00:00+00:00", std::nullopt},
        {"2025-03-04 09:15:02+00:00 ", std::nullopt},
        {"2025-03-04  09:15:02", std::nullopt},
        {"2025-03-04 09:15:02.", std::nullopt},
        {"not a time", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_db(c.text), c.want) << c.text;
}

TEST(TimeText, Rfc3339NeedsAnOffset) {
    const UtcTime base = at(k20250304_091502, 0);
    EXPECT_EQ(parse_rfc3339("2025-03-04T09:15:02Z"), base);
    EXPECT_EQ(parse_rfc3339("2025-03-04T10:15:02.125+01:00"), base + milliseconds{125});
    EXPECT_EQ(parse_rfc3339("2025-03-04 09:15:02+00:00"), base);
    EXPECT_EQ(parse_rfc3339("2025-03-04T09:15:02"), std::nullopt);
    EXPECT_EQ(parse_rfc3339("2025-03-04T09:15:02+0100"), std::nullopt);
    EXPECT_EQ(parse_rfc3339("garbage"), std::nullopt);
}

TEST(TimeText, StoredTextsOfOneSecondSortInTimeOrder) {
    const std::string none = format_db(at(k20250304_091502, 0));
    const std::string three = format_db(at(k20250304_091502, 125'000'000));
    const std::string six = format_db(at(k20250304_091502, 125'431'000));
    EXPECT_LT(none, three);
    EXPECT_LT(three, six);
}

// The clock counts nanoseconds in 64 bits: from 1677-09-21T00:12:43.145224192 to
// 2262-04-11T23:47:16.854775807. A stored or received time outside is no time.
const UtcTime kLatest = UtcTime::max();
const UtcTime kEarliest = UtcTime::min();

struct EdgeTime {
    const char* text;
    std::optional<UtcTime> want;
};
const std::vector<EdgeTime> kEdgeTimes = {
    {"2262-04-11T23:47:16.854775807Z", kLatest},
    {"2262-04-11T23:47:16.854775807999Z", kLatest},
    {"2262-04-12T00:47:16.854775807+01:00", kLatest},
    {"2262-04-11T22:47:16.854775807-01:00", kLatest},
    {"2262-04-11T23:47:16.854775808Z", std::nullopt},
    {"2262-04-11T23:47:17Z", std::nullopt},
    {"2262-04-11T22:47:16.854775808-01:00", std::nullopt},
    {"2262-04-11T23:47:60Z", std::nullopt},
    {"1677-09-21T00:12:43.145224192Z", kEarliest},
    {"1677-09-20T23:12:43.145224192-01:00", kEarliest},
    {"1677-09-21T00:12:43.145224191Z", std::nullopt},
    {"1677-09-21T01:12:43.145224192+01:00", kEarliest},
    {"1677-09-21T01:12:43.145224191+01:00", std::nullopt},
    {"2521-03-04T09:15:02Z", std::nullopt},
    {"1600-01-01T00:00:00Z", std::nullopt},
    {"9999-12-31T23:59:60.999999999Z", std::nullopt},
    {"0000-01-01T00:00:00Z", std::nullopt},
    {"1970-01-01T00:00:00Z", UtcTime{}},
};

TEST(TimeText, TimesOutsideTheClockAreNoTimeAndTheEdgesAreWritten) {
    for (const auto& c : kEdgeTimes) {
        EXPECT_EQ(parse_db(c.text), c.want) << c.text;
        EXPECT_EQ(parse_rfc3339(c.text), c.want) << c.text;
    }
    EXPECT_EQ(format_db(kLatest), "2262-04-11 23:47:16.854775807+00:00");
    EXPECT_EQ(format_rfc3339_z(kEarliest), "1677-09-21T00:12:43.145224192Z");
    EXPECT_EQ(format_millis_z(kEarliest), "1677-09-21T00:12:43.145Z");
    EXPECT_EQ(format_rfc3339(kEarliest + std::chrono::hours{1}),
              "1677-09-21T01:12:43.145224192+00:00");
    EXPECT_EQ(format_db(at(-1, 999'999'999)), "1969-12-31 23:59:59.999999999+00:00");
}

// The same times stored in a queued row and as the consent time.
TEST(TimeText, StoredTimesOutsideTheClockAreUnreadableRows) {
    testing::TempHome home;
    ASSERT_TRUE(storage::database::init());
    for (const auto& c : kEdgeTimes) {
        SCOPED_TRACE(c.text);
        testing::query_rows("DELETE FROM heartbeat_queue");
        ASSERT_TRUE(storage::offline_queue::queue_heartbeat({{"n", 1}}));
        testing::query_rows(std::string("UPDATE heartbeat_queue SET timestamp = '") + c.text + "'");
        testing::LogCapture logs;
        auto rows = storage::offline_queue::get_pending_heartbeats();
        ASSERT_TRUE(rows.ok()) << rows.error().message();
        if (c.want) {
            ASSERT_EQ(rows->size(), 1u);
            EXPECT_EQ(rows->front().timestamp, *c.want);
        } else {
            EXPECT_TRUE(rows->empty());
            ASSERT_EQ(logs.records().size(), 1u);
            EXPECT_NE(logs.records()[0].find("not a date and time"), std::string::npos);
        }

        testing::query_rows(std::string("INSERT OR REPLACE INTO consent (id, accepted, version, "
                                        "accepted_at) VALUES (1, 1, '1.0.0', '") +
                            c.text + "')");
        auto consent = storage::consent::get_consent();
        ASSERT_TRUE(consent.ok());
        EXPECT_EQ(consent->accepted_at, c.want);
    }
}

}  // namespace
}  // namespace pelorin_agent::utils::time_text
