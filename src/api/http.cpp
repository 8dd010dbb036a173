#include "api/http.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "api/address.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"

namespace pelorin_agent::api::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using Deadline = std::optional<SteadyClock::time_point>;
using ErrorCode = boost::system::error_code;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

namespace {
std::atomic<std::chrono::milliseconds::rep> g_default_deadline_ms{30'000};

// The most of an answer that is held before it is parsed: a head, a chunk line with its
// extensions, a trailer. Bodies are parsed as they come, so only the body's own limit holds them.
constexpr std::size_t head_limit = 64u << 10;
// Interim (1xx) heads before the final one: a server that sends more is broken.
constexpr int interim_head_limit = 5;
// The longest name or value of a request's header field that Beast can hold (its length and
// two more bytes in 16 bits); a longer one would make it throw.
constexpr std::size_t field_limit = 65533;
}  // namespace

namespace detail {

struct ClientState {
    ClientOptions options;
};

// What a kept connection may serve: the same scheme, host and port, reached the same way and
// trusting the same roots.
struct Origin {
    bool tls = false;
    std::string host;
    std::uint16_t port = 0;
    std::string known_address;  // of the client's own look-up, else empty
    const ssl::context* tls_context = nullptr;

    bool operator==(const Origin&) const = default;
};

// One connection, with the strand that every operation on it runs on for its whole life: its
// stream's timers complete there, whichever request uses it.
struct Link {
    Origin origin;
    asio::any_io_executor strand;
    // Declared before the streams: an SSL stream refers to its context until it is gone.
    std::shared_ptr<ssl::context> tls_context;
    std::optional<beast::tcp_stream> plain;
    std::optional<TlsStream> tls;
    utils::clock::SteadyTime idle_since{};

    beast::tcp_stream& tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
    void close() { tcp().close(); }

    // Whether it can take a request: the server has neither closed it nor sent anything since
    // its last answer but TLS records without data (session tickets), which are read here,
    // without waiting and at most a few of them.
    bool fit() {
        auto& socket = tcp().socket();
        if (!socket.is_open()) return false;
        if (tls && SSL_pending(tls->native_handle()) > 0) return false;
        pollfd watch{socket.native_handle(), POLLIN | POLLRDHUP, 0};
        if (::poll(&watch, 1, 0) == 0) return true;
        ErrorCode ec;
        if (!tls || (watch.revents & POLLRDHUP) || socket.available(ec) > (16u << 10) || ec)
            return false;
        socket.non_blocking(true, ec);
        if (ec) return false;
        char byte = 0;
        const std::size_t got = tls->read_some(asio::buffer(&byte, 1), ec);
        ErrorCode restored;
        socket.non_blocking(false, restored);
        return got == 0 && ec == asio::error::would_block && !restored;
    }
};

// Drops a link on its strand, where a timer handler of its stream may still be due.
void discard(std::unique_ptr<Link> link) {
    if (!link) return;
    const auto strand = link->strand;
    asio::post(strand, [link = std::move(link)] {});
}

// The kept connections of one execution context: their sockets belong to it. Taken and put
// back from any thread; a link in here has no operation pending.
class KeptLinks final : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;
    explicit KeptLinks(asio::execution_context& context) : service(context) {}

    // The most recently kept fit link of that origin, none when there is none.
    std::unique_ptr<Link> take(const Origin& origin) {
        std::vector<std::unique_ptr<Link>> dropped;
        std::unique_ptr<Link> found;
        {
            std::lock_guard lock(mutex_);
            drop_stale(dropped);
            for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
                if ((*it)->origin != origin) continue;
                found = std::move(*it);
                links_.erase(std::next(it).base());
                break;
            }
        }
        for (auto& link : dropped) discard(std::move(link));
        if (found && !found->fit()) discard(std::move(found));
        return found;
    }

