#include "support/fake_backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "support/test_ca.hpp"

namespace pelorin_agent::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

struct Route {
    std::deque<Answer> sequence;
    Responder standing;
};

Answer not_found() {
    Answer answer;
    answer.status = 404;
    answer.body = "no such route";
    return answer;
}

}  // namespace

struct FakeBackend::Impl {
    std::shared_ptr<const TestCa> ca;
    std::optional<ssl::context> tls;

    mutable std::mutex mutex;
    mutable std::condition_variable recorded_changed;
    std::map<std::pair<std::string, std::string>, Route> routes;
    std::vector<RecordedRequest> recorded;
    bool record_requests = true;
    std::size_t head_limit = 0;
    std::size_t body_limit = 0;
    bool drain_refused = true;
    std::optional<std::chrono::milliseconds> idle_timeout;
    FakeBackend::Connections connections;  // under the mutex

    // Destroyed before the state above: pending connections may still refer to it.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    void record(const RecordedRequest& request) {
        if (!record_requests) return;
        {
            std::lock_guard lock(mutex);
            recorded.push_back(request);
        }
        recorded_changed.notify_all();
    }

    Answer answer_for(const RecordedRequest& request) {
        Responder standing;
        {
            std::lock_guard lock(mutex);
            const auto it = routes.find({request.method, request.path()});
            if (it == routes.end()) return not_found();
            if (!it->second.sequence.empty()) {
                Answer answer = std::move(it->second.sequence.front());
                it->second.sequence.pop_front();
                return answer;
            }
            standing = it->second.standing;
        }
        // Outside the lock: a responder may look at the backend itself.
        return standing ? standing(request) : not_found();
    }
};

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    ErrorCode ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

template <class Stream>
void close(Stream* stream) {
    beast::get_lowest_layer(*stream).close();
}

// Waits until the client goes away, answering nothing.
template <class Stream>
asio::awaitable<void> hold_open(Stream* stream) {
    char byte = 0;
    ErrorCode ec;
    while (!ec)
        co_await stream->async_read_some(asio::buffer(&byte, 1),
                                         asio::redirect_error(asio::use_awaitable, ec));
}

// What reading one request gave: the request, or the status that refuses it for its size, or
// neither when the connection ended, broke or timed out.
struct Incoming {
    std::optional<RecordedRequest> request{};
    int refusal = 0;
};

int refusal_for(const ErrorCode& ec) {
    if (ec == asio::error::not_found || ec == bhttp::error::header_limit) return 431;
    if (ec == bhttp::error::body_limit) return 413;
    return 0;
}

