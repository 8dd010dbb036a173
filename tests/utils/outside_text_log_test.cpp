// Text from outside (application names, backend answers, exception texts) cannot forge or break
// a log line: its control characters reach the line escaped.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/job_polling.hpp"
#include "sampling/sampling.hpp"
#include "sampling/senders.hpp"
#include "storage/app_usage.hpp"
#include "storage/database.hpp"
#include "storage/work_session.hpp"
#include "support/fake_backend.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"
#include "support/session.hpp"
#include "support/temp_home.hpp"
#include "utils/async.hpp"

namespace pelorin_agent {
namespace {

using testing::Answer;
using testing::run_task;
using utils::json::Json;

constexpr const char* kForged = "x\n[2025-01-01 00:00:00.000] [ERROR] forged";
constexpr const char* kEscaped = "x\\n[2025-01-01 00:00:00.000] [ERROR] forged";

TEST(OutsideTextInLogLines, ControlCharactersAreEscaped) {
    testing::TempHome home;
    ASSERT_TRUE(storage::database::init().ok());
    ASSERT_TRUE(storage::app_usage::init_app_usage_db().ok());
    ASSERT_TRUE(storage::work_session::start_session().ok());  // jobs are handled clocked in
    sampling::mark_services_running();
    testing::FakeBackend backend;
    testing::publish_session(backend.url(), "tok");
    backend.on("POST", "/api/ingest/heartbeat", Answer{500, kForged});
    backend.on("GET", "/api/ingest/jobs",
               Answer{200, Json{{"jobs", {{{"type", kForged}, {"id", "j"}}}}}.dump()});

    const struct {
        const char* line;
        std::function<void()> provoke;
    } cases[] = {
        {"usage tracker wake (application name)",
         [] {
             ASSERT_TRUE(run_task(storage::app_usage::start_app_session(
                                      kForged, "app.id", std::nullopt,
                                      utils::productivity::ProductivityCategory::NEUTRAL, false))
                             .ok());
             ASSERT_TRUE(run_task(storage::app_usage::handle_system_wake()).ok());
         }},
        {"escaped task exception",
         [] {
             utils::async::report_escaped("task",
                                          std::make_exception_ptr(std::runtime_error(kForged)));
         }},
        {"unknown job type", [] { ASSERT_TRUE(run_task(api::job_polling::poll_jobs({})).ok()); }},
        {"heartbeat error body",
         [] { EXPECT_FALSE(run_task(sampling::send_heartbeat_to_backend(Json::object())).ok()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        testing::LogCapture capture;
        c.provoke();
        const auto lines = capture.lines();
        bool carried = false;
        for (const auto& line : lines) {
            EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
            carried |= line.find(kEscaped) != std::string::npos;
        }
        EXPECT_TRUE(carried) << ::testing::PrintToString(lines);
    }
}

}  // namespace
}  // namespace pelorin_agent
