#include "api/client.hpp"

#include <gtest/gtest.h>

#include "api/answer_limits.hpp"
#include "support/fake_backend.hpp"
#include "support/run_task.hpp"
#include "support/session.hpp"

namespace pelorin_agent::api::client {
namespace {

using testing::FakeBackend;
using testing::run_task;

TEST(ApiClient, SendsTheTokenAndJoinsTheAddressAsItStands) {
    FakeBackend backend;
    backend.on("GET", "//api/app-rules", testing::Answer{401, "no"});
    backend.on("POST", "/api/uploads/request", testing::Answer{200, R"({"ok":true})"});
    auto state = testing::publish_session(backend.url() + "/", "tok-1");

    // Responses hold their connection: read them inside the task whose executor owns it.
    struct Seen {
        std::string base_url;
        int first_status = 0;
        std::string second_body;
    };
    const Seen seen = run_task([&]() -> utils::async::Task<Seen> {
        Seen out;
        auto client = co_await ApiClient::create();
        if (!client) co_return out;
        out.base_url = client->base_url;
        // A trailing "/" is kept, so the path follows it: two slashes in a row.
        auto got = co_await client->get_with_auth("/api/app-rules");
        if (got) out.first_status = got->status();  // any status is a response, not an error
        client->base_url = backend.url();
        utils::json::Json body = {{"purpose", "screenshot"}, {"contentType", "image/jpeg"}};
        auto posted = co_await client->post_with_auth("/api/uploads/request", body);
        if (posted) {
            auto text = co_await posted->text(api::answer_limits::kUploadTicket);
            if (text) out.second_body = *text;
        }
        co_return out;
    }());
    EXPECT_EQ(seen.base_url, backend.url() + "/");
    EXPECT_EQ(seen.first_status, 401);
    EXPECT_EQ(seen.second_body, R"({"ok":true})");

    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "//api/app-rules");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].body, R"({"contentType":"image/jpeg","purpose":"screenshot"})");
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("User-Agent"), "Pelorin-Agent/1.0.0");
        EXPECT_EQ(r.header("Accept"), "*/*");
    }
}

TEST(ApiClient, NoTokenSendsNothing) {
    FakeBackend backend;
    auto state = testing::publish_session(backend.url(), "");
    const auto errors = run_task([&]() -> utils::async::Task<std::vector<std::string>> {
        std::vector<std::string> out;
        auto client = co_await ApiClient::create();
        const auto message = [](const Result<http::Response>& r) {
            return r ? std::string("sent") : r.error().message();
        };
        out.push_back(message(co_await client->get_with_auth("/api/ingest/jobs")));
        // The token is read per request: a sign-out between two requests fails the second.
        state->state.device_token = "tok";
        out.push_back(message(co_await client->get_with_auth("/x")));
        state->state.device_token.reset();
        out.push_back(message(co_await client->get_with_auth("/x")));
        co_return out;
    }());
    EXPECT_EQ(errors, (std::vector<std::string>{"No device token available", "sent",
                                                "No device token available"}));
    EXPECT_EQ(backend.requests().size(), 1u);
}

TEST(ApiClient, AddressIsTakenWhenTheClientIsMade) {
    FakeBackend backend;
    auto state = testing::publish_session(backend.url(), "tok");
    auto client = run_task(ApiClient::create());
    state->state.server_url = "http://127.0.0.1:9";  // a later sign-in elsewhere
    EXPECT_EQ(client->base_url, backend.url());
}

}  // namespace
}  // namespace pelorin_agent::api::client
