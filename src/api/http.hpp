// The program's one HTTP/1.1 client: http and https, connections kept for the next request to
// the same scheme, host and port, an optional whole-request deadline that also covers reading
// the body, and errors sorted into connect failure, time-out and other. Redirects are returned as
// responses, never followed. Every part of an answer is bounded: at most five interim heads, the
// head, each chunk line and the trailer to 64 KB each, the body to the limit its reader gives. The
// deadline holds also while the peer never stops sending.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/async.hpp"
#include "utils/error.hpp"

namespace pelorin_agent::api::http {

using utils::async::Task;
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Method { Get, Post, Put };

struct Request {
    Method method = Method::Get;
    std::string url{};
    // Sent in this order after Host, User-Agent and Accept; a User-Agent or Accept given here
    // replaces the client's own. Host, Content-Length and Transfer-Encoding are the client's.
    Headers headers{};
    std::string body{};
    // One absolute deadline for the whole exchange: name look-up, connect, TLS, writing, the
    // head and the body. Overrides the client's; none on both means default_deadline().
    std::optional<std::chrono::milliseconds> timeout{};
};

struct ClientOptions {
    std::string user_agent{};  // empty: no User-Agent header
    std::optional<std::chrono::milliseconds> timeout{};
    // A PEM file of the only roots this client trusts, in place of the process's store (the
    // system's, or SSL_CERT_FILE and SSL_CERT_DIR as they were at the first https request):
    // for tests that change their roots within one process.
    std::optional<std::filesystem::path> trusted_roots{};
    // Host names this client reaches at these addresses without asking the system: tests' own
    // names for a loopback server. Name, address.
    std::vector<std::pair<std::string, std::string>> known_hosts{};
};

// Connections are kept after an answer read to its end unless the server ends them, each for
// at most this long, and at most this many per io_context: a server's own idle close is seen
// before a request is written, so no request goes to a connection known to be closed.
inline constexpr std::chrono::seconds kKeptConnectionIdle{15};
inline constexpr std::size_t kKeptConnections = 8;

namespace detail {
struct Connection;
struct ClientState;
}  // namespace detail

// A status and head that arrived; the body is read on demand, on the request's deadline. Copies
// share one connection. Not for use by two tasks at once. Until its body has been read it holds
// a socket, so it must not outlive the io_context it came from. Its connection is kept for
// another request once the answer has been read to its end: by a reader below, or, for a
// response dropped unread, when the rest of the answer had already arrived with its head.
class Response {
  public:
    Response(int status, Headers headers, std::shared_ptr<detail::Connection> connection);
    // A response whose body is already known, for code that hands responses around in tests.
    static Response ready(int status, Headers headers, std::string body);

    int status() const { return status_; }
    // Our own phrase for the status, never the server's.
    std::string_view reason() const;
    // The header fields as received, in order.
    const Headers& headers() const { return headers_; }
    // The first field of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;

    // The body's bytes, at most `limit` of them (see api/answer_limits.hpp): a longer body is
    // an error ("<what> too large"), and one whose declared length is longer is not read at all.
    // The chunk lines and the trailer count too, with room for framing beyond the limit. The
    // first call reads it and closes the connection; later calls give the same outcome again,
    // whatever their limit.
    Task<Result<std::string>> bytes(std::size_t limit,
                                    std::string_view what = "response body") const;
    // The same without a copy, for a large body: valid while this response or a copy lives.
    Task<Result<std::string_view>> bytes_view(std::size_t limit,
                                              std::string_view what = "response body") const;
    // The body as UTF-8, invalid sequences replaced by U+FFFD.
    Task<Result<std::string>> text(std::size_t limit,
                                   std::string_view what = "response body") const;
    // The body parsed as one JSON value.
    Task<Result<nlohmann::json>> json(std::size_t limit,
                                      std::string_view what = "response body") const;

  private:
    int status_;
    Headers headers_;
    std::shared_ptr<detail::Connection> connection_;
};

// Cheap to make: every client of the process shares one TLS context, whose trust store is loaded
// once, on the first https request, and the kept connections of its io_context. Copies share
// the options.
class Client {
  public:
    explicit Client(ClientOptions options = {});

    // Gives a response for any status; an error when no response head arrived in time. Only
    // https, or plain http to a loopback host, is sent.
    Task<Result<Response>> send(Request request) const;

  private:
    std::shared_ptr<detail::ClientState> state_;
};

// Whether send() takes this as a header field's value: no control character, and no longer than
// a field can hold.
bool is_sendable_header_value(std::string_view value);

// The deadline of a request for which neither it nor its client sets one: no request waits for
// ever on a peer that stopped answering. 30 s.
std::chrono::milliseconds default_deadline();
// Tests shorten it instead of waiting 30 s; not for use while requests run.
void set_default_deadline_for_testing(std::chrono::milliseconds deadline);

// The standard reason phrase of a status code, "<unknown status code>" for a code without one.
std::string_view reason_phrase(int status);
// "404 Not Found", "599 <unknown status code>".
std::string status_text(int status);

}  // namespace pelorin_agent::api::http
