// A port on 127.0.0.1 that listens and never accepts. Open: the kernel completes connections
// into its queue, so a client gets a connection that never answers. Full: the queue holds one
// connection already and the kernel drops every further SYN, so a connect never completes.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace pelorin_agent::testing {

class SilentListener {
  public:
    enum class Queue { Open, Full };

    explicit SilentListener(Queue queue) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, queue == Queue::Full ? 0 : 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no listener on 127.0.0.1";
            return;
        }
        port_ = ntohs(address.sin_port);
        if (queue == Queue::Full) fill(address);
    }
    ~SilentListener() {
        for (int fd : waiting_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }

  private:
    // With a backlog of 0 the queue holds one connection; it is full once the kernel reports it
    // queued (for a listener, TCP_INFO's unacked field is the queue's length).
    void fill(const sockaddr_in& address) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        waiting_.push_back(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "the first connection to the listener failed";
            return;
        }
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (queued() < 1 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(queued(), 1u) << "the listener's queue did not fill";
    }

    unsigned queued() const {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
        return info.tcpi_unacked;
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> waiting_;
};

}  // namespace pelorin_agent::testing
