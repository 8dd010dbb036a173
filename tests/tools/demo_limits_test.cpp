// The demo backend's bounds, met by a raw client on loopback: an endless head or body is refused
// after its bound, not read whole, and connections that send no request are closed.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

#include "support/demo_backend.hpp"
#include "support/demo_client.hpp"

namespace pelorin_agent::testing {
namespace {

using api::http::Method;

// A blocking loopback connection whose sends and receives give up after 20 s.
class RawConnection {
  public:
    explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval limit{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) close();
    }
    ~RawConnection() { close(); }
    RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send_text(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            text.remove_prefix(std::size_t(n));
        }
        return true;
    }

    // Sends `fill` over and over until the server stops taking it or `most` bytes went out:
    // how many did.
    std::uint64_t flood(std::string_view fill, std::uint64_t most) {
        std::uint64_t sent = 0;
        while (sent < most && send_text(fill)) sent += fill.size();
        return sent;
    }

    // Everything the server sends until it closes (or the receive limit passes).
    std::string read_to_end() {
        std::string text;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return text;
            text.append(chunk, std::size_t(n));
        }
    }

  private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

std::uint16_t port_of(const DemoBackend& demo) {
    return static_cast<std::uint16_t>(std::stoi(demo.url().substr(demo.url().rfind(':') + 1)));
}

TEST(DemoBackendLimits, AnEndlessHeadOrBodyIsRefusedAfterItsBound) {
    DemoBackend demo({.screenshot_every = 0});
    const std::string chunk(64 * 1024, 'a');
    const std::string chunked = fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
    constexpr std::uint64_t kGigabyte = 1ull << 30;
    struct Case {
        std::string label;
        std::string head;
        std::string fill;  // sent over and over after the head, up to 1 GiB
        std::string status_line;
    };
    const std::vector<Case> cases = {
        {"a head that never ends", "GET /api/ingest/jobs HTTP/1.1\r\nHost: x\r\nX-Fill: ", chunk,
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"a head line that never ends", "GET /api/ingest/jobs?", chunk,
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"a body of 1 GiB",
         "POST /api/ingest/heartbeat HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n",
         chunk, "HTTP/1.1 413 Payload Too Large"},
        {"a chunked body that never ends",
         "PUT /api/demo/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunked,
         "HTTP/1.1 413 Payload Too Large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RawConnection connection(port_of(demo));
        ASSERT_TRUE(connection.open());
        ASSERT_TRUE(connection.send_text(c.head));
        const std::uint64_t sent = connection.flood(c.fill, kGigabyte);
        // The server stopped taking it soon after the bound (the rest is the sockets' buffers).
        EXPECT_LT(sent, kDemoBodyLimit + (48u << 20));
        const std::string answer = connection.read_to_end();
        EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer.substr(0, 200);
    }
    // The refusals cost it nothing else.
    EXPECT_EQ(demo.counts().requests, 0u);
    EXPECT_EQ(demo_call(Method::Get, demo.url() + "/api/auth/simple-session").status, 401);
}

TEST(DemoBackendLimits, WhatTheAgentSendsFitsTheBounds) {
    DemoBackend demo({.screenshot_every = 0});
    // A screenshot several times the size of the agent's, and a head of many fields.
    const std::string upload(8u << 20, 'j');
    EXPECT_EQ(demo_call(Method::Put, demo.url() + "/api/demo/upload?key=s.jpg", "", upload).status,
              200);
    RawConnection connection(port_of(demo));
    std::string head = "GET /api/auth/simple-session HTTP/1.1\r\nHost: x\r\n";
    while (head.size() < kDemoHeadLimit - 1024)
        head += "X-Field: " + std::string(100, 'f') + "\r\n";
    ASSERT_TRUE(connection.send_text(head + "Connection: close\r\n\r\n"));
    const std::string answer = connection.read_to_end();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << answer.substr(0, 200);
    EXPECT_EQ(demo.counts().uploads, 1u);
}

// Enough descriptors for both ends of `connections` connections in this process.
bool allow_descriptors(rlim_t connections) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t want = 2 * connections + 256;
    if (limit.rlim_cur >= want) return true;
    if (limit.rlim_max < want) return false;
    limit.rlim_cur = want;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(DemoBackendLimits, ConnectionsThatSendNoWholeRequestAreClosed) {
    constexpr std::size_t kConnections = 500;
    if (!allow_descriptors(kConnections)) GTEST_SKIP() << "needs 1256 file descriptors";
    // A short idle time, so the test does not wait out the real one.
    DemoBackend demo({.screenshot_every = 0, .idle_timeout = std::chrono::milliseconds(300)});
    std::vector<RawConnection> connections;
    for (std::size_t i = 0; i < kConnections; ++i) {
        connections.emplace_back(port_of(demo));
        ASSERT_TRUE(connections.back().open()) << i;
        // Half of them start a request and never finish it (on a slow machine the server may
        // have closed one already: that is no failure).
        if (i % 2 == 1) (void)connections.back().send_text("GET /api/ingest/jobs HTTP/1.1\r\n");
    }

    // Wait, generously bounded, until the server has closed every one.
    std::vector<bool> closed(kConnections, false);
    std::size_t open = kConnections;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> waiting;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < kConnections; ++i) {
            if (closed[i]) continue;
            waiting.push_back({connections[i].fd(), POLLIN, 0});
            which.push_back(i);
        }
        if (::poll(waiting.data(), waiting.size(), 1000) <= 0) continue;
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (waiting[k].revents == 0) continue;
            char byte = 0;
            // The server sends nothing to these: readable means closed.
            EXPECT_LE(::recv(waiting[k].fd, &byte, 1, MSG_DONTWAIT), 0);
            closed[which[k]] = true;
            --open;
        }
    }
    EXPECT_EQ(open, 0u);
    // And it still serves.
    EXPECT_EQ(demo_call(Method::Get, demo.url() + "/api/auth/simple-session").status, 401);
}

}  // namespace
}  // namespace pelorin_agent::testing
