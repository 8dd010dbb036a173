// The backend's answer to the API client's POST /api/uploads/request: the API client's own body
// reader, then the upload address and storage key read from it and the address checked. The
// upload itself is not made, so no address from the input is ever contacted.
#include <boost/asio/io_context.hpp>

#include "api/answer_limits.hpp"
#include "api/client.hpp"
#include "api/uploads.hpp"
#include "fuzz/fuzz_backend.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace pelorin_agent;

namespace {

utils::async::Task<void> read_answer() {
    auto creating = api::client::ApiClient::create();
    auto client = co_await std::move(creating);
    fuzzing::check(client.ok(), "a client for the held session");
    auto posting = client->post_with_auth("/api/uploads/request",
                                          utils::json::Json{{"contentType", "image/jpeg"}});
    auto response = co_await std::move(posting);
    fuzzing::check(response.ok() && response->status() == 200, "the answer arrives");
    auto reading = response->json(api::answer_limits::kUploadTicket);
    const auto body = co_await std::move(reading);
    if (!body) co_return;
    const auto ticket = api::uploads::read_upload_ticket(*body);
    if (ticket) (void)api::uploads::check_upload_url(ticket->presigned_url, client->base_url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& w = fuzzing::backend_world();
    w.backend.on("POST", "/api/uploads/request", fuzzing::ok_body(fuzzing::as_text(data, size)));
    fuzzing::run(w.io, read_answer());
    return 0;
}
