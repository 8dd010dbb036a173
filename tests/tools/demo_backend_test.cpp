#include "support/demo_backend.hpp"

#include <gtest/gtest.h>

#include "support/demo_client.hpp"

namespace pelorin_agent::testing {
namespace {

using api::http::Method;
using utils::json::Json;

using Reply = DemoReply;

Reply call(Method method, std::string url, std::string token = "", std::string body = "") {
    return demo_call(method, std::move(url), std::move(token), std::move(body));
}

TEST(DemoBackend, SignsInRegistersAndAcceptsOnlyTheTokensItIssued) {
    DemoBackend demo({.screenshot_every = 2});
    const std::string url = demo.url();

    EXPECT_EQ(
        call(Method::Post, url + "/api/auth/employee-login", "", R"({"email":"","password":"x"})")
            .status,
        401);
    const Reply login = call(Method::Post, url + "/api/auth/employee-login", "",
                             R"({"email":"ada@example.com","password":"any"})");
    ASSERT_EQ(login.status, 200);
    const std::string employee = login.body["employee"]["id"];
    const Reply again = call(Method::Post, url + "/api/auth/employee-login", "",
                             R"({"email":"ada@example.com","password":"other"})");
    EXPECT_EQ(again.body["employee"]["id"], employee);

    const Reply device = call(Method::Post, url + "/api/devices/employee-register", "",
                              Json{{"employeeId", employee}, {"deviceName", "d"}}.dump());
    ASSERT_EQ(device.status, 200);
    const std::string token = device.body["device"]["token"];
    EXPECT_EQ(token.size(), 48u);
    const Reply second = call(Method::Post, url + "/api/devices/employee-register", "",
                              Json{{"employeeId", employee}}.dump());
    EXPECT_NE(second.body["device"]["token"], token);
    EXPECT_EQ(
        call(Method::Post, url + "/api/devices/employee-register", "", R"({"employeeId":"nobody"})")
            .status,
        404);

    EXPECT_EQ(call(Method::Get, url + "/api/auth/simple-session", token).status, 200);
    for (const char* path : {"/api/auth/simple-session", "/api/ingest/jobs", "/api/app-rules"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(call(Method::Get, url + path, "not-issued").status, 401);
        EXPECT_EQ(call(Method::Get, url + path).status, 401);
    }
    EXPECT_EQ(demo.counts().refused, 6u);
    // Every request counts, refused ones too, but not the questions for the counts.
    EXPECT_EQ(call(Method::Get, url + "/api/demo/counts").body["requests"], 13);
    EXPECT_EQ(demo.counts().requests, 13u);
}

TEST(DemoBackend, ClockEventsMakeTheWorkSessionsAndJobsUploadToItself) {
    DemoBackend demo({.screenshot_every = 2});
    const std::string url = demo.url();
    const Reply login = call(Method::Post, url + "/api/auth/employee-login", "",
                             R"({"email":"ada@example.com","password":"any"})");
    const Reply device = call(Method::Post, url + "/api/devices/employee-register", "",
                              Json{{"employeeId", login.body["employee"]["id"]}}.dump());
    const std::string token = device.body["device"]["token"];

    auto event = [&](std::string type, std::string at) {
        Json envelope = {
            {"events", {{{"type", type}, {"timestamp", at}, {"data", Json::object()}}}}};
        return call(Method::Post, url + "/api/ingest/events", token, envelope.dump()).status;
    };
    EXPECT_EQ(event("clock_in", "2026-12-14T08:00:00.000Z"), 200);
    EXPECT_EQ(event("clock_out", "2026-12-14T12:30:00.000Z"), 200);
    EXPECT_EQ(event("clock_in", "2026-12-15T09:00:00.000Z"), 200);
    EXPECT_EQ(event("app_focus", "2026-12-15T09:00:01.000Z"), 200);

    const Reply day = demo_day_sessions(url, token, "2026-12-15");
    ASSERT_EQ(day.body["sessions"].size(), 1u);
    EXPECT_EQ(day.body["sessions"][0]["clockIn"], "2026-12-15T09:00:00.000Z");
    EXPECT_TRUE(day.body["sessions"][0]["clockOut"].is_null());

    const Reply recent = call(Method::Get, url + "/api/employees/sessions/recent", token);
    ASSERT_EQ(recent.body["sessions"].size(), 2u);
    EXPECT_EQ(recent.body["sessions"][1]["date"], "2026-12-14");
    EXPECT_EQ(recent.body["sessions"][1]["duration"], 4 * 3600 + 1800);
    EXPECT_TRUE(recent.body["sessions"][0]["ended_at"].is_null());

    EXPECT_EQ(call(Method::Get, url + "/api/ingest/jobs", token).body["jobs"].size(), 0u);
    const Reply jobs = call(Method::Get, url + "/api/ingest/jobs?since=c1", token);
    ASSERT_EQ(jobs.body["jobs"].size(), 1u);
    EXPECT_EQ(jobs.body["jobs"][0]["type"], "screenshot");
    const Reply upload = call(Method::Post, url + "/api/uploads/request", token,
                              R"({"contentType":"image/jpeg","purpose":"screenshot"})");
    const std::string target = upload.body["presignedUrl"];
    EXPECT_TRUE(target.starts_with(url + "/")) << target;
    EXPECT_EQ(call(Method::Put, target, "", "jpeg bytes").status, 200);

    const DemoCounts counts = demo.counts();
    EXPECT_EQ(counts.events, 4u);
    EXPECT_EQ(counts.events_by_type.at("clock_in"), 2u);
    EXPECT_EQ(counts.uploads, 1u);
    EXPECT_EQ(counts.job_polls, 2u);
}

}  // namespace
}  // namespace pelorin_agent::testing
