// A scripted HTTP/1.1 server on 127.0.0.1 for tests: answers per route, records every request.
// It runs on a thread of its own from construction to destruction.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"

namespace pelorin_agent::testing {

struct Answer {
    int status = 200;
    std::string body{};
    // Sent in this order. Content-Length is added unless a Content-Length or Transfer-Encoding
    // field is given here ("Transfer-Encoding: chunked" sends the body as one chunk).
    std::vector<std::pair<std::string, std::string>> headers{};
    std::chrono::milliseconds delay{0};       // before anything is sent
    std::chrono::milliseconds body_delay{0};  // between the head and the body
    bool hang = false;                        // never answer; hold the connection open
    bool close = false;                       // close the connection without answering
    // Written as the whole answer instead of one built from the fields above; the connection
    // is closed after it (which also ends a body that runs to the close).
    std::optional<std::string> raw{};
    // After `raw` (or alone): `flood` written `flood_count` times over, then `tail`, for answers
    // too large to hold. The writing stops as soon as the client goes away.
    std::string flood{};
    std::uint64_t flood_count = 0;
    std::chrono::milliseconds flood_gap{0};  // before each unit of the flood
    std::string tail{};
    // Of an answer built from the fields above: run on the server's thread once all of it is
    // written (a responder runs before it, once the request is read).
    std::function<void()> after{};
};

struct RecordedRequest {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;                                          // raw bytes, de-chunked
    std::string raw_head;  // the request line and header lines, exactly as received
    // The target without its query.
    std::string path() const { return target.substr(0, target.find('?')); }
    // The first header field of that name (ASCII case ignored), none when there is none.
    std::optional<std::string> header(std::string_view name) const;
};

using Responder = std::function<Answer(const RecordedRequest&)>;

// A port on 127.0.0.1 where nothing listens, and an address on it.
std::uint16_t closed_port();
std::string closed_port_url();

class FakeBackend;
// What running services ask of a backend that takes everything: heartbeats and events accepted,
// no jobs, the token good.
void serve_the_services(FakeBackend& backend);

class FakeBackend {
  public:
    struct Options {
        bool tls = false;  // serve https with a certificate of a test CA, see ca_file()
        // The certificate's subject alternative names (OpenSSL's syntax, see TestCa).
        std::string certificate_names = TestCa::default_names;
        // The CA that signs the certificate, shared with other servers; none: one of its own.
        // Its leaf certificate is the one served: certificate_names is then unused.
        std::shared_ptr<const TestCa> ca{};
        // 0: any free port.
        std::uint16_t port = 0;
        // Off for a long-running server that nobody inspects: requests() then stays empty.
        bool record = true;
        // A request head longer than this is answered 431, a body longer than this 413; either
        // ends the connection, so no request is ever read whole past its bound.
        std::size_t head_limit = 1u << 20;
        std::size_t body_limit = 64u << 20;
        // Off: the connection is closed as soon as the refusal is written, with the rest of the
        // request unread, which resets it while the client still sends (as many servers do).
        bool drain_refused = true;
        // A connection that takes longer than this to send its next whole request (TLS handshake
        // included) is closed; none: it may wait for ever.
        std::optional<std::chrono::milliseconds> idle_timeout{};
    };

    FakeBackend();
    explicit FakeBackend(Options options);
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a trailing "/".
    std::string url() const;
    std::uint16_t port() const;
    // The PEM file of the CA that signed the server's certificate (TLS only, else empty).
    std::filesystem::path ca_file() const;

    struct Connections {
        std::size_t accepted = 0;
        std::size_t handshakes = 0;  // completed TLS handshakes
        std::size_t closed = 0;      // by either side, once the server is done with them
    };
    Connections connections() const;

    // Routes match the method and the path of the target (the query is ignored). A route
    // answers its sequence first, one answer per request in order, then its standing answer;
    // a route without either answers 404.
    void on(std::string method, std::string path, Answer answer);
    void on(std::string method, std::string path, Responder responder);
    void on_sequence(std::string method, std::string path, std::vector<Answer> answers);

    std::vector<RecordedRequest> requests() const;
    // True once at least n requests have been recorded; false when the timeout passed first.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

    struct Impl;  // the server's state, shared with its connections

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin_agent::testing
