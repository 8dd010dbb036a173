// The backend's answer to GET /api/ingest/jobs, as the job-polling loop and the job-check command
// read it. The upload the loop makes for a screenshot job goes to the same fake backend, so no
// request leaves loopback. Any answer ends in a cursor, an error or "Jobs checked"; none ends the
// loop by an exception or a crash.
#include <boost/asio/io_context.hpp>

#include "api/job_polling.hpp"
#include "commands/job_check.hpp"
#include "fuzz/fuzz_backend.hpp"
#include "fuzz/fuzz_support.hpp"
#include "sampling/sampling.hpp"
#include "storage/work_session.hpp"

using namespace pelorin_agent;

namespace {

utils::async::Task<void> read_both() {
    auto polling = api::job_polling::poll_jobs(std::nullopt);
    (void)co_await std::move(polling);
    auto checking = commands::check_pending_jobs(fuzzing::fuzz_session());
    const auto checked = co_await std::move(checking);
    fuzzing::check(checked.ok(), "a 200 answer is always checked");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& w = fuzzing::backend_world();
    static const bool routes = [&] {
        w.backend.on("POST", "/api/uploads/request",
                     fuzzing::ok_body(R"({"presignedUrl":")" + w.backend.url() +
                                      R"(/upload","storageKey":"k"})"));
        w.backend.on("PUT", "/upload", testing::Answer{200});
        w.backend.on("POST", "/api/ingest/events", testing::Answer{200});
        // Clocked in with the services running, or the loop would handle no job at all.
        if (!storage::work_session::start_session()) fuzzing::fail("clock in");
        sampling::mark_services_running();
        return true;
    }();
    (void)routes;
    w.backend.on("GET", "/api/ingest/jobs", fuzzing::ok_body(fuzzing::as_text(data, size)));
    fuzzing::run(w.io, read_both());
    return 0;
}
