#include "utils/time_text.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pelorin_agent::utils::time_text
