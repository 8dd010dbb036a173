#include "utils/error.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace pelorin_agent {
namespace {

TEST(Error, FailedToWrapsTheCauseAndKeepsItsKind) {
    const Error busy = Error::database("database is locked", 5);
    const Error wrapped = Error::failed("queue event", busy);
    EXPECT_EQ(wrapped.message(), "Failed to queue event: database is locked");
    EXPECT_EQ(wrapped.kind(), ErrorKind::Database);
    EXPECT_EQ(wrapped.sqlite_code(), 5);

    const Error timeout = Error::http("operation timed out", HttpErrorKind::Timeout);
    EXPECT_EQ(Error::failed("send heartbeat", timeout).http_kind(), HttpErrorKind::Timeout);
    EXPECT_EQ(Error::failed("parse", "bad").message(), "Failed to parse: bad");
    EXPECT_EQ(Error::failed("parse", "bad").kind(), ErrorKind::Message);
    EXPECT_EQ(Error::json("x").kind(), ErrorKind::Json);
    EXPECT_EQ(Error::credential("x").kind(), ErrorKind::Credential);
}

TEST(Error, ResultHoldsValueOrError) {
    Result<std::unique_ptr<int>> good = std::make_unique<int>(7);
    ASSERT_TRUE(good.ok());
    std::unique_ptr<int> taken = std::move(good).value();
    EXPECT_EQ(*taken, 7);

    Result<int> bad = Error("nope");
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "nope");

    Status fine;
    EXPECT_TRUE(fine);
    Status failed = Error("x");
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "x");
}

}  // namespace
}  // namespace pelorin_agent
