// A TLS 1.3 server on 127.0.0.1 that keeps a client's TLS layer reading without giving it a byte:
// from a chosen point of each exchange on it sends nothing but session tickets or key updates,
// made ahead in batches and sent as fast as the client takes them. It stops on a connection when
// the client goes away, when its bound has passed, or when the server is destroyed. Its
// certificate names 127.0.0.1 and localhost.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/test_ca.hpp"

namespace pelorin_agent::testing {

class TlsFloodServer {
  public:
    // Where the records begin: right after the handshake (the request unread), after the whole
    // request was read, after part of the head, after the head and part of a longer body.
    enum class Start { AfterHandshake, BeforeHead, InHead, InBody };
    enum class Records { Tickets, KeyUpdates };
    struct Options {
        Start start = Start::BeforeHead;
        Records records = Records::Tickets;
        std::chrono::milliseconds bound = std::chrono::seconds(60);
        // The CA that signs its certificate, shared with other servers of the test (its names
        // must hold 127.0.0.1); none: one of its own.
        std::shared_ptr<const TestCa> ca{};
    };

    explicit TlsFloodServer(Options options);
    ~TlsFloodServer();
    TlsFloodServer(const TlsFloodServer&) = delete;
    TlsFloodServer& operator=(const TlsFloodServer&) = delete;

    // "https://127.0.0.1:PORT", without a trailing "/".
    std::string url() const;
    std::uint16_t port() const;
    // The PEM file of the CA that signed the server's certificate.
    std::filesystem::path ca_file() const;
    // Counted over every connection so far.
    std::uint64_t records_sent() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin_agent::testing