    // Its stream has no timer armed: each operation arms one of its own.
    void put(std::unique_ptr<Link> link) {
        std::vector<std::unique_ptr<Link>> dropped;
        link->idle_since = utils::clock::now_steady();
        {
            std::lock_guard lock(mutex_);
            // Once shut down, dropped here, while the context's services still stand.
            if (shut_down_) return;
            links_.push_back(std::move(link));
            drop_stale(dropped);
            while (links_.size() > kKeptConnections) {
                dropped.push_back(std::move(links_.front()));
                links_.erase(links_.begin());
            }
        }
        for (auto& stale : dropped) discard(std::move(stale));
    }

  private:
    void shutdown() override {
        std::vector<std::unique_ptr<Link>> dropped;
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        dropped.swap(links_);
    }

    void drop_stale(std::vector<std::unique_ptr<Link>>& dropped) {
        const auto now = utils::clock::now_steady();
        while (!links_.empty() && now - links_.front()->idle_since > kKeptConnectionIdle) {
            dropped.push_back(std::move(links_.front()));
            links_.erase(links_.begin());
        }
    }

    std::mutex mutex_;
    bool shut_down_ = false;
    std::vector<std::unique_ptr<Link>> links_;  // oldest first
};

asio::execution_context::id KeptLinks::id;

// One request's exchange on a link, and the answer's body once read.
struct Connection {
    std::unique_ptr<Link> link;
    KeptLinks* kept = nullptr;
    // Off when the link must not serve again whatever the answer says (its writing failed).
    bool reusable = true;
    beast::flat_buffer buffer{head_limit};
    std::unique_ptr<bhttp::response_parser<bhttp::string_body>> parser;
    asio::any_io_executor strand;  // the link's: the body is read there too
    Deadline deadline;
    std::string where;                        // "host:port", for error texts
    std::optional<Result<std::string>> body;  // the outcome of the one body read
    // Closes the socket at the deadline, on the strand, whatever layer is reading then.
    std::optional<asio::steady_timer> guard;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Ends the exchange, on the strand: the link is kept when the answer came to its end and
    // the server keeps the connection, else closed. Drops the I/O objects, so a response whose
    // body was read may outlive its io_context.
    void finish();
};

}  // namespace detail

namespace {

using detail::Connection;

struct Target {
    bool tls = false;
    std::string host;  // decoded, without brackets: for name look-up and certificate checks
    bool host_is_ip = false;
    std::uint16_t port = 0;
    std::string host_header;
    std::string target;
    std::string where;
};

bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(char(c)) == std::string_view::npos)
            return false;
    }
    return true;
}

Error other(std::string message) {
    return Error::http(std::move(message), HttpErrorKind::Other);
}

Result<Target> parse_target(std::string_view url) {
    auto read = address::read(url, "invalid URL");
    if (!read) return other(read.error().message());
    const address::Address& a = *read;
    if (a.scheme != "https" && a.scheme != "http")
        return other("unsupported URL scheme (only http and https are sent)");
    Target t;
    t.tls = a.scheme == "https";
    t.host = a.host;
    t.host_is_ip = a.kind != address::HostKind::Name;
    t.port = a.port;
    t.where = address::authority(a);
    t.host_header = address::host_header(a);
    if (t.host_header.size() > field_limit) return other("invalid URL");
    if (!t.tls && !address::is_loopback(a))
        return other(fmt::format("plain http is sent only to a loopback host, not to {}", t.where));
    t.target = a.target;
    return t;
}

bool is_named(std::string_view name, std::string_view expected) {
    return utils::text::equals_ignore_ascii_case(name, expected);
}

Status check_headers(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (!is_token(name) || name.size() > field_limit) return other("invalid header name");
        if (!is_sendable_header_value(value)) {
            if (has_control(value)) return other(fmt::format("invalid value of header {}", name));
            return other(fmt::format("value of header {} too long to send ({} bytes, at most {})",
                                     name, value.size(), field_limit));
        }
        if (is_named(name, "Host") || is_named(name, "Content-Length") ||
            is_named(name, "Transfer-Encoding"))
            return other(fmt::format("header {} is set by the client itself", name));
    }
    return {};
}

