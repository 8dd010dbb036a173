#include "storage/consent.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/database.hpp"
#include "support/fake_clock.hpp"
#include "support/sql.hpp"
#include "support/temp_home.hpp"

namespace pelorin_agent::storage::consent {
namespace {

using namespace std::chrono;
using testing::FakeClock;
using testing::TempHome;
using utils::clock::UtcTime;
using Rows = std::vector<std::string>;

// 2025-03-04 09:15:02.125431 UTC
const UtcTime kStart = UtcTime{seconds{1741079702} + microseconds{125431}};

Rows query(const std::string& sql) {
    return testing::query_rows(sql);
}

class Consent : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(database::init()); }

    TempHome home_;
    FakeClock clock_{kStart};
};

TEST_F(Consent, NoRowGivesTheDefaultRecord) {
    auto record = get_consent();
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_FALSE(record->accepted);
    EXPECT_EQ(record->version, "1.0.0");
    EXPECT_FALSE(record->accepted_at);
}

TEST_F(Consent, LaterAcceptanceReplacesTheRow) {
    ASSERT_TRUE(save_consent("1.0.0"));
    EXPECT_EQ(query("SELECT id, accepted, version, accepted_at FROM consent"),
              Rows{"1|1|1.0.0|2025-03-04T09:15:02.125431+00:00"});
    auto first = get_consent().value();
    EXPECT_TRUE(first.accepted);
    EXPECT_EQ(first.version, "1.0.0");
    EXPECT_EQ(first.accepted_at, kStart);

    clock_.advance(1h + 875ms);
    const std::string odd = "2.0'); DELETE FROM consent; --";
    ASSERT_TRUE(save_consent(odd));
    EXPECT_EQ(query("SELECT id, accepted, version, accepted_at FROM consent"),
              Rows{"1|1|" + odd + "|2025-03-04T10:15:03.000431+00:00"});
    auto second = get_consent().value();
    EXPECT_EQ(second.version, odd);
    EXPECT_EQ(second.accepted_at, kStart + 1h + 875ms);
}

TEST_F(Consent, StoredValuesAreReadLeniently) {
    struct Case {
        const char* accepted;
        const char* accepted_at;
        bool expected_accepted;
        std::optional<UtcTime> expected_at;
    } cases[] = {
        {"2", "'2025-03-04T11:15:02+02:00'", true, UtcTime{seconds{1741079702}}},
        {"0", "'2025-03-04T09:15:02Z'", false, UtcTime{seconds{1741079702}}},
        {"1", "NULL", true, std::nullopt},
        {"1", "'not a time'", true, std::nullopt},
        {"1", "'2025-03-04 09:15:02'", true, std::nullopt},  // no offset
        {"1", "1741079702", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.accepted) + ", " + c.accepted_at);
        query(std::string("INSERT OR REPLACE INTO consent (id, accepted, version, accepted_at) "
                          "VALUES (1, ") +
              c.accepted + ", '0.9', " + c.accepted_at + ")");
        auto record = get_consent();
        ASSERT_TRUE(record) << record.error().message();
        EXPECT_EQ(record->accepted, c.expected_accepted);
        EXPECT_EQ(record->version, "0.9");
        EXPECT_EQ(record->accepted_at, c.expected_at);
    }
}

TEST_F(Consent, AcceptedThatIsNotAnIntegerIsAnError) {
    query("INSERT INTO consent (id, accepted, version) VALUES (1, 'yes', '1.0.0')");
    auto record = get_consent();
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().message(), "Invalid column type Text at index: 0, name: accepted");
}

}  // namespace
}  // namespace pelorin_agent::storage::consent
