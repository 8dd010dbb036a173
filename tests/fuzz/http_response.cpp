// The HTTP client's response reader, fed through a loopback connection: the input is the whole
// answer as the server writes it before closing. Any bytes give a response or an error, never a
// crash, an exception or a wait beyond the deadline; a response's body reads the same way each
// time it is asked for.
#include <boost/asio/io_context.hpp>

#include "api/http.hpp"
#include "fuzz/fuzz_backend.hpp"
#include "fuzz/fuzz_support.hpp"
#include "utils/json.hpp"

using namespace pelorin_agent;
namespace http = api::http;

namespace {

// Small, so that inputs reach the refusal of a long body too.
constexpr std::size_t kBodyLimit = 4096;

utils::async::Task<void> exchange(std::string url) {
    http::Client client(http::ClientOptions{"fuzz", std::chrono::seconds(2)});
    http::Request request;
    request.url = std::move(url);
    auto sending = client.send(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) co_return;
    fuzzing::check(response->status() >= 0 && response->status() <= 999, "three digits");
    (void)response->reason();
    (void)response->header("content-type");
    auto reading = response->bytes(kBodyLimit);
    const auto bytes = co_await std::move(reading);
    auto reading_text = response->text(kBodyLimit);
    const auto text = co_await std::move(reading_text);
    auto reading_json = response->json(kBodyLimit);
    (void)co_await std::move(reading_json);
    fuzzing::check(bytes.ok() == text.ok(), "the body is read once");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& w = fuzzing::backend_world();
    w.backend.on("GET", "/answer",
                 testing::Answer{.raw = std::string(fuzzing::as_text(data, size))});
    fuzzing::run(w.io, exchange(w.backend.url() + "/answer"));
    return 0;
}