bool given(const Headers& headers, std::string_view name) {
    for (const auto& header : headers)
        if (is_named(header.first, name)) return true;
    return false;
}

bhttp::request<bhttp::string_body> build_message(Request& request, const Target& target,
                                                 const std::string& user_agent) {
    bhttp::verb verb = bhttp::verb::get;
    if (request.method == Method::Post) verb = bhttp::verb::post;
    if (request.method == Method::Put) verb = bhttp::verb::put;
    bhttp::request<bhttp::string_body> message(verb, target.target, 11);
    message.set(bhttp::field::host, target.host_header);
    if (!user_agent.empty() && !given(request.headers, "User-Agent"))
        message.set(bhttp::field::user_agent, user_agent);
    if (!given(request.headers, "Accept")) message.set(bhttp::field::accept, "*/*");
    for (const auto& [name, value] : request.headers) message.insert(name, value);
    if (!request.body.empty() || request.method != Method::Get)
        message.content_length(request.body.size());
    message.body() = std::move(request.body);
    return message;
}

bool past(const Deadline& deadline) {
    return deadline && SteadyClock::now() >= *deadline;
}

bool timed_out(const ErrorCode& ec, const Deadline& deadline) {
    return ec == beast::error::timeout || past(deadline);
}

std::string describe(const ErrorCode& ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == ssl::error::stream_truncated)
        return "connection closed by the server";
    if (ec == bhttp::error::partial_message) return "connection closed before the end of the body";
    if (ec == bhttp::error::header_limit) return "response head too large";
    // The head has its own limit first, so only a chunk line or the trailer fills the buffer.
    if (ec == bhttp::error::buffer_overflow) return "response chunk line or trailer too large";
    if (ec.category() == make_error_code(bhttp::error::bad_version).category())
        return fmt::format("invalid HTTP response ({})", ec.message());
    std::string text = ec.message();
    if (!text.empty()) text[0] = utils::text::ascii_lower(text[0]);
    return text;
}

// A failure while `stage` ran: a passed deadline is a time-out whatever the error says, except
// while the connection is set up (look-up, connect, TLS handshake: the stages of kind Connect),
// where it is one more way of not getting a connection.
Error failure(std::string_view stage, const ErrorCode& ec, HttpErrorKind kind,
              const Deadline& deadline, const std::string& where) {
    if (timed_out(ec, deadline))
        return Error::http(fmt::format("{}: operation timed out ({})", stage, where),
                           kind == HttpErrorKind::Connect ? kind : HttpErrorKind::Timeout);
    return Error::http(fmt::format("{}: {} ({})", stage, describe(ec), where), kind);
}

void expire(beast::tcp_stream& stream, const Deadline& deadline) {
    if (deadline)
        stream.expires_at(*deadline);
    else
        stream.expires_never();
}

// Asio's resolver cannot be interrupted once the system look-up runs, so the deadline does not
// wait for it: whichever of the look-up and the timer ends first completes the task, and the
// other one is cancelled and finishes on its own. Every call on the two objects is made under
// the mutex.
template <class Handler>
struct ResolveRace {
    ResolveRace(const asio::any_io_executor& executor, Handler h)
        : handler(std::move(h)), resolver(executor), timer(executor) {}

    void finish(ErrorCode ec, tcp::resolver::results_type results) {
        std::optional<Handler> h;
        {
            std::lock_guard lock(mutex);
            if (!handler) return;
            h.emplace(std::move(*handler));
            handler.reset();
            timer.cancel();
            resolver.cancel();
        }
        auto executor = asio::get_associated_executor(*h, resolver.get_executor());
        asio::post(executor, asio::append(std::move(*h), ec, std::move(results)));
    }

    std::mutex mutex;
    std::optional<Handler> handler;
    tcp::resolver resolver;
    asio::steady_timer timer;
};

std::string known_address(const ClientOptions& options, std::string_view name) {
    for (const auto& [known, address] : options.known_hosts)
        if (is_named(known, name)) return address;
    return {};
}