// Reads one request within the server's bounds. The head is read as bytes first, so the record
// holds it exactly.
template <class Stream>
asio::awaitable<Incoming> read_request(const FakeBackend::Impl* impl, Stream* stream,
                                       std::string* pending) {
    ErrorCode ec;
    const std::size_t head_size =
        co_await asio::async_read_until(*stream, asio::dynamic_buffer(*pending, impl->head_limit),
                                        "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Incoming{.refusal = refusal_for(ec)};

    RecordedRequest request;
    request.raw_head = pending->substr(0, head_size);
    pending->erase(0, head_size);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(impl->head_limit));
    parser.body_limit(impl->body_limit);
    parser.put(asio::buffer(request.raw_head), ec);
    if (ec || !parser.is_header_done()) co_return Incoming{.refusal = refusal_for(ec)};
    if (!parser.is_done()) {
        beast::flat_buffer buffer;
        buffer.commit(asio::buffer_copy(buffer.prepare(pending->size()), asio::buffer(*pending)));
        co_await bhttp::async_read(*stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Incoming{.refusal = refusal_for(ec)};
        *pending = beast::buffers_to_string(buffer.data());
    }

    auto& message = parser.get();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    co_return Incoming{.request = std::move(request)};
}

// `unit` `count` times, in blocks of about 64 KB so that no flood is held whole, or one unit at
// a time after each gap.
template <class Stream>
asio::awaitable<void> write_flood(Stream* stream, const std::string& unit, std::uint64_t count,
                                  std::chrono::milliseconds gap, ErrorCode& ec) {
    if (unit.empty()) co_return;
    if (gap.count() > 0) {
        for (; count > 0 && !ec; --count) {
            co_await pause(gap);
            co_await asio::async_write(*stream, asio::buffer(unit),
                                       asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return;
    }
    const std::uint64_t per_block = std::max<std::uint64_t>(1, (64u << 10) / unit.size());
    std::string block;
    for (std::uint64_t i = 0; i < std::min(per_block, count); ++i) block += unit;
    while (count > 0 && !ec) {
        const std::uint64_t units = std::min(per_block, count);
        co_await asio::async_write(*stream, asio::buffer(block.data(), units * unit.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        count -= units;
    }
}

// Answers one request; false when the connection is done with.
template <class Stream>
asio::awaitable<bool> answer(Stream* stream, Answer answer) {
    co_await pause(answer.delay);
    if (answer.hang) {
        co_await hold_open(stream);
        co_return false;
    }
    if (answer.close) {
        close(stream);
        co_return false;
    }
    ErrorCode ec;
    if (answer.raw || answer.flood_count > 0) {
        if (answer.raw)
            co_await asio::async_write(*stream, asio::buffer(*answer.raw),
                                       asio::redirect_error(asio::use_awaitable, ec));
        if (!ec)
            co_await write_flood(stream, answer.flood, answer.flood_count, answer.flood_gap, ec);
        if (!ec)
            co_await asio::async_write(*stream, asio::buffer(answer.tail),
                                       asio::redirect_error(asio::use_awaitable, ec));
        close(stream);
        co_return false;
    }

    bhttp::response<bhttp::string_body> response;
    response.version(11);
    response.result(static_cast<unsigned>(answer.status));
    for (const auto& [name, value] : answer.headers) response.insert(name, value);
    if (response.find(bhttp::field::content_length) == response.end() &&
        response.find(bhttp::field::transfer_encoding) == response.end())
        response.content_length(answer.body.size());
    response.body() = std::move(answer.body);
    bhttp::response_serializer<bhttp::string_body> serializer(response);
    // Without a delay the head and the body go out in one write, as servers send a short answer.
    if (answer.body_delay.count() > 0) {
        co_await bhttp::async_write_header(*stream, serializer,
                                           asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        co_await pause(answer.body_delay);
    }
    co_await bhttp::async_write(*stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && answer.after) answer.after();
    co_return !ec;
}

bool asks_to_close(const RecordedRequest& request) {
    for (const auto& [name, value] : request.headers)
        if (beast::iequals(name, "Connection") && beast::iequals(value, "close")) return true;
    return false;
}

// Answers a request refused for its size and ends the connection. The sending side is shut
// first, which sends what the refusal left waiting, and unless told otherwise what the client
// still sends is dropped for a moment, a bounded amount, so that the refusal reaches it before
// the close resets the connection.
template <class Stream>
asio::awaitable<void> refuse(const FakeBackend::Impl* impl, Stream* stream, int status) {
    auto answering = answer(
        stream, Answer{.status = status,
                       .body = status == 431 ? "request head too large" : "request body too large",
                       .headers = {{"Connection", "close"}}});
    if (co_await std::move(answering)) {
        auto& tcp = beast::get_lowest_layer(*stream);
        ErrorCode ec;
        tcp.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (impl->drain_refused) {
            tcp.expires_after(std::chrono::seconds(1));
            char sink[16384];
            for (std::size_t dropped = 0; !ec && dropped < (1u << 20);)
                dropped += co_await tcp.async_read_some(
                    asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        }
    }
    close(stream);
}

// The deadline for the next whole request, when the server has one.
template <class Stream>
void expect_request(const FakeBackend::Impl* impl, Stream* stream) {
    if (impl->idle_timeout) beast::get_lowest_layer(*stream).expires_after(*impl->idle_timeout);
}

template <class Stream>
asio::awaitable<void> serve(FakeBackend::Impl* impl, Stream* stream) {
    std::string pending;
    for (;;) {
        expect_request(impl, stream);
        auto reading = read_request(impl, stream, &pending);
        Incoming incoming = co_await std::move(reading);
        // Answers take as long as they are told to.
        beast::get_lowest_layer(*stream).expires_never();
        if (incoming.refusal != 0) {
            auto refusing = refuse(impl, stream, incoming.refusal);
            co_await std::move(refusing);
            co_return;
        }
        if (!incoming.request) co_return;
        const RecordedRequest& request = *incoming.request;
        impl->record(request);
        const bool keep_alive = !asks_to_close(request);
        auto answering = answer(stream, impl->answer_for(request));
        const bool open = co_await std::move(answering);
        if (!open || !keep_alive) {
            if (open) close(stream);
            co_return;
        }
    }
}

void count(FakeBackend::Impl* impl, std::size_t FakeBackend::Connections::*counter) {
    std::lock_guard lock(impl->mutex);
    ++(impl->connections.*counter);
}

asio::awaitable<void> serve_tls(FakeBackend::Impl* impl, beast::tcp_stream stream) {
    beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *impl->tls);
    expect_request(impl, &tls);
    ErrorCode ec;
    co_await tls.async_handshake(ssl::stream_base::server,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
        count(impl, &FakeBackend::Connections::handshakes);
        auto serving = serve(impl, &tls);
        co_await std::move(serving);
    }
    close(&tls);
}

asio::awaitable<void> serve_socket(FakeBackend::Impl* impl, tcp::socket socket) {
    count(impl, &FakeBackend::Connections::accepted);
    beast::tcp_stream stream(std::move(socket));
    if (impl->tls) {
        auto serving = serve_tls(impl, std::move(stream));
        co_await std::move(serving);
    } else {
        auto serving = serve(impl, &stream);
        co_await std::move(serving);
        stream.close();
    }
    count(impl, &FakeBackend::Connections::closed);
}

asio::awaitable<void> accept_loop(FakeBackend::Impl* impl) {
    for (;;) {
        ErrorCode ec;
        tcp::socket socket =
            co_await impl->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        asio::co_spawn(impl->io, serve_socket(impl, std::move(socket)), [](std::exception_ptr) {});
    }
}

}  // namespace

FakeBackend::FakeBackend() : FakeBackend(Options{}) {}

FakeBackend::FakeBackend(Options options) : impl_(std::make_unique<Impl>()) {
    if (options.tls) {
        impl_->ca = options.ca ? options.ca : std::make_shared<TestCa>(options.certificate_names);
        impl_->tls.emplace(ssl::context::tls_server);
        SSL_CTX_set_min_proto_version(impl_->tls->native_handle(), TLS1_2_VERSION);
        impl_->tls->use_certificate_chain(asio::buffer(impl_->ca->leaf_cert_pem()));
        impl_->tls->use_private_key(asio::buffer(impl_->ca->leaf_key_pem()), ssl::context::pem);
    }
    impl_->record_requests = options.record;
    impl_->head_limit = options.head_limit;
    impl_->body_limit = options.body_limit;
    impl_->drain_refused = options.drain_refused;
    impl_->idle_timeout = options.idle_timeout;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
    impl_->acceptor.open(endpoint.protocol());
    if (options.port != 0) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    asio::co_spawn(impl_->io, accept_loop(impl_.get()), [](std::exception_ptr) {});
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeBackend::~FakeBackend() {
    impl_->io.stop();
    impl_->thread.join();
}

std::string FakeBackend::url() const {
    return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

std::uint16_t FakeBackend::port() const {
    return impl_->port;
}

std::filesystem::path FakeBackend::ca_file() const {
    return impl_->ca ? impl_->ca->ca_file() : std::filesystem::path();
}

void FakeBackend::on(std::string method, std::string path, Answer answer) {
    on(std::move(method), std::move(path),
       Responder([answer = std::move(answer)](const RecordedRequest&) { return answer; }));
}

void FakeBackend::on(std::string method, std::string path, Responder responder) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{std::move(method), std::move(path)}].standing = std::move(responder);
}

void FakeBackend::on_sequence(std::string method, std::string path, std::vector<Answer> answers) {
    std::lock_guard lock(impl_->mutex);
    auto& sequence = impl_->routes[{std::move(method), std::move(path)}].sequence;
    for (auto& answer : answers) sequence.push_back(std::move(answer));
}

FakeBackend::Connections FakeBackend::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

std::vector<RecordedRequest> FakeBackend::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

bool FakeBackend::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->recorded_changed.wait_for(lock, timeout,
                                            [&] { return impl_->recorded.size() >= n; });
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [field, value] : headers)
        if (beast::iequals(field, name)) return value;
    return std::nullopt;
}

std::string closed_port_url() {
    return "http://127.0.0.1:" + std::to_string(closed_port());
}

void serve_the_services(FakeBackend& backend) {
    backend.on("POST", "/api/ingest/heartbeat", Answer{200});
    backend.on("POST", "/api/ingest/events", Answer{200});
    backend.on("GET", "/api/ingest/jobs", Answer{200, R"({"jobs":[]})"});
    backend.on("GET", "/api/auth/simple-session", Answer{200});
}

std::uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), std::uint16_t(0)});
    return acceptor.local_endpoint().port();
}

}  // namespace pelorin_agent::testing
