#include "core_driver.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <stdexcept>

#include "api/answer_limits.hpp"
#include "api/http.hpp"
#include "proc_stats.hpp"
#include "result.hpp"
#include "support/run_task.hpp"
#include "support/session.hpp"
#include "utils/json.hpp"

namespace pelorin_agent::bench {

using utils::json::Json;

double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

OwnMemory own_memory() {
    OwnMemory m;
    if (auto s = sample_process(getpid())) {
        m.rss_mib = double(s->rss_kib) / kKiBPerMiB;
        m.pss_mib = double(s->pss_kib) / kKiBPerMiB;
        m.uss_mib = double(s->uss_kib) / kKiBPerMiB;
    }
    m.heap_mib = double(mallinfo2().uordblks) / (1024.0 * 1024.0);
    return m;
}

std::string sign_in_this_process(const std::string& backend_url) {
    const std::string token = testing::run_task(
        [](std::string url) -> utils::async::Task<std::string> {
            api::http::Client client;
            auto post = [&](std::string path, Json body,
                            std::size_t limit) -> utils::async::Task<Json> {
                auto sending = client.send({api::http::Method::Post,
                                            url + path,
                                            {{"Content-Type", "application/json"}},
                                            utils::json::to_compact(body)});
                auto sent = co_await std::move(sending);
                if (!sent || sent->status() != 200)
                    throw std::runtime_error("the demo backend refused " + path);
                auto reading = sent->json(limit);
                auto json = co_await std::move(reading);
                if (!json) throw std::runtime_error("the demo backend's answer is not JSON");
                co_return std::move(*json);
            };
            auto signing_in = post("/api/auth/employee-login",
                                   {{"email", "bench@example.com"}, {"password", "bench"}},
                                   api::answer_limits::kSignIn);
            const Json employee = co_await std::move(signing_in);
            auto registering = post("/api/devices/employee-register",
                                    {{"employeeId", employee.at("employee").at("id")}},
                                    api::answer_limits::kRegistration);
            const Json device = co_await std::move(registering);
            co_return device.at("device").at("token").get<std::string>();
        }(backend_url),
        1);
    testing::publish_session(backend_url, token);
    return token;
}

}  // namespace pelorin_agent::bench