Task<Result<tcp::resolver::results_type>> resolve(Target target, std::string known,
                                                  Deadline deadline) {
    const std::string port = std::to_string(target.port);
    const std::string literal = target.host_is_ip ? target.host : known;
    if (!literal.empty()) {
        ErrorCode ec;
        const auto address = asio::ip::make_address(literal, ec);
        if (ec) co_return other("invalid URL");
        co_return tcp::resolver::results_type::create(tcp::endpoint(address, target.port),
                                                      target.host, port);
    }
    auto executor = co_await asio::this_coro::executor;
    using Signature = void(ErrorCode, tcp::resolver::results_type);
    ErrorCode ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto results = co_await asio::async_initiate<decltype(token), Signature>(
        [&](auto handler) {
            using Race = ResolveRace<decltype(handler)>;
            auto race = std::make_shared<Race>(executor, std::move(handler));
            std::lock_guard lock(race->mutex);
            race->resolver.async_resolve(
                target.host, port,
                [race](ErrorCode e, tcp::resolver::results_type r) { race->finish(e, r); });
            if (deadline) {
                race->timer.expires_at(*deadline);
                race->timer.async_wait([race](ErrorCode e) {
                    if (!e) race->finish(beast::error::timeout, {});
                });
            }
        },
        token);
    if (ec)
        co_return failure("error resolving host", ec, HttpErrorKind::Connect, deadline,
                          target.where);
    co_return results;
}

// A store that cannot be loaded leaves no trusted root, so every handshake fails: nothing is
// sent unverified.
std::shared_ptr<ssl::context> make_tls_context(const std::optional<std::filesystem::path>& roots) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    ErrorCode ignored;
    if (roots)
        context->load_verify_file(roots->string(), ignored);
    else
        context->set_default_verify_paths(ignored);  // SSL_CERT_FILE and SSL_CERT_DIR if set
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

// Parsing the system's bundle costs tens of milliseconds of CPU: once per process. Clients with
// roots of their own share one context for each file the same way. Never freed, as threads may
// still make connections while the process exits.
std::shared_ptr<ssl::context> tls_context(const ClientOptions& options) {
    if (!options.trusted_roots) {
        static const auto* const process_context =
            new std::shared_ptr<ssl::context>(make_tls_context(std::nullopt));
        return *process_context;
    }
    static std::mutex mutex;
    static auto* const by_file =
        new std::map<std::filesystem::path, std::shared_ptr<ssl::context>>();
    std::lock_guard lock(mutex);
    auto& context = (*by_file)[*options.trusted_roots];
    if (!context) context = make_tls_context(options.trusted_roots);
    return context;
}

// The body's limit is the reader's, set when the body is read: until then a long body must not
// make the head itself fail.
void new_parser(Connection& c) {
    c.parser = std::make_unique<bhttp::response_parser<bhttp::string_body>>();
    c.parser->header_limit(head_limit);
    c.parser->body_limit(boost::none);
}

// "HTTP/1.1 200" and the end of the line, without the blank and reason phrase that the parser
// insists on.
bool lacks_reason(std::string_view line) {
    const auto digit = [&](std::size_t i) { return line[i] >= '0' && line[i] <= '9'; };
    return line.size() == 12 && line.starts_with("HTTP/") && digit(5) && line[6] == '.' &&
           digit(7) && line[8] == ' ' && digit(9) && digit(10) && digit(11);
}

// Beast's stream expiry cancels only a read that is waiting: from a peer that always has bytes
// ready every read completes at once and the deadline would never come. So each pass of every
// read loop below looks at the clock itself, and each pass takes at most one buffer's worth.
// Beneath TLS no loop of ours runs: OpenSSL reads on by itself over records that carry nothing
// for us (session tickets, key updates), so the connection's own timer closes the socket.
void close_at_deadline(const std::shared_ptr<Connection>& c) {
    if (!c->deadline) return;
    c->guard.emplace(c->strand, *c->deadline);
    c->guard->async_wait([weak = std::weak_ptr<Connection>(c)](ErrorCode ec) {
        if (ec) return;
        // Once the exchange is over its link is no longer its own.
        if (const auto held = weak.lock(); held && held->link) held->link->close();
    });
}

