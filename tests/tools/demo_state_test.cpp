#include "support/demo_state.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "support/bad_json.hpp"
#include "support/demo_backend.hpp"
#include "support/demo_client.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_home.hpp"

namespace pelorin_agent::testing {
namespace {

namespace fs = std::filesystem;
using api::http::Method;
using utils::json::Json;

std::string contents_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

unsigned mode_of(const fs::path& path) {
    struct stat facts {};
    return ::stat(path.c_str(), &facts) == 0 ? facts.st_mode & 07777 : 0;
}

DemoBackend::Options on_file(const fs::path& file) {
    return {.screenshot_every = 0, .state_file = file};
}

TEST(DemoState, ARestartOnTheSameFileKeepsTokensSessionsAndCounts) {
    TempHome home;
    // A folder that does not exist yet: it is made private.
    const fs::path file = home.root() / "kept" / "demo" / "state.json";
    std::string token;
    DemoCounts before;
    {
        DemoBackend demo(on_file(file));
        const std::string url = demo.url();
        token = demo_device_token(url, "ada@example.com");
        ASSERT_FALSE(token.empty());
        EXPECT_EQ(demo_event(url, token, "clock_in", "2026-12-14T08:00:00.000Z"), 200);
        EXPECT_EQ(demo_event(url, token, "clock_out", "2026-12-14T12:30:00.000Z"), 200);
        EXPECT_EQ(demo_event(url, token, "clock_in", "2026-12-15T09:00:00.000Z"), 200);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(demo_call(Method::Post, url + "/api/ingest/heartbeat", token, "{}").status,
                      200);
        before = demo.counts();
        EXPECT_TRUE(demo.notices().empty());
    }

    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(mode_of(file.parent_path().parent_path()), 0700u);
    // The file holds the token's digest, not the token.
    const std::string saved = contents_of(file);
    EXPECT_EQ(saved.find(token), std::string::npos);
    EXPECT_NE(saved.find(token_digest(token)), std::string::npos);
    // Nothing but the file is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);

    DemoBackend demo(on_file(file));
    const std::string url = demo.url();
    EXPECT_TRUE(demo.notices().empty());
    const DemoCounts after = demo.counts();
    EXPECT_EQ(after.heartbeats, before.heartbeats);
    EXPECT_EQ(after.events_by_type, before.events_by_type);
    EXPECT_EQ(after.requests, before.requests);

    EXPECT_EQ(demo_call(Method::Get, url + "/api/auth/simple-session", token).status, 200);
    const DemoReply recent = demo_call(Method::Get, url + "/api/employees/sessions/recent", token);
    ASSERT_EQ(recent.body["sessions"].size(), 2u) << recent.body.dump();
    EXPECT_TRUE(recent.body["sessions"][0]["ended_at"].is_null());
    EXPECT_EQ(recent.body["sessions"][1]["duration"], 4 * 3600 + 1800);
    const DemoReply day = demo_day_sessions(url, token, "2026-12-15");
    EXPECT_EQ(day.body["sessions"].size(), 1u);

    // The same e-mail is the same employee; new names do not reuse the old ones.
    const DemoReply login = demo_call(Method::Post, url + "/api/auth/employee-login", "",
                                      R"({"email":"ada@example.com","password":"x"})");
    const DemoReply other = demo_call(Method::Post, url + "/api/auth/employee-login", "",
                                      R"({"email":"bob@example.com","password":"x"})");
    EXPECT_NE(login.body["employee"]["id"], other.body["employee"]["id"]);
    EXPECT_EQ(demo_event(url, token, "clock_out", "2026-12-15T17:00:00.000Z"), 200);
    EXPECT_EQ(demo_event(url, token, "clock_in", "2026-12-16T09:00:00.000Z"), 200);
    const DemoReply three = demo_call(Method::Get, url + "/api/employees/sessions/recent", token);
    ASSERT_EQ(three.body["sessions"].size(), 3u);
    std::set<std::string> ids;
    for (const Json& s : three.body["sessions"]) ids.insert(s["id"].get<std::string>());
    EXPECT_EQ(ids.size(), 3u);
}

// A case of a state file that cannot be used, and what the notice says of it.
struct Damaged {
    std::string label;
    std::string contents;
    std::string reason;
};

std::vector<Damaged> damaged_files(const std::string& good) {
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        return at == std::string::npos ? std::string("missing ") + from
                                       : text.replace(at, from.size(), to);
    };
    return {
        {"empty", "", "invalid JSON at byte 1"},
        {"truncated", good.substr(0, good.size() / 2), "invalid JSON at byte"},
        {"not JSON", "state of the demo\n", "invalid JSON at byte 1"},
        {"100 000 deep", nested_arrays(100'000), "invalid JSON: nested deeper than 128 levels"},
        {"a number out of range", with(R"("next_id":)", R"("next_id":1e400,"x":)"),
         "number out of range"},
        {"a list", "[]", "the record is not an object"},
        {"another version", with(R"("version":1)", R"("version":2)"), "version is not 1"},
        {"a count as text", with(R"("heartbeats":1)", R"("heartbeats":"1")"),
         "counts.heartbeats is not a count"},
        {"a negative count", with(R"("polls":0)", R"("polls":-1)"), "devices.polls is not a count"},
        {"a device as a list", with(R"("devices":{)", R"("devices":{"x":[],)"),
         "devices is not a table of objects"},
        {"no next id", with(R"("next_id":)", R"("next":)"), "record.next_id is not a count"},
        {"an employee id as a number",
         with(R"("ada@example.com":"employee-1")", R"("ada@example.com":1)"),
         "employees is not a table of texts"},
        {"a session end as a number", with(R"("clock_out":null)", R"("clock_out":5)"),
         "sessions.clock_out is not a text or null"},
        {"a session list as a number", with(R"("sessions":{)", R"("sessions":{"x":5,)"),
         "sessions is not a table of lists"},
    };
}

TEST(DemoState, ADamagedFileGivesOneNoticeAndAFreshState) {
    TempHome home;
    const fs::path file = home.root() / "state.json";
    {
        DemoBackend demo(on_file(file));
        ASSERT_FALSE(demo_device_token(demo.url(), "ada@example.com").empty());
        EXPECT_EQ(demo_event(demo.url(), demo_device_token(demo.url(), "ada@example.com"),
                             "clock_in", "2026-12-15T09:00:00.000Z"),
                  200);
        EXPECT_EQ(demo_call(Method::Post, demo.url() + "/api/ingest/heartbeat",
                            demo_device_token(demo.url(), "ada@example.com"), "{}")
                      .status,
                  200);
    }
    const std::string good = contents_of(file);
    ASSERT_TRUE(load_demo_state(file).ok());

    for (const Damaged& c : damaged_files(good)) {
        SCOPED_TRACE(c.label);
        ASSERT_FALSE(c.contents.starts_with("missing ")) << c.contents;
        write_file(file, c.contents);
        DemoBackend demo(on_file(file));
        const auto notices = demo.notices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_TRUE(notices[0].starts_with("ignoring the saved state in " + file.string() + " ("))
            << notices[0];
        EXPECT_NE(notices[0].find(c.reason), std::string::npos) << notices[0];
        EXPECT_TRUE(notices[0].ends_with("); starting with a fresh one")) << notices[0];
        // Fresh: nothing counted, the first employee's name again.
        EXPECT_EQ(demo.counts().requests, 0u);
        const DemoReply login = demo_call(Method::Post, demo.url() + "/api/auth/employee-login", "",
                                          R"({"email":"eve@example.com","password":"x"})");
        EXPECT_EQ(login.body["employee"]["id"], "employee-1");
        // The fresh state replaced the damaged file.
        auto reread = load_demo_state(file);
        ASSERT_TRUE(reread.ok()) << reread.error().message();
        ASSERT_TRUE(reread->has_value());
        EXPECT_EQ((*reread)->employees.size(), 1u);
    }
}

TEST(DemoState, AFileTooLargeOrAFolderInItsPlaceIsNotRead) {
    TempHome home;
    const fs::path file = home.root() / "state.json";
    {
        // Sparse: the bound is checked before anything is read.
        std::ofstream(file, std::ios::binary) << "{";
        fs::resize_file(file, kMaxDemoStateBytes + 1);
        DemoBackend demo(on_file(file));
        ASSERT_EQ(demo.notices().size(), 1u);
        EXPECT_NE(demo.notices()[0].find("(it is larger than 64 MiB)"), std::string::npos)
            << demo.notices()[0];
    }
    // Replaced by the fresh state, so the next start has nothing to say.
    EXPECT_LT(fs::file_size(file), 1000u);

    fs::remove(file);
    fs::create_directory(file);
    DemoBackend demo(on_file(file));
    // It serves from memory, and says once that it cannot save.
    const std::string token = demo_device_token(demo.url(), "ada@example.com");
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(demo_call(Method::Get, demo.url() + "/api/auth/simple-session", token).status, 200);
    const auto notices = demo.notices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_NE(notices[0].find("(it is not a file)"), std::string::npos) << notices[0];
    EXPECT_TRUE(notices[1].starts_with("cannot save the state in " + file.string() + ": "))
        << notices[1];
    // No temporary file is left behind by the failed saves.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.root()), fs::directory_iterator()), 1);
}

TEST(DemoState, CountsAloneAreSavedOncePerPeriodWhileItRuns) {
    TempHome home;
    FakeClock clock(utils::clock::UtcTime(std::chrono::hours(24 * 20'000)));
    const fs::path file = home.root() / "state.json";
    DemoBackend demo(on_file(file));
    const std::string url = demo.url();
    const std::string token = demo_device_token(url, "ada@example.com");
    auto saved_heartbeats = [&] {
        auto record = load_demo_state(file);
        return record && *record ? (*record)->counts.heartbeats : ~std::uint64_t(0);
    };
    // The registration was saved before it was answered.
    auto record = load_demo_state(file);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->devices.count(token_digest(token)), 1u);

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(demo_call(Method::Post, url + "/api/ingest/heartbeat", token, "{}").status, 200);
    EXPECT_EQ(saved_heartbeats(), 0u);
    clock.advance(kDemoCountsSavePeriod);
    EXPECT_EQ(demo_call(Method::Post, url + "/api/ingest/heartbeat", token, "{}").status, 200);
    EXPECT_EQ(saved_heartbeats(), 4u);
}

}  // namespace
}  // namespace pelorin_agent::testing