// Reads until the buffer holds the status line and gives a line without reason phrase its blank,
// so it reads as an empty reason, as common clients take it. One byte of the buffer is kept free
// for that blank; a line that does not end in the buffer is left to the parser's head limit.
template <class Stream>
Task<ErrorCode> complete_status_line(Connection& c, Stream* stream) {
    for (;;) {
        const auto data = c.buffer.data();
        const std::string_view held(static_cast<const char*>(data.data()), data.size());
        if (const auto end = held.find("\r\n"); end != std::string_view::npos) {
            if (lacks_reason(held.substr(0, end))) {
                std::string line(held);
                line.insert(end, " ");
                c.buffer.clear();
                c.buffer.commit(
                    asio::buffer_copy(c.buffer.prepare(line.size()), asio::buffer(line)));
            }
            co_return ErrorCode{};
        }
        const std::size_t room = c.buffer.max_size() - c.buffer.size();
        if (room <= 1) co_return ErrorCode{};
        if (past(c.deadline)) co_return beast::error::timeout;
        ErrorCode ec;
        const std::size_t got = co_await stream->async_read_some(
            c.buffer.prepare(std::min<std::size_t>(room - 1, 16u << 10)),
            asio::redirect_error(asio::use_awaitable, ec));
        c.buffer.commit(got);
        // As the parser reports an end of the stream.
        if (ec == asio::error::eof)
            co_return c.buffer.size() == 0 ? ErrorCode(bhttp::error::end_of_stream)
                                           : ErrorCode(bhttp::error::partial_message);
        if (ec) co_return ec;
    }
}

// One pass of a read loop: what the buffer holds or one read's worth, given to the parser.
struct Pass {
    ErrorCode ec;
    std::size_t parsed = 0;
};

template <class Stream>
Task<Pass> parse_some(Connection& c, Stream* stream) {
    if (past(c.deadline)) co_return Pass{beast::error::timeout};
    Pass pass;
    pass.parsed = co_await bhttp::async_read_some(
        *stream, c.buffer, *c.parser, asio::redirect_error(asio::use_awaitable, pass.ec));
    co_return pass;
}

template <class Stream>
Task<ErrorCode> read_head(Connection& c, Stream* stream) {
    new_parser(c);
    auto completing = complete_status_line(c, stream);
    ErrorCode ec = co_await std::move(completing);
    while (!ec && !c.parser->is_header_done()) {
        auto parsing = parse_some(c, stream);
        const Pass pass = co_await std::move(parsing);
        ec = pass.ec;
    }
    co_return ec;
}

// Reads the head of the final response, interim 1xx heads skipped.
template <class Stream>
Task<Status> read_final_head(Connection& c, Stream* stream) {
    for (int interim = 0;; ++interim) {
        if (interim > interim_head_limit)
            co_return other(
                fmt::format("error reading response: more than {} interim responses ({})",
                            interim_head_limit, c.where));
        auto reading = read_head(c, stream);
        const ErrorCode ec = co_await std::move(reading);
        if (ec)
            co_return failure("error reading response", ec, HttpErrorKind::Other, c.deadline,
                              c.where);
        const unsigned status = c.parser->get().result_int();
        if (status < 100 || status > 199 || status == 101) co_return Status{};
    }
}

// Writes the request and reads the head of its final response.
template <class Stream>
Task<Status> exchange(std::shared_ptr<Connection> c, Stream* stream,
                      bhttp::request<bhttp::string_body> message) {
    ErrorCode ec;
    expire(beast::get_lowest_layer(*stream), c->deadline);
    co_await bhttp::async_write(*stream, message, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) c->reusable = false;
    if (ec && !timed_out(ec, c->deadline)) {
        // A server may answer at once (401, 413) and close without reading the rest of the
        // body: its answer is then already here, and it is what the request came to.
        auto reading = read_final_head(*c, stream);
        if (co_await std::move(reading)) co_return Status{};
    }
    if (ec)
        co_return failure("error sending request", ec, HttpErrorKind::Other, c->deadline, c->where);
    auto reading = read_final_head(*c, stream);
    co_return co_await std::move(reading);
}

// The body's part of an answer (its data, the chunk lines with their extensions, the trailer)
// counts as a whole against the limit, with room for the framing: a chunk line or a trailer of
// up to 64 KB, an eighth of the limit for the chunk lines of a body cut into small chunks.
std::size_t answer_room(std::size_t limit) {
    const std::size_t framing = head_limit + limit / 8;
    return limit > std::size_t(-1) - framing ? std::size_t(-1) : limit + framing;
}

template <class Stream>
Task<Status> read_rest(std::shared_ptr<Connection> c, Stream* stream, std::size_t limit,
                       std::string what) {
    const auto too_large = [&] {
        return other(fmt::format("error reading response body: {} too large ({})", what, c->where));
    };
    // A body that says it is longer than the limit is refused before any of it is read.
    const auto declared = c->parser->content_length();
    if (declared && *declared > limit) co_return too_large();
    c->parser->body_limit(limit);
    expire(beast::get_lowest_layer(*stream), c->deadline);
    const std::size_t room = answer_room(limit);
    std::size_t taken = 0;
    while (!c->parser->is_done()) {
        auto parsing = parse_some(*c, stream);
        const Pass pass = co_await std::move(parsing);
        if (pass.ec == bhttp::error::body_limit) co_return too_large();
        if (pass.ec)
            co_return failure("error reading response body", pass.ec, HttpErrorKind::Other,
                              c->deadline, c->where);
        taken += pass.parsed;
        if (taken > room) co_return too_large();
    }
    co_return Status{};
}

using Parser = bhttp::response_parser<bhttp::string_body>;

// Of an answer dropped unread: the rest of it as far as it came with the head, never waiting for
// more, and no more of it than the buffer holds.
void parse_buffered(Parser& parser, beast::flat_buffer& buffer) {
    if (!parser.is_header_done()) return;
    // The body's reader reserves what the head declares: an answer that cannot end within the
    // buffer is not parsed at all.
    if (const auto declared = parser.content_length(); declared && *declared > buffer.size())
        return;
    parser.body_limit(head_limit);
    while (!parser.is_done() && buffer.size() > 0) {
        ErrorCode ec;
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec || used == 0) return;
    }
}

// Keeps the link when its answer came to its end, in time, and both sides keep the connection;
// else closes it on its strand.
void settle(std::unique_ptr<detail::Link> link, detail::KeptLinks* kept, bool reusable,
            beast::flat_buffer& buffer, std::unique_ptr<Parser>& parser, const Deadline& deadline,
            bool unread) {
    if (unread && parser) parse_buffered(*parser, buffer);
    const bool keep = kept && reusable && parser && parser->is_done() && parser->keep_alive() &&
                      buffer.size() == 0 && !past(deadline) && link->tcp().socket().is_open();
    if (keep)
        kept->put(std::move(link));
    else
        detail::discard(std::move(link));
}

}  // namespace

namespace detail {

void Connection::finish() {
    guard.reset();
    if (link) settle(std::move(link), kept, reusable, buffer, parser, deadline, false);
    parser.reset();
    buffer.clear();
    strand = {};
}

// Off the strand, but nothing runs on the link then: the exchange's own steps are over, and the
// guard's handler finds no exchange.
Connection::~Connection() {
    guard.reset();
    if (link) settle(std::move(link), kept, reusable, buffer, parser, deadline, true);
}

}  // namespace detail

namespace {

Task<void> receive_body(std::shared_ptr<Connection> c, std::size_t limit, std::string what) {
    if (!c->body) {
        Status read;
        if (c->parser && !c->parser->is_done()) {
            if (c->link->tls) {
                auto task = read_rest(c, &*c->link->tls, limit, std::move(what));
                read = co_await std::move(task);
            } else {
                auto task = read_rest(c, &*c->link->plain, limit, std::move(what));
                read = co_await std::move(task);
            }
        }
        if (read)
            c->body = Result<std::string>(std::move(c->parser->get().body()));
        else
            c->body = Result<std::string>(read.error());
        c->finish();
    }
}

// The one body reader: the body where the connection keeps it, valid while the connection
// lives, given to a view of it.
template <class T>
Task<Result<T>> read_body(std::shared_ptr<Connection> c, std::size_t limit, std::string what,
                          Result<T> (*view)(std::string_view)) {
    if (!c->body) {
        auto receiving =
            asio::co_spawn(c->strand, receive_body(c, limit, std::move(what)), asio::use_awaitable);
        co_await std::move(receiving);
    }
    if (!*c->body) co_return c->body->error();
    co_return view(**c->body);
}

Result<std::string_view> as_view(std::string_view body) {
    return body;
}
Result<std::string> as_bytes(std::string_view body) {
    return std::string(body);
}
Result<std::string> as_text(std::string_view body) {
    return utils::text::decode_utf8_lossy(body);
}
Result<nlohmann::json> as_json(std::string_view body) {
    return utils::json::parse(body);
}

// A request checked and built, where it goes and how long it may take.
struct Prepared {
    Target target;
    bhttp::request<bhttp::string_body> message{};
    std::chrono::milliseconds timeout{};
    detail::Origin origin{};
    std::shared_ptr<ssl::context> tls_context{};  // of an https request
};

Task<Result<Response>> perform_on_strand(Prepared prepared, std::unique_ptr<detail::Link> link,
                                         detail::KeptLinks* kept) {
    const Target& target = prepared.target;
    auto c = std::make_shared<Connection>();
    c->kept = kept;
    c->deadline = SteadyClock::now() + prepared.timeout;
    c->where = target.where;
    c->strand = co_await asio::this_coro::executor;

    if (link) {
        c->link = std::move(link);
        close_at_deadline(c);
    } else {
        auto resolving = resolve(target, prepared.origin.known_address, c->deadline);
        auto endpoints = co_await std::move(resolving);
        if (!endpoints) co_return endpoints.error();

        beast::tcp_stream tcp(c->strand);
        expire(tcp, c->deadline);
        ErrorCode ec;
        co_await tcp.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return failure("error connecting", ec, HttpErrorKind::Connect, c->deadline,
                              c->where);

        c->link = std::make_unique<detail::Link>();
        c->link->origin = prepared.origin;
        c->link->strand = c->strand;
        if (!target.tls) {
            c->link->plain.emplace(std::move(tcp));
            close_at_deadline(c);
        } else {
            auto& l = *c->link;
            l.tls_context = prepared.tls_context;
            l.tls.emplace(std::move(tcp), *l.tls_context);
            close_at_deadline(c);
            // No SNI for an address: the extension carries host names only.
            if (!target.host_is_ip &&
                !SSL_set_tlsext_host_name(l.tls->native_handle(), target.host.c_str()))
                co_return Error::http(fmt::format("TLS set-up failed ({})", c->where),
                                      HttpErrorKind::Connect);
            l.tls->set_verify_callback(ssl::host_name_verification(target.host));
            expire(beast::get_lowest_layer(*l.tls), c->deadline);
            co_await l.tls->async_handshake(ssl::stream_base::client,
                                            asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return failure("TLS handshake failed", ec, HttpErrorKind::Connect, c->deadline,
                                  c->where);
        }
    }

    Status exchanged;
    if (c->link->tls) {
        auto task = exchange(c, &*c->link->tls, std::move(prepared.message));
        exchanged = co_await std::move(task);
    } else {
        auto task = exchange(c, &*c->link->plain, std::move(prepared.message));
        exchanged = co_await std::move(task);
    }
    if (!exchanged) co_return exchanged.error();

    const auto& head = c->parser->get();
    Headers headers;
    for (const auto& field : head)
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    const int status = static_cast<int>(head.result_int());
    co_return Response(status, std::move(headers), std::move(c));
}

// Beast's stream runs its deadline timer's handler on the stream's executor, so the stream, its
// timer and every step of every exchange on it share one strand, also on a multi-threaded pool:
// a kept connection goes on with the strand it was made on.
Task<Result<Response>> perform(std::shared_ptr<detail::ClientState> state, Request request) {
    auto target = parse_target(request.url);
    if (!target) co_return target.error();
    if (auto checked = check_headers(request.headers); !checked) co_return checked.error();
    Prepared prepared{.target = std::move(*target)};
    prepared.message = build_message(request, prepared.target, state->options.user_agent);
    prepared.timeout = request.timeout          ? *request.timeout
                       : state->options.timeout ? *state->options.timeout
                                                : default_deadline();
    if (prepared.target.tls) prepared.tls_context = tls_context(state->options);
    prepared.origin = detail::Origin{
        .tls = prepared.target.tls,
        .host = utils::text::ascii_lowercase(prepared.target.host),
        .port = prepared.target.port,
        .known_address =
            prepared.target.host_is_ip ? "" : known_address(state->options, prepared.target.host),
        .tls_context = prepared.tls_context.get(),
    };

    auto executor = co_await asio::this_coro::executor;
    auto& kept =
        asio::use_service<detail::KeptLinks>(asio::query(executor, asio::execution::context));
    auto link = kept.take(prepared.origin);
    const asio::any_io_executor strand = link ? link->strand : asio::make_strand(executor);
    auto performing =
        asio::co_spawn(strand, perform_on_strand(std::move(prepared), std::move(link), &kept),
                       asio::use_awaitable);
    co_return co_await std::move(performing);
}

}  // namespace

std::chrono::milliseconds default_deadline() {
    return std::chrono::milliseconds(g_default_deadline_ms.load(std::memory_order_relaxed));
}

void set_default_deadline_for_testing(std::chrono::milliseconds deadline) {
    g_default_deadline_ms.store(deadline.count(), std::memory_order_relaxed);
}

Response::Response(int status, Headers headers, std::shared_ptr<detail::Connection> connection)
    : status_(status), headers_(std::move(headers)), connection_(std::move(connection)) {}

Response Response::ready(int status, Headers headers, std::string body) {
    auto c = std::make_shared<Connection>();
    c->body = Result<std::string>(std::move(body));
    return Response(status, std::move(headers), std::move(c));
}

std::string_view Response::reason() const {
    return reason_phrase(status_);
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers_)
        if (is_named(n, name)) return v;
    return std::nullopt;
}

Task<Result<std::string>> Response::bytes(std::size_t limit, std::string_view what) const {
    return read_body(connection_, limit, std::string(what), &as_bytes);
}
Task<Result<std::string_view>> Response::bytes_view(std::size_t limit,
                                                    std::string_view what) const {
    return read_body(connection_, limit, std::string(what), &as_view);
}
Task<Result<std::string>> Response::text(std::size_t limit, std::string_view what) const {
    return read_body(connection_, limit, std::string(what), &as_text);
}
Task<Result<nlohmann::json>> Response::json(std::size_t limit, std::string_view what) const {
    return read_body(connection_, limit, std::string(what), &as_json);
}

Client::Client(ClientOptions options) : state_(std::make_shared<detail::ClientState>()) {
    state_->options = std::move(options);
}

Task<Result<Response>> Client::send(Request request) const {
    return perform(state_, std::move(request));
}

bool is_sendable_header_value(std::string_view value) {
    return !has_control(value) && value.size() <= field_limit;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "<unknown status code>";
    }
}

std::string status_text(int status) {
    return fmt::format("{} {}", status, reason_phrase(status));
}

}  // namespace pelorin_agent::api::http
